// The stand-in driver link of the validation tests: the product key names the folder it lies in,
// the test holds the library itself to script its replies and read the requests it recorded, and
// builds the driver's results records.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/ValidationRecords.h"

namespace validation::testing {

// Puts a scripted library where the product's link is looked up, and builds the records it
// delivers. StandInLink writes the install folder under this key, loads vesmar.dll from that
// folder and reaches its exports by name through Call. A test queues replies first, lets the
// validation code run, then reads the recorded requests by index. Whatever goes through Call needs
// the test's own hold on the library, so Loaded() is checked first and DropOwnHold comes after the
// last such call.
inline constexpr wchar_t kMirrowKey[] = L"Software\\Torvan\\Mirrow";

struct RecordedRequest {
    DWORD code = 0;
    Bytes input;
    DWORD outputSize = 0;
};

// The registry key is machine-wide and is removed when the object ends, so two of these cannot be
// alive at once without one taking the other's key away.
class StandInLink {
public:
    // `folder` of the validation fixtures becomes the product's install folder.
    explicit StandInLink(const wchar_t* folder = L"vesmar-trusted")
    {
        // An old key is removed first, so no value of an earlier run survives. The 32-bit view is
        // named here, at creation and in the destructor, so all three reach the same key whatever
        // the bitness of the test.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kMirrowKey, KEY_WOW64_32KEY, 0);
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMirrowKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                        &key, nullptr);
        const std::wstring path = FixturePath(folder);
        // The size is in bytes and includes the terminating null: a path of 10 characters is
        // stored as 11 * 2 = 22 bytes.
        RegSetValueExW(key, L"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        path_ = path + L"\\vesmar.dll";
        module_ = LoadLibraryW(path_.c_str());
        // If something else still holds the library, loading it only raises its count and its old
        // state stays, so it is reset explicitly.
        if (module_)
            Call<void (*)()>("VesmarReset")();
    }
    ~StandInLink()
    {
        DropOwnHold();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kMirrowKey, KEY_WOW64_32KEY, 0);
    }
    // A copy would free the same module handle a second time and delete the key under the
    // original.
    StandInLink(const StandInLink&) = delete;
    StandInLink& operator=(const StandInLink&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    const std::wstring& Path() const { return path_; }
    // Lets go of the test's own hold, so only the engine's keeps the library loaded.
    void DropOwnHold()
    {
        if (module_)
            FreeLibrary(module_);
        // Clearing the handle makes a second call do nothing, which the destructor relies on after
        // a test has already let go.
        module_ = nullptr;
    }
    // GetModuleHandleW adds no reference, so asking does not itself keep the library loaded.
    bool StillLoaded() const { return GetModuleHandleW(path_.c_str()) != nullptr; }

    void Reset() { Call<void (*)()>("VesmarReset")(); }
    // The returned length is separate from the data, so a test can script a reply that reports
    // more or fewer bytes than it carries.
    void Queue(DWORD code, DWORD returned, const Bytes& data = {})
    {
        Call<void (*)(DWORD, DWORD, const void*, DWORD)>("VesmarQueueReply")(code, returned, data.data(),
                                                                             static_cast<DWORD>(data.size()));
    }
    // The plain case: code 0 and a reported length equal to the data, so 12 bytes are reported as
    // 12.
    void QueueReply(const Bytes& data) { Queue(0, static_cast<DWORD>(data.size()), data); }
    void SetOpenResult(DWORD code) { Call<void (*)(DWORD)>("VesmarSetOpenResult")(code); }
    std::wstring OpenedName() { return Call<const wchar_t* (*)()>("VesmarOpenedName")(); }
    DWORD RequestCount() { return Call<DWORD (*)()>("VesmarRequestCount")(); }
    RecordedRequest Request(DWORD index)
    {
        RecordedRequest request;
        DWORD size = 0;
        auto get = Call<BOOL (*)(DWORD, DWORD*, void*, DWORD*, DWORD*)>("VesmarGetRequest");
        // The first call has no buffer and only learns the input's size; the second, after the
        // resize, fetches the bytes. An index the library refuses gives an empty record with code
        // 0.
        if (!get(index, &request.code, nullptr, &size, &request.outputSize))
            return {};
        request.input.resize(size);
        get(index, &request.code, request.input.data(), &size, &request.outputSize);
        return request;
    }
    // Needs at least one recorded request, as the last index is the count less one: after three
    // requests this reads index 2.
    RecordedRequest LastRequest() { return Request(RequestCount() - 1); }
    LONG SinkState(DWORD* flags, BOOL* registered)
    {
        return Call<LONG (*)(DWORD*, BOOL*)>("VesmarSinkState")(flags, registered);
    }
    LONG LiveObjects() { return Call<LONG (*)()>("VesmarLiveObjects")(); }
    bool NotifyAsync(DWORD kind, const Bytes& record)
    {
        return Call<BOOL (*)(DWORD, const void*, DWORD)>("VesmarNotifyAsync")(kind, record.data(),
                                                                             static_cast<DWORD>(record.size()));
    }
    DWORD WaitNotification() { return Call<DWORD (*)()>("VesmarWaitNotification")(); }
    // Delivered from one thread of the link and waited for.
    DWORD Notify(DWORD kind, const Bytes& record)
    {
        // An ASSERT cannot be used in a function that returns a value, so a failed start is
        // recorded and the wait still runs.
        EXPECT_TRUE(NotifyAsync(kind, record));
        return WaitNotification();
    }
    void CallBackOnUnregister(DWORD kind, const Bytes& record)
    {
        Call<void (*)(DWORD, const void*, DWORD)>("VesmarCallBackOnUnregister")(kind, record.data(),
                                                                               static_cast<DWORD>(record.size()));
    }
    DWORD UnregisterResult() { return Call<DWORD (*)()>("VesmarUnregisterResult")(); }

private:
    // Fn must match the export's real signature, since the cast checks nothing. The name is looked
    // up on each call, so no function pointer is kept that could outlast the library.
    template <typename Fn>
    Fn Call(const char* name)
    {
        return reinterpret_cast<Fn>(GetProcAddress(module_, name));
    }

    std::wstring path_;
    HMODULE module_ = nullptr;
};

// One entry of a driver results record.
struct DriverEntry {
    std::wstring path;
    // The defaults describe a verified entry with a signer, so a test can give just the path, as
    // in {{L"C:\\a"}}.
    uint32_t statusFlags = kStatusVerified;
    uint32_t privilegeMask = 0;
    uint8_t isMainImage = 0;
    int32_t trustResult = 0;
    std::wstring subject = L"CN=Signer";
    std::wstring issuer = L"CN=Issuer";
};

// A ValidationResults record of the driver: kind 4 (full entries) or 3 (entries up to the issuer).
inline Bytes DriverRecord(const std::vector<DriverEntry>& entries, uint32_t kind = 4)
{
    // Any kind other than 4 gets the short entry size, while the header carries the kind exactly
    // as given.
    const size_t entrySize = kind == 4 ? sizeof(ValidationEntry) : kShortEntrySize;
    Bytes record(sizeof(ValidationResultsHeader) + entries.size() * entrySize);
    auto* header = reinterpret_cast<ValidationResultsHeader*>(record.data());
    header->recordKind = kind;
    header->totalSize = static_cast<uint32_t>(record.size());
    header->entryCount = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // A fresh zeroed entry for each pass keeps the text of a longer earlier path out of the
        // next record entry.
        ValidationEntry entry{};
        const DriverEntry& source = entries[i];
        // The length comes from the source string, terminator included, so each text must fit the
        // fixed array it is copied into.
        std::memcpy(entry.path, source.path.c_str(), (source.path.size() + 1) * sizeof(wchar_t));
        std::memcpy(entry.signerSubject, source.subject.c_str(), (source.subject.size() + 1) * sizeof(wchar_t));
        std::memcpy(entry.signerIssuer, source.issuer.c_str(), (source.issuer.size() + 1) * sizeof(wchar_t));
        entry.isMainImage = source.isMainImage;
        entry.statusFlags = source.statusFlags;
        entry.privilegeMask = source.privilegeMask;
        entry.trustResult = source.trustResult;
        // The full entry is always filled in, but only its first entrySize bytes are copied. For
        // kind 3 that cuts off the issuer and what follows, and the next entry starts right there.
        std::memcpy(record.data() + sizeof(ValidationResultsHeader) + i * entrySize, &entry, entrySize);
    }
    return record;
}

inline void Store64(Bytes& bytes, size_t at, uint64_t value)
{
    // Copied as bytes because the offset need not be aligned for a 64-bit value. The caller keeps
    // at + 8 within the buffer.
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

inline uint64_t ThisThreadTag()
{
    // The process id is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // Process 5 and thread 9 give 0x0000000500000009.
    return (uint64_t{GetCurrentProcessId()} << 32) | GetCurrentThreadId();
}

}  // namespace validation::testing
