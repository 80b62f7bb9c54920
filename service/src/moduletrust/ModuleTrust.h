// The module trust check run before a library is loaded, a program launched, a COM caller
// accepted or a COM object used: is the file signed by a publisher this system trusts?
// Results are Win32 codes: 0 trusted, 5 not trusted, 87 no path; callers refuse on anything but 0.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <map>
#include <mutex>
#include <string>

namespace ModuleTrust {

// The validation-control object of the signature-validation library, as a slot layout: 0 add
// reference, 1 release, 5 QueryFile (fills a flags word and a trust word for the file).
struct ZkrValidationControl {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual void STDMETHODCALLTYPE Reserved2() = 0;
    virtual void STDMETHODCALLTYPE Reserved3() = 0;
    virtual void STDMETHODCALLTYPE Reserved4() = 0;
    virtual DWORD STDMETHODCALLTYPE QueryFile(const wchar_t* path, DWORD flags, DWORD* words) = 0;

protected:
    ~ZkrValidationControl() = default;
};

// The secure class-factory interfaces a trusted server answers: slot 3 creates an instance
// without an outer object.
struct ISecureClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) = 0;
};
// The service library's secure factory, the client API's ITvQELClassFactory, and the older
// factory both fall back to.
inline constexpr IID kServiceSecureFactoryIid = {
    0xFD542581, 0x722E, 0x45BE, {0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46, 0xAF, 0x03}};
inline constexpr IID kClientSecureFactoryIid = {
    0x81E44822, 0xAFFB, 0x40B3, {0xBE, 0x90, 0xD0, 0xAF, 0x24, 0x82, 0xDC, 0xFF}};
inline constexpr IID kPreComponentizationFactoryIid = {
    0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};

// Holds the verdicts of one process. A verdict is kept for a path together with the identity of
// the file it was reached on (volume, file index, size, last write), so a file that changes is
// judged again.
class Verifier {
public:
    Verifier() = default;
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    DWORD IsTrusted(const wchar_t* path);
    // The validation library's control object, or null; reads the installed product's version.
    ZkrValidationControl* GetValidationControl();
    // 0 when the validation library vouches for the file, else 5.
    DWORD QueryValidationControl(const wchar_t* path, ZkrValidationControl* control);

private:
    struct FileIdentity {
        DWORD volume = 0;
        DWORD indexHigh = 0;
        DWORD indexLow = 0;
        DWORD sizeHigh = 0;
        DWORD sizeLow = 0;
        FILETIME lastWrite{};
        bool operator==(const FileIdentity& other) const;
    };
    struct Verdict {
        FileIdentity identity;
        DWORD result = ERROR_ACCESS_DENIED;
    };
    static bool ReadIdentity(const wchar_t* path, FileIdentity& identity);

    DWORD m_validationVersion = 1504;
    std::map<std::wstring, Verdict> m_cache;
    std::mutex m_mutex;
};

Verifier& GetVerifier();
void TouchVerifier();

// 0 when the file is signed by a trusted publisher; 87 for a null or empty path; 5 otherwise,
// also for any path that is not a full path on a local fixed drive (that file is never opened).
DWORD IsFileTrusted(const wchar_t* path);
// The verdict for the module of this process whose image holds `address`.
DWORD IsModuleAtAddressTrusted(const void* address);
// The verdict for the module that implements the object's first virtual function.
DWORD IsObjectModuleTrusted(IUnknown* object);
// The full path of the module holding `address` into `buffer` (260 characters): 0, 5 when no
// module holds it, 87 for a null argument, 8 without memory, or the system's error.
DWORD GetModulePathForAddress(const void* address, wchar_t* buffer);

// CoCreateInstance, or with `secure` the creation through a secure class factory whose module
// must pass the trust check (E_ACCESSDENIED otherwise). `preferredFactory` is the build's own
// secure factory interface; the older one is asked when the server does not answer it.
HRESULT SecureCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object,
                             bool secure, REFIID preferredFactory = kServiceSecureFactoryIid);

}  // namespace ModuleTrust
