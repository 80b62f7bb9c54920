/*
 * Talks to a validation driver through a link object obtained from a component library. Each query
 * is packed into a byte record at explicit offsets, sent, and its reply checked against the count
 * the link returned before any result object is built from it. Notifications run the other way:
 * the link calls the engine, which hands a copied record to the client's sink. One lock guards the
 * sink pointer and the count of running deliveries, so replacing or dropping the sink can wait for
 * deliveries on other threads. The factories open the link straight after construction, and the
 * methods then use it without a null check.
 */
#include "validation/platform/LinkEngine.h"

#include <tlhelp32.h>

#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ByteSource.h"
#include "validation/core/DriverReplies.h"
#include "validation/core/ValidationRecords.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/ComponentLibrary.h"
#include "validation/platform/LinkReplies.h"
#include "validation/platform/ModuleReference.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/PathRoutines.h"
#include "validation/platform/RefCounted.h"
#include "validation/platform/SharedCacheClient.h"
#include "validation/platform/ZovPrivilege.h"

namespace validation {
namespace {

constexpr wchar_t kLinkLibrary[] = L"vesmar.dll";
constexpr char kLinkLoaderInterface[] = "VesmarLinkLoad2";
constexpr wchar_t kLinkName[] = L"tvnzkr";

constexpr DWORD kInformationSize = 500;
constexpr DWORD kProcessFirstTry = 747880;
constexpr DWORD kFileReplySize = 6272;
constexpr DWORD kShortReplySize = 4224;
constexpr DWORD kChainsFirstTry = 98360;
constexpr DWORD kChainsMinimum = 56;
constexpr DWORD kHashFirstTry = 84;
constexpr DWORD kVersionFirstTry = 1036;
constexpr DWORD kCertificateDataMax = 2048;
// The certificate's bytes start at offset 48, so the record is 48 + 2048 = 2096 bytes and must
// grow together with kCertificateDataMax.
constexpr DWORD kCertificateRecordSize = 2096;
constexpr DWORD kProcessRecordSize = 40;
constexpr DWORD kFileRecordHeader = 56;
constexpr DWORD kHashRecordHeader = 24;
constexpr DWORD kVersionRecordHeader = 32;
constexpr DWORD kProcessNameUnits = 260;

constexpr uint32_t kQueryProcess = 1;
constexpr uint32_t kQueryFile = 2;
constexpr uint32_t kQueryAddCertificate = 3;
constexpr uint32_t kQueryCertificate = 4;
constexpr uint32_t kQueryFileChains = 7;
constexpr uint32_t kRecordVersion = 4;

// A reply that asks for more room must ask for more than it was given, within a ceiling and a
// number of tries; anything else is a link that cannot be answered.
constexpr DWORD kGrowthCeiling = 64u * 1024 * 1024;
constexpr int kGrowthTries = 8;

// ClearSink calls this with the engine's gate held, just before it blocks on running deliveries;
// null means no call.
DeliveryWaitHook g_waitHook = nullptr;
void* g_waitHookContext = nullptr;

// The engine whose delivery this thread is inside, and how deep.
struct DeliveryMark {
    const void* engine = nullptr;
    LONG depth = 0;
};
// Lets ClearSink recognise that it was called from inside a delivery on its own thread. Without
// the mark it would wait for that delivery, which cannot end until ClearSink returns.
thread_local DeliveryMark t_delivery;

// A zeroed heap block the engine fills or the link answers into.
class LinkBuffer {
public:
    LinkBuffer() = default;
    ~LinkBuffer() { FreeMemory(data_); }
    LinkBuffer(const LinkBuffer&) = delete;
    LinkBuffer& operator=(const LinkBuffer&) = delete;

    // Discards the previous block first, so one buffer can serve several attempts of growing size.
    // After a failure the size is 0, which keeps Size() in step with the null data.
    bool Allocate(size_t size)
    {
        FreeMemory(data_);
        data_ = static_cast<uint8_t*>(AllocMemory(size));
        size_ = data_ ? size : 0;
        returned_ = 0;
        // Callers rely on the zeroes: request fields they do not store, such as bytes 28 to 39 of
        // a file query, go out as 0, and the part of a reply that the link did not fill reads as
        // 0.
        if (data_)
            std::memset(data_, 0, size);
        return data_ != nullptr;
    }
    void Free()
    {
        FreeMemory(data_);
        data_ = nullptr;
        size_ = 0;
    }
    // Ownership of the block moves to the caller, and the destructor no longer frees it. The
    // returned count stays readable afterwards.
    uint8_t* Take()
    {
        uint8_t* data = data_;
        data_ = nullptr;
        size_ = 0;
        return data;
    }
    uint8_t* Data() const { return data_; }
    DWORD Size() const { return static_cast<DWORD>(size_); }
    DWORD Returned() const { return returned_; }
    void SetReturned(DWORD returned) { returned_ = returned; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    DWORD returned_ = 0;
};

// Sends one request; the link's claim of more bytes than the output holds is refused.
DWORD SendOnce(IDriverLink* link, DWORD code, const void* input, DWORD inputSize, LinkBuffer& output)
{
    DWORD returned = 0;
    const DWORD result = link->Request(code, input, inputSize, output.Data(), output.Size(), &returned);
    // Checked on success only. With a failure code the count may exceed the buffer, and
    // SendGrowing passes it on as the attempt's size.
    if (result == ERROR_SUCCESS && returned > output.Size())
        return ERROR_INTERNAL_ERROR;
    output.SetReturned(returned);
    return result;
}

DWORD SendGrowing(IDriverLink* link, DWORD code, const void* input, DWORD inputSize, DWORD firstTry,
                  LinkBuffer& output)
{
    // Every attempt allocates afresh, so the record left in `output` comes from the last attempt
    // alone, with no bytes of an earlier one. On any failure the buffer is freed before returning.
    const DWORD result = SendGrowingReply(
        firstTry, kGrowthCeiling, kGrowthTries,
        [&](uint32_t size) {
            if (!output.Allocate(size))
                return ReplyAttempt{ERROR_NOT_ENOUGH_MEMORY, 0, true};
            const DWORD sent = SendOnce(link, code, input, inputSize, output);
            return ReplyAttempt{sent, output.Returned(), false};
        },
        [](uint32_t) { return false; });
    // Translated here, so callers of a growing request do not see ERROR_MORE_DATA.
    if (result == ERROR_MORE_DATA) {
        Trace(TraceLevel::Error, L"driver link: request %u never fit", static_cast<unsigned>(code));
        output.Free();
        return ERROR_INTERNAL_ERROR;
    }
    if (result != ERROR_SUCCESS)
        output.Free();
    return result;
}

// The request header shared by the query records (process, file, certificates).
void PutQueryHeader(uint8_t* record, uint32_t totalSize, uint32_t kind, uint32_t second)
{
    // Version at 0, total size at 4, tag at 8, kind at 16 and a second word at 20. Bytes from 24
    // on belong to the individual request, and the caller must have zeroed the ones it does not
    // set.
    Store32(record, kRecordVersion);
    Store32(record + 4, totalSize);
    Store64(record + 8, LinkRequestTag());
    Store32(record + 16, kind);
    Store32(record + 20, second);
}

// The certificate request record: the query header, one word at 40, and the certificate's
// length and bytes behind it.
void PutCertificateRecord(uint8_t (&record)[kCertificateRecordSize], uint32_t kind, uint32_t word, DWORD length,
                          const BYTE* data)
{
    PutQueryHeader(record, kCertificateRecordSize, kind, 1);
    Store32(record + 40, word);
    Store32(record + 44, length);
    // Callers must already have limited the length to kCertificateDataMax, since nothing here
    // stops a copy past the record's end. The test also avoids memcpy from the null pointer that
    // goes with a zero length.
    if (length)
        std::memcpy(record + 48, data, length);
}

// A path as the hash and version requests carry it: already an NT path, or converted.
class NtPathText {
public:
    explicit NtPathText(const wchar_t* path)
    {
        // A path starting with a backslash is borrowed, so the caller's string must outlive this
        // object; another path is converted and owned. A null path leaves the text null, which
        // PathRecord answers with ERROR_INVALID_PARAMETER.
        if (path && path[0] == L'\\')
            text_ = path;
        else if (path)
            text_ = owned_ = ToNtPath(path);
    }
    ~NtPathText() { FreeMemory(owned_); }
    NtPathText(const NtPathText&) = delete;
    NtPathText& operator=(const NtPathText&) = delete;
    const wchar_t* Text() const { return text_; }

private:
    const wchar_t* text_ = nullptr;
    wchar_t* owned_ = nullptr;
};

// Units of a path that a request record of `header` bytes can carry with its terminator, or 0. A
// record states its size in 32 bits, and the link wants 64 bytes of room besides; a header of a
// caller's length that leaves no such room carries no path at all.
size_t RecordPathUnits(const wchar_t* path, size_t header)
{
    constexpr size_t kRecordCeiling = 0xFFFFFFFFu - 64;
    // Refusing an oversized header first keeps the subtraction below from wrapping to a huge
    // number.
    if (!path || header > kRecordCeiling)
        return 0;
    // Counting the terminator makes an empty path 1, so it is not mistaken for the refusal value
    // 0.
    const size_t units = TextLength(path) + 1;
    // Dividing the room instead of multiplying the units avoids an overflow where size_t has 32
    // bits. With a 56-byte header the limit is (4294967231 - 56) / 2 = 2147483587 units.
    if (units > (kRecordCeiling - header) / sizeof(wchar_t))
        return 0;
    return units;
}

// A zeroed request record of `header` bytes with the path and its terminator behind them: 0 with
// the path's units (terminator counted), 87 for a path the record cannot carry, 8 without memory.
DWORD PathRecord(LinkBuffer& record, const wchar_t* path, size_t header, size_t* units)
{
    *units = RecordPathUnits(path, header);
    if (*units == 0)
        return ERROR_INVALID_PARAMETER;
    // For example, a 10-character path behind a 56-byte header takes 56 + 11 * 2 = 78 bytes.
    if (!record.Allocate(header + *units * sizeof(wchar_t)))
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(record.Data() + header, path, *units * sizeof(wchar_t));
    return ERROR_SUCCESS;
}

// Opens the link of the driver's link library into `link`; `used` tells whether the library was
// reached (and so must be let go later).
DWORD OpenDriverLink(IDriverLink** link, bool* used)
{
    ILinkLoader* loader = nullptr;
    DWORD code = GetComponentInterface(kLinkLibrary, kLinkLoaderInterface, reinterpret_cast<void**>(&loader));
    if (code != ERROR_SUCCESS)
        return code;
    *used = true;
    // From here on `used` is already set, so a failure still makes LinkHandle let go of the
    // library.
    if (!loader)
        return ERROR_INTERNAL_ERROR;
    code = loader->Open(kLinkName, link);
    loader->Release();
    // Success without a link is turned into a failure, because later calls go through the pointer
    // unchecked.
    if (code == ERROR_SUCCESS && !*link)
        code = ERROR_INTERNAL_ERROR;
    if (code != ERROR_SUCCESS)
        Trace(TraceLevel::Warning, L"driver link: %s not opened (%u)", kLinkName, static_cast<unsigned>(code));
    return code;
}

// The link's information text, read only within the part of the buffer the link returned.
wchar_t* ReadInformationText(IDriverLink* link)
{
    LinkBuffer reply;
    // A failure here only means there is no text: LinkHandle::Open still succeeds and
    // GetLinkInfoText then returns null.
    if (!reply.Allocate(kInformationSize) ||
        SendOnce(link, kLinkRequestInformation, nullptr, 0, reply) != ERROR_SUCCESS)
        return nullptr;
    uint32_t offset = 0;
    size_t units = 0;
    if (!InformationTextSpan(reply.Data(), reply.Returned(), &offset, &units))
        return nullptr;
    // Duplicated because the reply block is freed on return, while the text is kept for as long as
    // the handle is open.
    return DuplicateBounded(reinterpret_cast<const wchar_t*>(reply.Data() + offset), units);
}

// The link of the driver's link library and its information text, as both objects hold them.
class LinkHandle {
public:
    LinkHandle() = default;
    ~LinkHandle() { Close(); }
    LinkHandle(const LinkHandle&) = delete;
    LinkHandle& operator=(const LinkHandle&) = delete;

    DWORD Open()
    {
        // On failure nothing is undone here; whatever was obtained is recorded in the members and
        // released by Close.
        const DWORD code = OpenDriverLink(&link_, &libraryUsed_);
        if (code == ERROR_SUCCESS)
            infoText_ = ReadInformationText(link_);
        return code;
    }
    // Lets go of the link, then of the library, then of the text.
    void Close()
    {
        // The link was made by the library, so it has to be released while the library is still
        // held. Each member is reset after its release, which allows the owners' destructors to
        // call Close before this class's own destructor does so again.
        if (link_) {
            link_->Release();
            link_ = nullptr;
        }
        if (libraryUsed_) {
            LetComponentLibraryGo(kLinkLibrary);
            libraryUsed_ = false;
        }
        FreeMemory(infoText_);
        infoText_ = nullptr;
    }

    IDriverLink* Get() const { return link_; }
    IDriverLink* operator->() const { return link_; }
    const wchar_t* InfoText() const { return infoText_; }

private:
    IDriverLink* link_ = nullptr;
    wchar_t* infoText_ = nullptr;
    bool libraryUsed_ = false;
};

// One object plays both roles: the reference-counted control that clients hold, and the sink that
// the link calls back.
class LinkEngine final : public ILinkSink, public RefCounted<LinkEngine, IVldTrustControl> {
public:
    explicit LinkEngine(uint8_t protocol) : protocol_(protocol)
    {
        InitializeCriticalSection(&gate_);
        InitializeConditionVariable(&idle_);
        // Keeps the module loaded while the object lives; the destructor gives it back.
        AddModuleReference();
    }

    DWORD Open();

    // The sink table the link calls.
    ULONG STDMETHODCALLTYPE SinkAddRef() override { return 0; }
    // The link's references are not counted. The engine holds the link, so a counted reference
    // back would keep both alive for good.
    ULONG STDMETHODCALLTYPE SinkRelease() override { return 0; }
    DWORD STDMETHODCALLTYPE OnNotification(DWORD kind, const void* record, DWORD size) override;

    const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() override { return link_.InfoText(); }
    DWORD STDMETHODCALLTYPE SetNotificationSink(INotificationSink* sink, DWORD flags) override;
    DWORD STDMETHODCALLTYPE QueryProcessByName(const wchar_t* name, IValidationResultList** out) override;
    DWORD STDMETHODCALLTYPE QueryProcess(DWORD processId, IValidationResultList** out) override;
    DWORD STDMETHODCALLTYPE QueryFileDefault(const wchar_t* path, IValidationResultList** out) override
    {
        return QueryFile(path, out, 1);
    }
    DWORD STDMETHODCALLTYPE AddCertificateElement(DWORD length, const BYTE* data, DWORD privilegeMask) override;
    BOOL STDMETHODCALLTYPE GetVersionString(const wchar_t* path, DWORD kind, DWORD queryLength, const BYTE* query,
                                            IResultBlob** out, DWORD reserved) override;
    BOOL STDMETHODCALLTYPE HashFile(const wchar_t* path, DWORD hashKind, DWORD bufferSize, BYTE* buffer,
                                    DWORD flags) override;
    DWORD STDMETHODCALLTYPE QueryCertificate(DWORD encodingType, const BYTE* data, DWORD length, DWORD outputSize,
                                             BYTE* output) override;
    DWORD STDMETHODCALLTYPE QueryFile(const wchar_t* path, IValidationResultList** out, DWORD flags) override;
    DWORD STDMETHODCALLTYPE SendEmptyRequest() override
    {
        DWORD returned = 0;
        return link_->Request(kLinkRequestEmpty, nullptr, 0, nullptr, 0, &returned);
    }
    DWORD STDMETHODCALLTYPE QueryFileChains(const wchar_t* path, DWORD flags, IChainResult** out) override;
    void STDMETHODCALLTYPE FreeChainResult(IChainResult* result) override
    {
        // The cast is valid only for results that QueryFileChains handed out.
        ChainResult::Destroy(static_cast<ChainResult*>(result));
    }

private:
    // The destructor is private, so the object ends through its reference count and not by a
    // direct delete.
    friend RefCounted;
    ~LinkEngine();
    // Forgets the sink and waits until no delivery of it is running, except the caller's own.
    void ClearSink();
    DWORD SendFileQuery(uint32_t kind, const wchar_t* path, DWORD flags, LinkBuffer& output);

    LinkHandle link_;
    // No reference is taken on the sink, so the client must keep it alive until
    // SetNotificationSink has replaced or removed it.
    INotificationSink* sink_ = nullptr;
    // Read only by QueryFile, where 0 turns on the upper-casing of the returned path.
    uint8_t protocol_;
    bool sharedCacheHeld_ = false;
    CRITICAL_SECTION gate_;
    CONDITION_VARIABLE idle_;
    // Changed only with gate_ held; idle_ is signalled after each decrease.
    LONG deliveries_ = 0;
};

DWORD LinkEngine::Open()
{
    const DWORD code = link_.Open();
    // Only a missing link fails the opening. The two steps after it are traced on failure and
    // otherwise ignored.
    if (code != ERROR_SUCCESS)
        return code;
    if (!ReadDeprecatedFlags())
        Trace(TraceLevel::Warning, L"driver link: deprecated flags not read");
    // An engine holds the process-wide shared trust cache client from the opening of its link
    // until it goes; a cache that cannot be connected leaves the engine working without it.
    if (const DWORD cacheCode = AcquireSharedCache(&sharedCacheHeld_); cacheCode != ERROR_SUCCESS)
        Trace(TraceLevel::Warning, L"driver link: shared cache not connected (%u)", cacheCode);
    return ERROR_SUCCESS;
}

LinkEngine::~LinkEngine()
{
    if (link_.Get() && sink_) {
        // The link is told to stop before the wait, so that the wait is not prolonged by fresh
        // notifications.
        link_->RegisterSink(nullptr, 0);
        ClearSink();
    }
    // Closed here and not left to the member's own destructor, which would run after this body.
    // The link may call OnNotification, which enters the gate, so the gate has to outlast it.
    link_.Close();
    if (sharedCacheHeld_)
        ReleaseSharedCache();
    DeleteCriticalSection(&gate_);
    ReleaseModuleReference();
}

void LinkEngine::ClearSink()
{
    EnterCriticalSection(&gate_);
    sink_ = nullptr;
    // Deliveries this thread is inside cannot end before this call returns, so they are left out
    // of the wait. With two deliveries running and the call made from within one of them, `own` is
    // 1 and the loop ends once the count drops from 2 to 1.
    const LONG own = t_delivery.engine == this ? t_delivery.depth : 0;
    if (deliveries_ > own && g_waitHook)
        g_waitHook(g_waitHookContext);
    // The sleep releases the gate, which lets OnNotification enter it and lower the count. The
    // condition is tested again after each wake, since a wake may be spurious or come from a
    // delivery that was not the last.
    while (deliveries_ > own)
        SleepConditionVariableCS(&idle_, &gate_, INFINITE);
    LeaveCriticalSection(&gate_);
}

DWORD LinkEngine::SetNotificationSink(INotificationSink* sink, DWORD flags)
{
    // The old sink is unregistered and its deliveries drained before the new one is stored. When
    // this returns, no other thread is still inside the old sink, and the client may destroy it.
    link_->RegisterSink(nullptr, 0);
    ClearSink();
    if (!sink)
        return ERROR_SUCCESS;
    EnterCriticalSection(&gate_);
    // Stored before the registration below, so a notification that arrives at once already finds
    // its sink.
    sink_ = sink;
    LeaveCriticalSection(&gate_);
    return link_->RegisterSink(this, flags);
}

DWORD LinkEngine::OnNotification(DWORD kind, const void* record, DWORD size)
{
    if (kind != kLinkNotificationResults)
        return ERROR_CALL_NOT_IMPLEMENTED;
    // Must come before ResultsRecordUsed and the copy, which trust the sizes stated inside the
    // record.
    if (!ResultsRecordFits(record, size))
        return ERROR_INVALID_FUNCTION;

    // Reading the sink and raising the count happen under one hold of the gate. Were they
    // separate, ClearSink could see a count of 0 and return while this thread was about to call
    // the old sink.
    EnterCriticalSection(&gate_);
    INotificationSink* sink = sink_;
    // The delivery may release the last reference; the engine stays until it has ended. An engine
    // whose last release is under way (it unregisters its sink) delivers nothing more: taking a
    // reference from 0 would destroy it twice.
    if (sink && TryAddRef())
        ++deliveries_;
    else
        sink = nullptr;
    LeaveCriticalSection(&gate_);
    if (!sink)
        return ERROR_SUCCESS;

    // The list works on a copy of what the record's entries cover, so their texts can be ended
    // within their fields without writing to the link's memory.
    const uint64_t used = ResultsRecordUsed(record, size);
    // Stays in place when either the copy or the list cannot be made, so the link learns that
    // nothing was delivered.
    DWORD result = ERROR_OUTOFMEMORY;
    if (auto* copy = static_cast<uint8_t*>(AllocMemory(static_cast<size_t>(used)))) {
        std::memcpy(copy, record, static_cast<size_t>(used));
        if (ValidationResultList* list = ValidationResultList::Create(copy, used, true)) {
            const DeliveryMark outer = t_delivery;
            // A delivery nested in another of the same engine gets depth 2, so a ClearSink inside
            // it discounts both. The outer mark is put back afterwards, which also covers a
            // delivery of another engine in between.
            t_delivery = {this, outer.engine == this ? outer.depth + 1 : 1};
            result = sink->Deliver(list);
            t_delivery = outer;
            list->Release();
        }
    }

    // The count has to drop before the Release below. That Release may run the destructor, whose
    // ClearSink would otherwise wait for this very delivery, as the thread's mark has already been
    // restored.
    EnterCriticalSection(&gate_);
    --deliveries_;
    LeaveCriticalSection(&gate_);
    WakeAllConditionVariable(&idle_);
    // Gives back the reference taken by TryAddRef and may destroy the engine, so no member may be
    // touched after it; `result` is a local for that reason.
    Release();
    return result;
}

DWORD LinkEngine::QueryProcess(DWORD processId, IValidationResultList** out)
{
    if (!out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    uint8_t record[kProcessRecordSize] = {};
    PutQueryHeader(record, kProcessRecordSize, kQueryProcess, 0);
    // Stored as 64 bits at offset 32, which fills the 40-byte record to its end.
    Store64(record + 32, processId);
    LinkBuffer reply;
    const DWORD code = SendGrowing(link_.Get(), kLinkRequestQuery, record, sizeof record, kProcessFirstTry, reply);
    if (code != ERROR_SUCCESS)
        return code;
    if (!ResultsRecordFits(reply.Data(), reply.Returned()))
        return ERROR_INTERNAL_ERROR;
    const DWORD returned = reply.Returned();
    *out = ValidationResultList::Create(reply.Take(), returned, true);
    return ERROR_SUCCESS;
}

DWORD LinkEngine::QueryProcessByName(const wchar_t* name, IValidationResultList** out)
{
    if (!name || !out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    // A name longer than any executable's name matches none.
    if (BoundedLength(name, kProcessNameUnits + 1) > kProcessNameUnits)
        return ERROR_NOT_FOUND;
    const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return GetLastError();
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    DWORD processId = 0;
    bool found = false;
    // The loop advances before it tests `found`, so after a match `entry` may already describe the
    // next process. That is why the id is copied out inside the body.
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more && !found; more = Process32NextW(snapshot.Get(), &entry)) {
        // The comparison is case-sensitive and covers the whole file name, extension included.
        // When several processes share the name, the first in the snapshot is taken.
        if (wcscmp(entry.szExeFile, name) == 0) {
            processId = entry.th32ProcessID;
            found = true;
        }
    }
    if (!found)
        return ERROR_NOT_FOUND;
    return QueryProcess(processId, out);
}

DWORD LinkEngine::SendFileQuery(uint32_t kind, const wchar_t* path, DWORD flags, LinkBuffer& output)
{
    LinkBuffer record;
    size_t units = 0;
    const DWORD built = PathRecord(record, path, kFileRecordHeader, &units);
    if (built != ERROR_SUCCESS)
        return built;
    uint8_t* at = record.Data();
    const DWORD total = record.Size();
    PutQueryHeader(at, total, kind, 1);
    Store32(at + 24, flags);
    // This count includes the terminator, unlike the hash and version requests: a 10-character
    // path is stored as 11 here and as 10 there.
    Store32(at + 40, static_cast<uint32_t>(units));
    // Chain replies vary in length, so they go through the growing request. A file reply has a
    // fixed size and gets a single attempt.
    if (kind == kQueryFileChains)
        return SendGrowing(link_.Get(), kLinkRequestQuery, at, total, kChainsFirstTry, output);
    if (!output.Allocate(kFileReplySize))
        return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD code = SendOnce(link_.Get(), kLinkRequestQuery, at, total, output);
    if (code != ERROR_SUCCESS)
        output.Free();
    return code;
}

DWORD LinkEngine::QueryFile(const wchar_t* path, IValidationResultList** out, DWORD flags)
{
    if (!path || !out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    LinkBuffer reply;
    const DWORD code = SendFileQuery(kQueryFile, path, flags, reply);
    if (code != ERROR_SUCCESS)
        return code;
    const DWORD returned = reply.Returned();
    // Checked before the block is handed to the list, so a malformed reply is still freed by the
    // buffer.
    if (!ResultsRecordFits(reply.Data(), returned))
        return ERROR_INTERNAL_ERROR;
    ValidationResultList* list = ValidationResultList::Create(reply.Take(), returned, true);
    if (list && protocol_ == 0 && list->GetCount() != 0) {
        // The older protocol's callers compare paths in upper case.
        NtdllApi& ntdll = DriverLinkNtdll();
        // The routine is loaded on first need. If it cannot be loaded, the query still succeeds
        // and the path keeps its case.
        if (ntdll.RtlUpcaseUnicodeString || ntdll.Load()) {
            auto* text = reinterpret_cast<wchar_t*>(list->Record() + sizeof(ValidationResultsHeader));
            UNICODE_STRING unicode;
            // Capped at one unit below the field, so the terminator is left alone even when the
            // path fills the field. Only the text directly behind the header, in the first entry,
            // is changed.
            unicode.Length = static_cast<USHORT>(BoundedLength(text, kTextUnits - 1) * sizeof(wchar_t));
            unicode.MaximumLength = static_cast<USHORT>(kTextUnits * sizeof(wchar_t));
            unicode.Buffer = text;
            // Source and destination are the same string, and FALSE tells the routine to write
            // there and not allocate a new buffer.
            ntdll.RtlUpcaseUnicodeString(&unicode, &unicode, FALSE);
        }
    }
    *out = list;
    return ERROR_SUCCESS;
}

DWORD LinkEngine::QueryFileChains(const wchar_t* path, DWORD flags, IChainResult** out)
{
    if (!out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (!path)
        return ERROR_INVALID_PARAMETER;
    LinkBuffer reply;
    const DWORD code = SendFileQuery(kQueryFileChains, path, flags, reply);
    if (code != ERROR_SUCCESS)
        return code;
    const DWORD returned = reply.Returned();
    // A reply too short to hold chain data counts as "no chains": success, with *out left null.
    if (returned < kChainsMinimum)
        return ERROR_SUCCESS;
    // The chain data follows the entries; both must lie inside the reply.
    uint64_t offset = 0;
    if (!ChainDataOffset(reply.Data(), returned, &offset))
        return ERROR_INTERNAL_ERROR;
    ChainResult* result = nullptr;
    if (!ChainResult::Create(reply.Data() + offset, static_cast<size_t>(returned - offset), &result))
        return ERROR_INTERNAL_ERROR;
    *out = result;
    return ERROR_SUCCESS;
}

DWORD LinkEngine::AddCertificateElement(DWORD length, const BYTE* data, DWORD privilegeMask)
{
    // This bound protects the fixed record: 2049 bytes would need 48 + 2049 = 2097 of its 2096
    // bytes.
    if (length > kCertificateDataMax || (length != 0 && !data))
        return ERROR_INVALID_PARAMETER;
    uint8_t record[kCertificateRecordSize] = {};
    PutCertificateRecord(record, kQueryAddCertificate, privilegeMask, length, data);
    DWORD returned = 0;
    return link_->Request(kLinkRequestAddCertificate, record, sizeof record, nullptr, 0, &returned);
}

DWORD LinkEngine::QueryCertificate(DWORD encodingType, const BYTE* data, DWORD length, DWORD outputSize,
                                   BYTE* output)
{
    // The output size selects the record format, so only the two exact sizes are accepted, not
    // merely a large enough buffer.
    if ((outputSize != kFileReplySize && outputSize != kShortReplySize) || length > kCertificateDataMax ||
        !output || (length != 0 && !data))
        return ERROR_INVALID_PARAMETER;
    uint8_t record[kCertificateRecordSize] = {};
    PutCertificateRecord(record, kQueryCertificate, encodingType, length, data);
    // Replaces the version that PutQueryHeader wrote at offset 0, so it has to come after the
    // record is built.
    Store32(record, outputSize == kFileReplySize ? kDriverRecordFull : kDriverRecordShort);
    DWORD returned = 0;
    // The reply goes straight into the caller's buffer and its length is not reported. A caller
    // that must tell a short reply from a full one has to zero the buffer beforehand.
    return link_->Request(kLinkRequestCertificateQuery, record, sizeof record, output, outputSize, &returned);
}

BOOL LinkEngine::HashFile(const wchar_t* path, DWORD hashKind, DWORD bufferSize, BYTE* buffer, DWORD flags)
{
    const NtPathText ntPath(path);
    LinkBuffer record;
    size_t units = 0;
    if (PathRecord(record, ntPath.Text(), kHashRecordHeader, &units) != ERROR_SUCCESS)
        return FALSE;
    uint8_t* at = record.Data();
    const DWORD total = record.Size();
    // Here the size comes first and the version second, the reverse of PutQueryHeader's order, so
    // that helper cannot be used for this record.
    Store32(at, total);
    Store32(at + 4, kRecordVersion);
    Store32(at + 8, hashKind);
    // Kind 1 sends the flags alone; another kind is merged into them, so kind 4 with flags 0x10
    // gives 0x14.
    Store32(at + 12, hashKind == 1 ? flags : (hashKind | flags));
    Store32(at + 16, static_cast<uint32_t>(units - 1));
    Store32(at + 20, kHashRecordHeader);
    LinkBuffer reply;
    if (SendGrowing(link_.Get(), kLinkRequestHash, at, total, kHashFirstTry, reply) != ERROR_SUCCESS)
        return FALSE;
    // The hash must lie inside what the link returned.
    uint32_t offset = 0;
    uint32_t length = 0;
    // A buffer smaller than the hash fails before anything is written, so the caller does not
    // receive a truncated digest.
    if (!HashReplySpan(reply.Data(), reply.Returned(), &offset, &length) || bufferSize < length ||
        (length != 0 && !buffer))
        return FALSE;
    std::memcpy(buffer, reply.Data() + offset, length);
    return TRUE;
}

BOOL LinkEngine::GetVersionString(const wchar_t* path, DWORD kind, DWORD queryLength, const BYTE* query,
                                  IResultBlob** out, DWORD)
{
    if (out)
        *out = nullptr;
    if (queryLength != 0 && !query)
        return FALSE;
    const NtPathText ntPath(path);
    LinkBuffer record;
    size_t units = 0;
    // Widening before the addition keeps a huge query length from wrapping in 32 bits where size_t
    // is wider; RecordPathUnits can then refuse the oversized header.
    if (PathRecord(record, ntPath.Text(), kVersionRecordHeader + size_t{queryLength}, &units) != ERROR_SUCCESS)
        return FALSE;
    uint8_t* at = record.Data();
    const DWORD total = record.Size();
    Store32(at, total);
    Store32(at + 4, kRecordVersion);
    Store32(at + 12, kind);
    Store32(at + 16, queryLength);
    Store32(at + 20, kVersionRecordHeader);
    Store32(at + 24, static_cast<uint32_t>(units - 1));
    // The path follows the query bytes. With an 8-byte query it starts at 32 + 8 = 40, and a
    // 10-character path makes the whole record 40 + 22 = 62 bytes.
    Store32(at + 28, kVersionRecordHeader + queryLength);
    if (queryLength)
        std::memcpy(at + kVersionRecordHeader, query, queryLength);
    LinkBuffer reply;
    if (SendGrowing(link_.Get(), kLinkRequestVersion, at, total, kVersionFirstTry, reply) != ERROR_SUCCESS)
        return FALSE;
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!VersionReplySpan(reply.Data(), reply.Returned(), &offset, &length))
        return FALSE;
    auto* payload = static_cast<uint8_t*>(AllocMemory(length));
    if (!payload)
        return FALSE;
    std::memcpy(payload, reply.Data() + offset, length);
    // The blob takes over the payload, which is freed here only when no blob could be made.
    auto* blob = new (std::nothrow) ResultBlob(payload, length);
    if (!blob)
        FreeMemory(payload);
    // A caller that passes no `out` learns only that a version string exists; the blob is then
    // released at once.
    if (out)
        *out = blob;
    else if (blob)
        blob->Release();
    return TRUE;
}

// The information-only object: the link and its text.
class LinkQuery final : public RefCounted<LinkQuery, IVldTrustQuery> {
public:
    LinkQuery() { AddModuleReference(); }
    DWORD Open() { return link_.Open(); }
    const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() override { return link_.InfoText(); }

private:
    friend RefCounted;
    ~LinkQuery()
    {
        // Done in the body because the member would otherwise be closed only after the module
        // reference had been given up.
        link_.Close();
        ReleaseModuleReference();
    }

    LinkHandle link_;
};

IVldTrustControl* CreateEngine(DWORD* code, uint8_t protocol)
{
    // Set in advance for the early return, where no object exists to report a code of its own.
    if (code)
        *code = ERROR_OUTOFMEMORY;
    auto* engine = new (std::nothrow) LinkEngine(protocol);
    if (!engine)
        return nullptr;
    return FinishFactory<IVldTrustControl>(engine, engine->Open(), code);
}

}  // namespace

uint64_t LinkRequestTag()
{
    // The process id fills the upper half and the thread id the lower: process 0x1A4 with thread
    // 0x2C gives 0x000001A40000002C.
    return (uint64_t{GetCurrentProcessId()} << 32) | GetCurrentThreadId();
}

// The hook must not wait for a delivery to finish: it runs with the gate held, and a delivery
// needs the gate to lower the count.
void SetDeliveryWaitHook(DeliveryWaitHook hook, void* context)
{
    g_waitHook = hook;
    g_waitHookContext = context;
}

IVldTrustQuery* CreateVldTrustQuery(DWORD* code)
{
    if (code)
        *code = ERROR_OUTOFMEMORY;
    auto* query = new (std::nothrow) LinkQuery;
    if (!query)
        return nullptr;
    return FinishFactory<IVldTrustQuery>(query, query->Open(), code);
}

IVldTrustControl* CreateVldTrustControl(DWORD* code)
{
    // Protocol 0 makes QueryFile return its path in upper case; the second factory's protocol 1
    // leaves the path as the driver gave it.
    return CreateEngine(code, 0);
}

IVldTrustControl* CreateVldTrustControl2(DWORD* code)
{
    return CreateEngine(code, 1);
}

}  // namespace validation
