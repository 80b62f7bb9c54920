// The class object of every COM class of the service: it answers only the two secure factory
// interfaces, never IClassFactory, and creates an object only for code that lies in a trusted
// module. Across processes the caller it sees is the proxy/stub's stub, which checks the
// challenge before it calls here.
#pragma once

#include "com/TvComObject.h"

#include "idl/TvQELClassFactory.h"

#include <atomic>

namespace Torvan::TVQEL::ComServer {

class CTvSecureClassFactory : public ITvQELClassFactory, public ITvClassFactory_PreComponentization {
public:
    explicit CTvSecureClassFactory(InstanceCreator creator) : m_creator(creator) {}
    CTvSecureClassFactory(const CTvSecureClassFactory&) = delete;
    CTvSecureClassFactory& operator=(const CTvSecureClassFactory&) = delete;

    // Both interfaces: E_ACCESSDENIED unless the module holding the calling code is trusted.
    STDMETHODIMP CreateInstance(REFIID iid, IUnknown** object) override;
    // The creation without the caller check; not reachable through COM.
    virtual HRESULT CreateInstanceInternal(REFIID iid, IUnknown** object);
    virtual ~CTvSecureClassFactory() = default;

protected:
    HRESULT FactoryQueryInterface(REFIID iid, void** object);

private:
    InstanceCreator m_creator;
};

// The factory as COM sees it: while anyone but the module's object map holds it (COM does while
// it is registered), it holds a module lock.
class CTvATLSecureClassFactory final : public CTvSecureClassFactory {
public:
    using CTvSecureClassFactory::CTvSecureClassFactory;

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return FactoryQueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Makes the class object of a class, asked for `iid`; the caller's reference is the first.
    static HRESULT CreateClassObject(InstanceCreator creator, REFIID iid, void** object);

private:
    std::atomic<ULONG> m_refCount{0};
};

}  // namespace Torvan::TVQEL::ComServer
