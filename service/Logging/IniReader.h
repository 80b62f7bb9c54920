// INI files read into memory by our own line parser and updated value by value through the
// Windows profile functions. The scrambling reader keeps every value it writes as a scrambled INI
// pair (ObfuscatedIniPair.h) and shows only values stored that way.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

namespace Ostrel {

class CBaseIniReader {
public:
    CBaseIniReader() = default;
    CBaseIniReader(const CBaseIniReader&) = delete;
    CBaseIniReader& operator=(const CBaseIniReader&) = delete;
    virtual ~CBaseIniReader() = default;

    // False for an empty path or a file that cannot be opened. A missing file keeps the path, so
    // later writes create it; any other open failure forgets it.
    virtual bool Load(const std::wstring& path);
    virtual bool GetInt(const std::wstring& section, const std::wstring& key, int& value);
    virtual bool GetString(const std::wstring& section, const std::wstring& key, std::wstring& value);
    // A dotted name is split at its first "."; ".key" names a key before any section header.
    virtual bool GetInt(const std::wstring& name, int& value) = 0;
    virtual bool GetString(const std::wstring& name, std::wstring& value) = 0;
    // Adds every key of the section to `values`, whether or not it was scrambled.
    virtual bool GetSection(const std::wstring& section, std::map<std::wstring, std::wstring>& values) = 0;
    virtual bool WriteInt(const std::wstring& section, const std::wstring& key, int value);
    virtual bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text);
    // Stores one parsed or written value in memory; true when it was stored as a value.
    virtual bool SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& text,
                          bool overwrite) = 0;
    // One line of the file, in the thread's ANSI code page.
    virtual void ParseLine(const std::string& line);

protected:
    std::wstring path_;
    std::wstring currentSection_;
    int keyCount_ = 0;
    int sectionCount_ = 0;
};

class CObfuscatedIniReader : public CBaseIniReader {
public:
    CObfuscatedIniReader() = default;

    bool Load(const std::wstring& path) override;
    using CBaseIniReader::GetInt;
    using CBaseIniReader::GetString;
    bool GetInt(const std::wstring& name, int& value) override;
    bool GetString(const std::wstring& name, std::wstring& value) override;
    bool GetSection(const std::wstring& section, std::map<std::wstring, std::wstring>& values) override;
    bool WriteInt(const std::wstring& section, const std::wstring& key, int value) override;
    bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& text) override;
    bool SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& text,
                  bool overwrite) override;

private:
    struct Entry {
        std::wstring text;
        int decoded = 0;  // 1 for a value unscrambled from a pair or written by this reader
        int type = 1;     // 1 text, 4 integer
    };
    struct PendingHeader {
        std::wstring section;
        std::wstring key;
        std::wstring text;
    };
    using Section = std::unordered_map<std::wstring, Entry>;

    void DecodePair(const PendingHeader& header);
    bool WritePair(const std::wstring& section, const std::wstring& key, const void* plain, unsigned length,
                   unsigned type);
    void Store(const std::wstring& section, const std::wstring& key, Entry entry);

    // Scrambled-pair headers met while parsing, by section + "." + key without its "_".
    std::unordered_map<std::wstring, PendingHeader> pending_;
    std::unordered_map<std::wstring, Section> sections_;
    // Always set: the getters show only unscrambled entries.
    bool scrambledOnly_ = true;
};

}  // namespace Ostrel
