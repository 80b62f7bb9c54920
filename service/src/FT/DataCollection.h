// The device-data collection interfaces: a policy names the items a caller wants, a collector
// runs the data providers in a fixed order, and each provider hands back (name, value) pairs of
// wide texts through data items. Every interface is reference counted like the SDK's.
#pragma once

#include "base/TvBase.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace DAClient {

using IBase = Torvan::TVQEL::ITvBase;
using Torvan::TVQEL::TBase;
using Torvan::TVQEL::TSafePtr;

// Ordered (name, value) pairs; a name may stand twice. Where a list is merged into a map the later
// pair wins.
using ItemList = std::vector<std::pair<std::wstring, std::wstring>>;
using ItemMap = std::map<std::wstring, std::wstring>;
using NameList = std::vector<std::wstring>;
// Asked before each provider runs; true stops the run.
using AbortCallback = std::function<bool()>;

class IPolicy : public IBase {
public:
    virtual bool ShouldCollect(std::wstring name) = 0;
    // True when every name is wanted (an empty list included); stops at the first miss.
    virtual bool ShouldCollectAll(const NameList& names) = 0;
    // True when at least one name is wanted (never for an empty list); stops at the first hit.
    virtual bool ShouldCollectAny(const NameList& names) = 0;
    virtual ~IPolicy() = default;
};

class IDataItem : public IBase {
public:
    // Appends the pair; a null value stores nothing and answers false.
    virtual bool Set(const wchar_t* name, const wchar_t* value) = 0;
    virtual ~IDataItem() = default;
};

class IDataProvider : public IBase {
public:
    // Holds the policy in place of the one held before; true when no policy is held afterwards.
    virtual bool SetPolicy(TSafePtr<IPolicy> policy) = 0;
    virtual void ReleasePolicy() = 0;
    virtual const wchar_t* GetName() = 0;
    // Appends the provider's pairs to out: 0 when at least one collection function delivered
    // an item, 1 otherwise.
    virtual std::uint32_t GetSerializedData(ItemList& out) = 0;
    virtual ~IDataProvider() = default;
};

class IDataCollector : public IBase {
public:
    // 0 when every provider that ran succeeded, 1 when one failed. The abort callback must be set.
    virtual std::uint32_t CollectData(ItemList& out, AbortCallback abort) = 0;
    // The same run merged into out, which stays untouched when the run was aborted.
    virtual std::uint32_t CollectDataToMap(ItemMap& out, AbortCallback abort) = 0;
    virtual ~IDataCollector() = default;
};

// The framework's own exception; deliberately not a std::exception (only the network provider
// raises it, and catches it itself).
class CDCException {
public:
    CDCException(std::wstring message, std::int32_t code) : m_message(std::move(message)), m_code(code) {}
    const std::wstring& Message() const { return m_message; }
    std::int32_t Code() const { return m_code; }

private:
    std::wstring m_message;
    std::int32_t m_code;
};

}  // namespace DAClient
