// The JSON smart lookup: one document, loaded by SetData with its member names lower-cased, and
// getters by dotted key path. Every operation holds the object's lock, so COM calls arriving on
// several RPC threads may share one lookup.
#pragma once

#include "base/ITvSmartLookup.h"
#include "base/JsonUtils.h"

#include <cstdint>
#include <mutex>

namespace Torvan::TVQEL {

class TvJsonLookup : public TBase<ITvSmartLookup> {
public:
    TvJsonLookup();

    bool SetData(std::wstring text) override;
    bool GetRaw(std::wstring& out) override;
    void GetType(std::wstring& out) override;
    bool GetString(std::wstring keyPath, std::wstring& out) override;
    bool GetNumeric(std::wstring keyPath, std::int32_t& out) override;
    bool GetBoolean(std::wstring keyPath, bool& out) override;
    bool GetObjectAsString(std::wstring keyPath, std::wstring& out) override;
    bool GetDouble(std::wstring keyPath, double& out) override;
    bool GetValueAsString(std::wstring keyPath, std::wstring& out) override;

private:
    ~TvJsonLookup() override = default;

    // The value at the (already lower-cased) path, or null; the root for an empty path.
    const jsonutils::Value* GetKeyFromJson(const std::wstring& lowerPath) const;
    // GetKeyFromJson of the lower-cased path; a missing key is logged at `missingLevel` (0: not at all)
    // with the path as the caller wrote it.
    const jsonutils::Value* Resolve(const wchar_t* method, const std::wstring& keyPath, std::int32_t missingLevel) const;
    // Appends the value's text form: strings unquoted, containers as compact JSON.
    static void GetStringConvertedValue(const jsonutils::Value& value, std::wstring& out);
    // Replaces `out` with the array's text; an array holding an array gives "[]".
    static void CreateObjectFromArray(const jsonutils::Value& array, std::wstring& out);

    std::wstring m_raw;
    jsonutils::Document m_document;
    bool m_loaded = false;
    std::mutex m_mutex;
};

}  // namespace Torvan::TVQEL
