/*
 * Parses an ini file into a map of sections and keys, where a value may be stored scrambled beside
 * a header under the same key with a leading underscore. The base class splits lines and hands
 * each pair to SetValue; the derived class stores values, sets headers aside and decodes them
 * after the last line. Getters answer from memory alone. Writers change the file first and memory
 * only after that succeeds, and they need the path that Load recorded.
 */
#include "Logging/IniReader.h"

#include "Logging/ObfuscatedIniPair.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <share.h>
#include <vector>

namespace Ostrel {

namespace {

// 2 * 36 + 2 = 74 characters, since each byte is written as two hexadecimal digits.
constexpr std::size_t kHeaderTextLength = 2 * sizeof(IniPairHeader) + 2;  // 36 bytes and the checksum
constexpr wchar_t kHeaderTextPrefix[] = L"54565247";                     // "TVRG"
// fgets takes at most 1023 characters at a time and uses the last place for the terminator.
constexpr int kLineBufferSize = 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The first conversion call measures and the second fills. Because the length is passed in, no
// terminator is counted or stored.
std::wstring FromAnsi(const char* text, int length) {
    if (length <= 0) return {};
    const int chars = MultiByteToWideChar(CP_THREAD_ACP, 0, text, length, nullptr, 0);
    if (chars <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(chars), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, length, wide.data(), chars);
    return wide;
}

std::string ToAnsi(const std::wstring& text) {
    if (text.empty()) return {};
    const int bytes =
        WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string ansi(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), ansi.data(), bytes, nullptr,
                        nullptr);
    return ansi;
}

std::wstring Trim(const std::wstring& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::iswspace(text[begin])) ++begin;
    while (end > begin && std::iswspace(text[end - 1])) --end;
    // Text made only of white space leaves begin equal to end, which gives an empty string.
    return text.substr(begin, end - begin);
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

// Two hexadecimal digits per byte; a pair that is not hexadecimal (or is missing) gives 0.
void ParseHex(const std::wstring& text, unsigned char* out, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const int high = 2 * k < text.size() ? HexDigit(text[2 * k]) : -1;
        const int low = 2 * k + 1 < text.size() ? HexDigit(text[2 * k + 1]) : -1;
        // "4F" gives 4 << 4 | 15 = 0x4F, while "4G" or a lone "4" gives 0.
        out[k] = (high < 0 || low < 0) ? 0 : static_cast<unsigned char>(high << 4 | low);
    }
}

// Splits at the first dot: "Net.Proxy.Port" becomes section "Net" and key "Proxy.Port". Keys may
// thus contain dots but section names may not, and ".Port" reaches the unnamed section. A name
// without a dot leaves both parts empty.
void SplitDottedName(const std::wstring& name, std::wstring& section, std::wstring& key) {
    const std::size_t dot = name.find(L'.');
    if (dot == std::wstring::npos) {
        section.clear();
        key.clear();
        return;
    }
    section = name.substr(0, dot);
    key = name.substr(dot + 1);
}

}  // namespace

bool CBaseIniReader::Load(const std::wstring& path) {
    if (path.empty()) return false;
    path_ = path;
    // Keys above the first header belong to the unnamed section, not to the last section of a
    // file loaded before.
    currentSection_.clear();
    // Other processes may read the file but not write to it while it is parsed.
    std::unique_ptr<FILE, FileCloser> file(_wfsopen(path.c_str(), L"r", _SH_DENYWR));
    if (!file) {
        // A file that does not exist yet keeps its path, so a later write can create it. After any
        // other failure the path is dropped and the writers refuse to run.
        if (errno != ENOENT) path_.clear();
        return false;
    }
    // Lines longer than the buffer arrive, and are parsed, in pieces.
    char line[kLineBufferSize];
    while (std::fgets(line, kLineBufferSize, file.get())) ParseLine(line);
    return true;
}

bool CBaseIniReader::GetInt(const std::wstring& section, const std::wstring& key, int& value) {
    return GetInt(section + L"." + key, value);
}

bool CBaseIniReader::GetString(const std::wstring& section, const std::wstring& key, std::wstring& value) {
    return GetString(section + L"." + key, value);
}

bool CBaseIniReader::WriteInt(const std::wstring& section, const std::wstring& key, int value) {
    return WriteString(section, key, std::to_wstring(value));
}

bool CBaseIniReader::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) {
    if (path_.empty()) return false;
    if (!WritePrivateProfileStringW(section.c_str(), key.c_str(), text.c_str(), path_.c_str())) return false;
    return SetValue(section, key, text, true);
}

void CBaseIniReader::ParseLine(const std::string& line) {
    // Trimming also removes the line break that fgets leaves at the end.
    const std::wstring text = Trim(FromAnsi(line.data(), static_cast<int>(line.size())));
    if (text.empty() || text[0] == L';') return;
    if (text.size() >= 2 && text.front() == L'[' && text.back() == L']') {
        const std::wstring section = Trim(text.substr(1, text.size() - 2));
        // An empty header such as "[ ]" is skipped, and the keys below it go to the section before
        // it.
        if (section.empty()) return;
        currentSection_ = section;
        // Counts headers, not distinct names: a section opened twice adds 2.
        ++sectionCount_;
        return;
    }
    // Only the first equals sign separates, so "a=b=c" gives key "a" and value "b=c".
    const std::size_t equals = text.find(L'=');
    if (equals == std::wstring::npos) return;
    // Values stand as written: no quotes removed, no trailing comment cut off.
    if (SetValue(currentSection_, Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), false)) ++keyCount_;
}

bool CObfuscatedIniReader::Load(const std::wstring& path) {
    pending_.clear();
    // Cleared before the file is opened, so a failed Load leaves the reader empty instead of
    // holding the previous file's values.
    sections_.clear();
    const bool loaded = CBaseIniReader::Load(path);
    if (loaded) {
        // Waiting for the end of the file lets a header stand before or after its data line.
        for (const auto& [name, header] : pending_) DecodePair(header);
    }
    pending_.clear();
    return loaded;
}

bool CObfuscatedIniReader::SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& text,
                                    bool overwrite) {
    const auto found = sections_.find(section);
    // While parsing, the first of two equal keys in a section wins; a write passes overwrite and
    // replaces it. Returning false keeps a duplicate out of the key count.
    if (!overwrite && found != sections_.end() && found->second.count(key) != 0) return false;
    // All the tests must hold for a header. An ordinary key such as "_Name=abc" fails them and is
    // stored as a plain value.
    if (key.size() > 1 && key[0] == L'_' && text.size() == kHeaderTextLength && text.rfind(kHeaderTextPrefix, 0) == 0) {
        // The header of a scrambled pair: decoded once the whole file is parsed. As with values,
        // the first of two equal headers counts.
        const std::wstring name = key.substr(1);
        pending_.emplace(section + L"." + name, PendingHeader{section, name, text});
        return false;
    }
    // The 0 marks the value as not decoded, which GetString checks when scrambledOnly_ is set.
    sections_[section][key] = Entry{text, 0, 1};
    return true;
}

void CObfuscatedIniReader::DecodePair(const PendingHeader& pending) {
    const auto section = sections_.find(pending.section);
    if (section == sections_.end()) return;
    const auto entry = section->second.find(pending.key);
    // A header whose data line is missing is ignored.
    if (entry == section->second.end()) return;

    unsigned char headerBytes[sizeof(IniPairHeader)];
    // Reads 72 digits for the 36 bytes, so the two checksum digits at the end are left out.
    ParseHex(pending.text, headerBytes, sizeof(headerBytes));
    IniPairHeader header;
    std::memcpy(&header, headerBytes, sizeof(header));
    // From here on, a pair that fails a check keeps its raw text and stays marked as not decoded.
    if (std::memcmp(header.magic, "TVRG", 4) != 0 || header.version != 1 || header.scrambled == 0) return;

    const std::wstring& dataText = entry->second.text;
    if (header.type == kIniPairText) {
        // Removes the checksum digits by integer division: 5 bytes are stored as 12 digits, and
        // (12 - 1) / 2 = 5. The empty case is split off because size() - 1 would wrap around.
        const std::size_t length = dataText.empty() ? 0 : (dataText.size() - 1) / 2;
        std::vector<unsigned char> data(length);
        // The extra zero byte guarantees a terminator for strlen below.
        std::vector<char> plain(length + 1, '\0');
        ParseHex(dataText, data.data(), length);
        if (OpenIniPair(data.data(), static_cast<DWORD>(length), plain.data(), static_cast<DWORD>(length), header) !=
            ERROR_SUCCESS) {
            return;
        }
        entry->second = Entry{FromAnsi(plain.data(), static_cast<int>(std::strlen(plain.data()))), 1, 1};
    } else if (header.type == kIniPairInteger) {
        unsigned char data[4];
        ParseHex(dataText, data, sizeof(data));
        std::int32_t value = 0;
        if (OpenIniPair(data, sizeof(data), &value, sizeof(value), header) != ERROR_SUCCESS) return;
        // Kept as decimal text, so both GetString and GetInt can serve it.
        entry->second = Entry{std::to_wstring(value), 1, 4};
    }
}

bool CObfuscatedIniReader::GetString(const std::wstring& name, std::wstring& value) {
    std::wstring sectionName;
    std::wstring key;
    SplitDottedName(name, sectionName, key);
    const auto section = sections_.find(sectionName);
    if (section == sections_.end()) return false;
    const auto entry = section->second.find(key);
    if (entry == section->second.end()) return false;
    // In this mode a value that was not decoded counts as missing, and the caller's variable stays
    // unchanged.
    if (scrambledOnly_ && entry->second.decoded == 0) return false;
    value = entry->second.text;
    return true;
}

bool CObfuscatedIniReader::GetInt(const std::wstring& name, int& value) {
    std::wstring text;
    if (!GetString(name, text)) return false;
    // Reads leading digits only: "12abc" gives 12, and text without digits gives 0, still with a
    // true result.
    value = static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
    return true;
}

bool CObfuscatedIniReader::GetSection(const std::wstring& sectionName, std::map<std::wstring, std::wstring>& values) {
    const auto section = sections_.find(sectionName);
    if (section == sections_.end()) return false;
    // Merges into the caller's map: equal keys are replaced, other entries already there remain.
    for (const auto& [key, entry] : section->second) values[key] = entry.text;
    return true;
}

bool CObfuscatedIniReader::WritePair(const std::wstring& section, const std::wstring& key, const void* plain,
                                     unsigned length, unsigned type) {
    std::vector<unsigned char> data(length);
    IniPairHeader header;
    // The scrambled data has the same length as the plain input, so one size serves for both
    // buffers.
    if (BuildIniPair(plain, length, type, data.data(), length, &header) != ERROR_SUCCESS) return false;
    // Header first: if the data write then fails, the old data no longer matches the new digest.
    const std::wstring headerKey = L"_" + key;
    // The struct function writes hexadecimal digits plus a checksum, which is the 74-character
    // form that SetValue recognises on the next Load.
    if (!WritePrivateProfileStructW(section.c_str(), headerKey.c_str(), &header, sizeof(header), path_.c_str())) {
        return false;
    }
    return WritePrivateProfileStructW(section.c_str(), key.c_str(), data.data(), length, path_.c_str()) != FALSE;
}

// Bypasses SetValue, which would mark the value as not decoded and might take the text for a
// header.
void CObfuscatedIniReader::Store(const std::wstring& section, const std::wstring& key, Entry entry) {
    sections_[section][key] = std::move(entry);
}

bool CObfuscatedIniReader::WriteString(const std::wstring& section, const std::wstring& key,
                                       const std::wstring& text) {
    // Without a file the profile functions would fall back to the Windows folder's win.ini.
    if (path_.empty()) return false;
    const std::string ansi = ToAnsi(text);
    if (!WritePair(section, key, ansi.data(), static_cast<unsigned>(ansi.size()), kIniPairText)) return false;
    // Reached only after both file writes succeeded; otherwise memory keeps the old value.
    Store(section, key, Entry{text, 1, 1});
    return true;
}

bool CObfuscatedIniReader::WriteInt(const std::wstring& section, const std::wstring& key, int value) {
    if (path_.empty()) return false;
    const std::int32_t stored = value;
    unsigned char bytes[4];
    // Stores the lowest byte first: 258 (0x102) becomes 02 01 00 00. DecodePair reads the bytes
    // back in that order, and the unsigned cast makes negative values shift as plain bits.
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(static_cast<std::uint32_t>(stored) >> (8 * k));
    if (!WritePair(section, key, bytes, sizeof(bytes), kIniPairInteger)) return false;
    Store(section, key, Entry{std::to_wstring(value), 1, 4});
    return true;
}

}  // namespace Ostrel
