/*
 * Builds log text from header blocks and bodies while leaving their values out where they matter.
 * MaskTokenHeaders walks a block line by line and asks IsTokenHeader about each name; DescribeBody
 * counts characters and parses the body only to list member names.
 */
#include "web/HttpLogText.h"

#include "base/JsonUtils.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"

namespace Torvan::TVQEL::HttpLogText {

bool IsTokenHeader(const std::wstring& name) {
    // Trimmed on a copy, so a name with a space before its colon is still recognised and masked.
    std::wstring trimmed = name;
    stringutils::Trim(trimmed);
    for (const wchar_t* token : Constants::kOldTokenNames)
        if (stringutils::EqualsNoCase(trimmed, token)) return true;
    for (const wchar_t* token : Constants::kV1TokenNames)
        if (stringutils::EqualsNoCase(trimmed, token)) return true;
    return false;
}

std::wstring MaskTokenHeaders(const std::wstring& headerBlock) {
    std::wstring out;
    size_t start = 0;
    while (start < headerBlock.size()) {
        size_t end = headerBlock.find(L"\r\n", start);
        const size_t next = end == std::wstring::npos ? headerBlock.size() : end + 2;
        // A last line without a line end: end and next both become the block size, so the line is
        // taken whole and the loop stops.
        if (end == std::wstring::npos) end = headerBlock.size();
        const std::wstring line = headerBlock.substr(start, end - start);
        const size_t colon = line.find(L':');
        if (colon != std::wstring::npos && IsTokenHeader(line.substr(0, colon)))
            out += line.substr(0, colon) + L": ****";
        else
            out += line;
        out += headerBlock.substr(end, next - end);
        start = next;
    }
    return out;
}

std::wstring DescribeBody(const std::wstring& body) {
    std::wstring text = std::to_wstring(body.size()) + L" characters";
    if (body.empty()) return text;
    jsonutils::Document doc = jsonutils::NewDocument();
    // An array or a text that does not parse is described by its size alone.
    if (!jsonutils::Parse(doc, body) || !doc.IsObject()) return text;
    std::wstring names;
    for (const auto& member : doc.GetObject()) {
        if (!names.empty()) names += L",";
        names.append(member.name.GetString(), member.name.GetStringLength());
    }
    return text + L", JSON members: " + names;
}

}  // namespace Torvan::TVQEL::HttpLogText
