// The plain class factory of each class in the table: cached for the module's lifetime, a locked
// factory holds the module's lock count.
#pragma once

#include <objbase.h>

namespace Torvan::TVQEL::ClientApi {

using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

class CTvClassFactory : public IClassFactory {
public:
    explicit CTvClassFactory(InstanceCreator creator) : m_creator(creator) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    // The factory lives as long as the module: counting changes nothing.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    STDMETHODIMP LockServer(BOOL lock) override;

private:
    InstanceCreator m_creator;
};

}  // namespace Torvan::TVQEL::ClientApi
