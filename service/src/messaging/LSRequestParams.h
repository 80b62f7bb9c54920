// The form parameters of one Lightstreamer request, in the order they were first set. Values are
// given as they are meant and percent-encoded when the body is written, so no value, whatever it
// holds, can add a parameter of its own.
#pragma once

#include "base/StringUtils.h"

#include <string>

namespace Torvan::TVQEL {

class LSRequestParams {
public:
    void SetAdapterSet(const std::wstring& value) { Set(L"LS_adapter_set", value); }
    void SetId(const std::wstring& value) { Set(L"LS_id", value); }
    void SetMode(const std::wstring& value) { Set(L"LS_mode", value); }
    void SetOp(const std::wstring& value) { Set(L"LS_op", value); }
    void SetSchema(const std::wstring& value) { Set(L"LS_schema", value); }
    void SetSession(const std::wstring& value) { Set(L"LS_session", value); }
    void SetTable(const std::wstring& value) { Set(L"LS_table", value); }
    void SetUser(const std::wstring& value) { Set(L"LS_user", value); }

    // "name=value" pairs joined by "&", each value percent-encoded (UTF-8).
    std::wstring Encode() const;

private:
    void Set(const std::wstring& name, const std::wstring& value);

    stringutils::PairList m_pairs;
};

}  // namespace Torvan::TVQEL
