// File and folder calls of the message-bus library behind one replaceable object. Most
// operations forward one Windows call unchanged; the bus library itself uses fileExists only.
#pragma once

#include <windows.h>

#include <string>

namespace Kelto {

class PathAPI {
public:
    virtual ~PathAPI() = default;
    // True for an existing path that is not a directory; false for null or empty.
    virtual bool fileExists(const wchar_t* path);
    virtual bool isDirectory(const wchar_t* path);
    virtual bool isRegularFile(const std::wstring& path);
    // Deletes every file of `folder` matching `pattern`, clearing read-only first; with
    // `subFolders` also whole sub-folders. True when everything matched went.
    virtual bool deleteFiles(const std::wstring& folder, const std::wstring& pattern, bool subFolders);
    virtual bool createDirectoryTree(const wchar_t* path, DWORD* error);
    virtual bool removeDirectory(const std::wstring& path);
    virtual HANDLE createFile(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes,
                              DWORD disposition, DWORD flags, HANDLE templateFile);
    virtual BOOL moveFile(const wchar_t* from, const wchar_t* to, DWORD flags);
    virtual BOOL deleteFile(const wchar_t* path);
    virtual BOOL readDirectoryChanges(HANDLE directory, void* buffer, DWORD length, BOOL subtree, DWORD filter,
                                      DWORD* returned, OVERLAPPED* overlapped,
                                      LPOVERLAPPED_COMPLETION_ROUTINE routine);
    virtual const wchar_t* fileName(const wchar_t* path);
    virtual DWORD getLongPathName(const wchar_t* path, wchar_t* buffer, DWORD length);
    virtual DWORD sleepEx(DWORD milliseconds, BOOL alertable);
    virtual BOOL cancelIo(HANDLE handle);
    virtual BOOL closeHandle(HANDLE handle);
    virtual HANDLE findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* data);
    virtual BOOL findNextFile(HANDLE find, WIN32_FIND_DATAW* data);
    virtual BOOL findClose(HANDLE find);
    virtual DWORD getLastError();
    // The whole file as UTF-16 text; true when the file opened.
    virtual bool readTextFile(const std::wstring& path, std::wstring& text);
    // Replaces the file with the text; true when the file opened.
    virtual bool writeTextFile(const std::wstring& path, const std::wstring& text);
};

}  // namespace Kelto
