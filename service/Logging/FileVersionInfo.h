// Reads the version resource of a file, by full path or by name in the Windows system folder,
// and answers its string values ("ProductVersion", "CompanyName", ...). One object reads one
// file; objects are not locked, so each thread keeps its own.
#pragma once

#include "Logging/SystemApiAdapters.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrel {

class FileVersionInfo {
public:
    FileVersionInfo() = default;
    virtual ~FileVersionInfo() = default;
    FileVersionInfo(const FileVersionInfo&) = delete;
    FileVersionInfo& operator=(const FileVersionInfo&) = delete;

    // True when the file's version resource was read. A second call answers false and keeps
    // the data of the first file.
    virtual bool Load(const std::wstring& path);
    // The value from the first language of the translation table that has it; empty when the
    // value, the table or the resource is missing.
    virtual std::wstring QueryString(const std::wstring& name) const;

private:
    std::vector<unsigned char> m_resource;
    bool m_loaded = false;
};

class SystemFileVersionInfo : public FileVersionInfo {
public:
    // An empty `shell` makes the object use the system's own known-folder lookup.
    explicit SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell = {});

    // Loads `fileName` from the system folder. When that folder cannot be found, the name is
    // looked for in the root of the current drive.
    bool Load(const std::wstring& fileName) override;

private:
    std::wstring SystemFolder();

    std::shared_ptr<ShlObjAPI> m_shell;
    std::wstring m_systemFolder;  // with its trailing backslash once known
};

}  // namespace Ostrel
