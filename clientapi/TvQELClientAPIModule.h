// The client API library's module object: the count of live objects and locked factories that
// keeps the library loaded, the process's Global Interface Table, and the library's own handle.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <atomic>
#include <map>
#include <string>

namespace Torvan::TVQEL::ClientApi {

// Library id of TvQELClientAPILib and the application id every registry script is given.
inline constexpr GUID kClientApiLibId = {
    0xB6226FA6, 0xCC7C, 0x4F13, {0x95, 0xD0, 0xBB, 0x47, 0x38, 0x7B, 0x4B, 0x95}};
inline constexpr GUID kClientApiAppId = {
    0x35AAF0BC, 0x9388, 0x4F17, {0x83, 0x36, 0x21, 0xA0, 0x6B, 0x39, 0xDA, 0x38}};

class CTvQELClientAPIModule {
public:
    CTvQELClientAPIModule();
    virtual ~CTvQELClientAPIModule();
    CTvQELClientAPIModule(const CTvQELClientAPIModule&) = delete;
    CTvQELClientAPIModule& operator=(const CTvQELClientAPIModule&) = delete;

    virtual LONG Lock();
    virtual LONG Unlock();
    virtual LONG GetLockCount() const;
    // Created on first request and kept until the module ends; the caller gets no reference of
    // its own.
    virtual HRESULT GetGITPtr(IGlobalInterfaceTable** git);
    virtual void AddCommonRGSReplacements(std::map<std::wstring, std::wstring>& replacements) const;

    bool InitFailed() const { return m_initFailed; }
    void SetInstance(HINSTANCE instance) { m_instance = instance; }
    HINSTANCE Instance() const { return m_instance; }
    // The full path of the library's file (of the program when no library handle is known).
    std::wstring ModulePath() const;

    CRITICAL_SECTION& ModuleLock() { return m_lock; }

private:
    std::atomic<LONG> m_lockCount{0};
    IGlobalInterfaceTable* m_git = nullptr;
    CRITICAL_SECTION m_lock{};
    bool m_initFailed = false;
    HINSTANCE m_instance = nullptr;
};

CTvQELClientAPIModule& Module();

// Holds the module's lock count for as long as it lives.
class ModuleReference {
public:
    ModuleReference() { Module().Lock(); }
    ~ModuleReference() { Module().Unlock(); }
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;
};

// Enters and leaves a critical section.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~CriticalSectionLock() { LeaveCriticalSection(&m_section); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

}  // namespace Torvan::TVQEL::ClientApi
