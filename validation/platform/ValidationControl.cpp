/*
 * Wraps the driver-link engine in a reference-counted control that answers queries about files,
 * processes and certificates. A factory creates the control and Init attaches an engine; without
 * one the queries end in an error. Engine answers arrive as result lists, which are either wrapped
 * in result objects or reduced to two words, status flags and privilege mask. Notifications take
 * the opposite path, from the engine through a CallbackAdapter to the client's callback.
 */
#include "validation/platform/ValidationControl.h"

#include <atomic>
#include <new>

#include "validation/core/ValidationRecords.h"
#include "validation/platform/LinkEngine.h"
#include "validation/platform/ModuleReference.h"
#include "validation/platform/RefCounted.h"

namespace validation {
namespace {

constexpr DWORD kReadFromResult = 0x1;
constexpr DWORD kDetachedVerdict = 0x200;
constexpr DWORD kCertificateReplySize = 6272;
constexpr DWORD kHostPathUnits = 1024;

// Every result this library hands out is a file result or a verdict, which share their leading
// fields.
void ReadWords(IFileResult* result, DWORD* words)
{
    // The cast is unchecked, so only results derived from FileResultFields may be passed in.
    const auto* fields = static_cast<FileResultFields*>(result);
    words[0] = fields->statusFlags;
    words[1] = fields->privilegeMask;
}

// Passes the engine's notifications to the client's callback as result sets.
class CallbackAdapter final : public INotificationSink, public EngineHolder {
public:
    // The engine pointer is stored without a reference, so the engine must outlive the adapter;
    // ValidationControl's destructor sees to that. The EngineHolder base is never given an engine
    // here and contributes only its module reference.
    explicit CallbackAdapter(IVldTrustControl* served) : served_(served) {}

    // The bare pointer is kept, so a client must live until it has been replaced and any delivery
    // that already loaded it has ended.
    void SetClient(IValidationCallback* client) { client_.store(client); }

    DWORD STDMETHODCALLTYPE Deliver(IValidationResultList* list) override
    {
        if (!list)
            return ERROR_OBJECT_NOT_FOUND;
        // One load serves both the null test and the call, so a concurrent SetClient cannot put a
        // null between them. With no client the notification is dropped and reported as success.
        IValidationCallback* client = client_.load();
        if (!client)
            return ERROR_SUCCESS;
        IResultSet* results = CreateResultSet(served_, list);
        if (!results)
            return ERROR_OUTOFMEMORY;
        // The extra reference keeps the list alive for the whole callback. The result set loses
        // its creating reference afterwards, so a client that wants to keep it must take its own.
        list->AddRef();
        client->OnResults(results);
        list->Release();
        results->Release();
        return ERROR_SUCCESS;
    }

private:
    std::atomic<IValidationCallback*> client_{nullptr};
    IVldTrustControl* served_;
};

class ValidationControl final : public EngineHolder, public RefCounted<ValidationControl, IZkrValidationControl> {
public:
    ValidationControl()
    {
        HMODULE program = GetModuleHandleW(nullptr);
        const DWORD length = program ? GetModuleFileNameW(program, hostImage_, kHostPathUnits + 1) : 0;
        // A path that does not fit makes GetModuleFileNameW return the full buffer size, 1025,
        // which is cut back to index 1024, the last element. A failed call returns 0 and leaves an
        // empty string.
        hostImage_[length <= kHostPathUnits ? length : kHostPathUnits] = L'\0';
    }

    const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() override { return EngineLinkInfoText(); }
    DWORD STDMETHODCALLTYPE SetCallback(IValidationCallback* callback, DWORD notificationFlags) override;
    DWORD STDMETHODCALLTYPE QueryProcess(DWORD processId, DWORD* words) override;
    DWORD STDMETHODCALLTYPE QueryFile(const wchar_t* path, DWORD flags, DWORD* words) override;
    DWORD STDMETHODCALLTYPE QueryCertificate(DWORD encodingType, const BYTE* data, DWORD length,
                                             DWORD* words) override;
    DWORD STDMETHODCALLTYPE QueryProcessModules(DWORD processId, DWORD reserved, IResultSet** out) override;
    DWORD STDMETHODCALLTYPE QueryFileResult(const wchar_t* path, DWORD flags, IFileResult** out) override;
    // Flags reach the engine as given; the default that QueryFileResult substitutes for zero does
    // not apply here.
    DWORD STDMETHODCALLTYPE QueryFileChains(const wchar_t* path, DWORD flags, IChainResult** out) override
    {
        if (!path)
            return ERROR_INVALID_PARAMETER;
        if (!engine_)
            return ERROR_INVALID_DATA;
        return engine_->QueryFileChains(path, flags, out);
    }

private:
    friend RefCounted;
    // The engine's entry list for the process; a code without a list on failure.
    DWORD QueryProcessList(DWORD processId, IValidationResultList** out);

    // The EngineHolder base releases the engine only after this body has run, so the engine can
    // still be told to stop and the adapter's pointer to it stays valid until the adapter is
    // deleted.
    ~ValidationControl() override
    {
        // The engine stops delivering, and waits for a delivery in progress, before the adapter goes.
        if (adapter_) {
            if (engine_)
                engine_->SetNotificationSink(nullptr, 0);
            delete adapter_;
        }
    }

    CallbackAdapter* adapter_ = nullptr;
    wchar_t hostImage_[kHostPathUnits + 1] = {};
};

DWORD ValidationControl::SetCallback(IValidationCallback* callback, DWORD notificationFlags)
{
    if (!engine_)
        return ERROR_INVALID_DATA;
    // The adapter is created once and reused for later callbacks. A null callback keeps it and
    // only clears its client.
    if (callback && !adapter_)
        adapter_ = new (std::nothrow) CallbackAdapter(engine_);
    // The client is set before the engine receives the sink, so the first notification already
    // finds it. When the callback is being removed, deliveries that start after this point find no
    // client.
    if (adapter_)
        adapter_->SetClient(callback);
    return engine_->SetNotificationSink(callback ? adapter_ : nullptr, notificationFlags);
}

DWORD ValidationControl::QueryFile(const wchar_t* path, DWORD flags, DWORD* words)
{
    if (!words)
        return ERROR_INVALID_PARAMETER;
    if (!engine_)
        return ERROR_INVALID_DATA;
    // Clearing the words first means that a query that fails from here on leaves zeros and not the
    // caller's old values.
    words[0] = words[1] = 0;
    // Without bit 0x1 the caller gets a detached verdict. Flags of 0 become 0x200, so the zero
    // default in QueryFileResult is not reached from here, while 0x1 passes unchanged.
    if ((flags & kReadFromResult) == 0)
        flags |= kDetachedVerdict;
    IFileResult* result = nullptr;
    const DWORD code = QueryFileResult(path, flags, &result);
    // Only a success hands out a result.
    if (result) {
        ReadWords(result, words);
        result->Release();
    }
    return code;
}

// A null out is allowed: the query runs in full, the result is released, and the caller gets only
// the code.
DWORD ValidationControl::QueryFileResult(const wchar_t* path, DWORD flags, IFileResult** out)
{
    if (out)
        *out = nullptr;
    if (!path)
        return ERROR_INVALID_PARAMETER;
    if (!engine_)
        return ERROR_INVALID_DATA;
    if (flags == 0)
        flags = kReadFromResult;
    IValidationResultList* list = nullptr;
    DWORD code = engine_->QueryFile(path, &list, flags);
    if (code != ERROR_SUCCESS)
        return code;
    if (!list)
        return ERROR_OUTOFMEMORY;
    FileResultFields* result = nullptr;
    // One path must yield exactly one entry; an empty list or one with several entries is an
    // internal error.
    if (list->GetCount() != 1)
        code = ERROR_INTERNAL_ERROR;
    else
        code = CreateFileResult(engine_, list, 0, &result);
    // The file result serves as the source of the verdict and is released whether or not the
    // verdict could be made, so the error return below has nothing left to free. Flags of 0x201
    // also end in a verdict, since only bit 0x200 is tested.
    if (code == ERROR_SUCCESS && (flags & kDetachedVerdict)) {
        FileResultFields* verdict = nullptr;
        code = CreateFileVerdict(result->path, result->statusFlags, result->privilegeMask, result->GetTrustResult(),
                                 &verdict);
        result->Release();
        result = verdict;
    }
    list->Release();
    if (code != ERROR_SUCCESS)
        return code;
    if (out)
        *out = result;
    else
        result->Release();
    return ERROR_SUCCESS;
}

// The caller must pass a valid out and owns the list it receives. Success without a list is turned
// into ERROR_OUTOFMEMORY, which is why callers need to test only the list and can return the code
// as it is.
DWORD ValidationControl::QueryProcessList(DWORD processId, IValidationResultList** out)
{
    *out = nullptr;
    if (!engine_)
        return ERROR_INVALID_DATA;
    IValidationResultList* list = nullptr;
    const DWORD code = engine_->QueryProcess(processId, &list);
    if (code != ERROR_SUCCESS)
        return code;
    if (!list)
        return ERROR_OUTOFMEMORY;
    *out = list;
    return ERROR_SUCCESS;
}

DWORD ValidationControl::QueryProcessModules(DWORD processId, DWORD, IResultSet** out)
{
    // These arguments are refused before out is written, so the caller's pointer keeps its old
    // value.
    if (processId == 0 || !out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    IValidationResultList* list = nullptr;
    const DWORD code = QueryProcessList(processId, &list);
    if (!list)
        return code;
    *out = CreateResultSet(engine_, list);
    list->Release();
    return *out ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

DWORD ValidationControl::QueryProcess(DWORD processId, DWORD* words)
{
    if (processId == 0 || !words)
        return ERROR_INVALID_PARAMETER;
    if (!engine_)
        return ERROR_INVALID_DATA;
    words[0] = words[1] = 0;
    IValidationResultList* list = nullptr;
    DWORD code = QueryProcessList(processId, &list);
    if (!list)
        return code;
    // The first entry as the driver sent it: the ZOV lending belongs to the result set's
    // readers, and would make a module the driver refused come back verified.
    DWORD index = 0;
    DWORD statusFlags = 0;
    DWORD privilegeMask = 0;
    // Null is passed for the fields not wanted here. An empty list makes Next fail, and the words
    // then stay zero beside ERROR_INTERNAL_ERROR.
    if (list->Next(&index, nullptr, nullptr, &statusFlags, &privilegeMask, nullptr, nullptr, nullptr)) {
        words[0] = statusFlags;
        words[1] = privilegeMask;
    } else {
        code = ERROR_INTERNAL_ERROR;
    }
    list->Release();
    return code;
}

DWORD ValidationControl::QueryCertificate(DWORD encodingType, const BYTE* data, DWORD length, DWORD* words)
{
    if (!engine_)
        return ERROR_INVALID_DATA;
    if (!words)
        return ERROR_INVALID_PARAMETER;
    words[0] = words[1] = 0;
    // The parentheses zero the whole buffer, so the header holds no leftover heap contents. The
    // same constant sizes the allocation and tells the engine how much it may write, and the two
    // must stay equal.
    auto* record = new (std::nothrow) BYTE[kCertificateReplySize]();
    if (!record)
        return ERROR_OUTOFMEMORY;
    const DWORD code = engine_->QueryCertificate(encodingType, data, length, kCertificateReplySize, record);
    if (code == ERROR_SUCCESS) {
        const auto* header = reinterpret_cast<const ValidationResultsHeader*>(record);
        words[0] = header->statusFlags;
        words[1] = header->privilegeMask;
    }
    delete[] record;
    return code;
}

template <DWORD Protocol>
IZkrValidationControl* CreateControl(DWORD* code)
{
    // The code is set before the allocation, so a failed new needs no reporting of its own.
    if (code)
        *code = ERROR_OUTOFMEMORY;
    auto* control = new (std::nothrow) ValidationControl;
    if (!control)
        return nullptr;
    return FinishFactory<IZkrValidationControl>(control, control->Init(Protocol), code);
}

}  // namespace

// Each holder, adapters included, counts as one module reference from construction to destruction.
EngineHolder::EngineHolder()
{
    AddModuleReference();
}

EngineHolder::~EngineHolder()
{
    if (engine_)
        engine_->Release();
    // The module reference goes last, after the engine has been released.
    ReleaseModuleReference();
}

const wchar_t* EngineHolder::EngineLinkInfoText()
{
    // The text is null until Init has attached an engine.
    return engine_ ? engine_->GetLinkInfoText() : nullptr;
}

DWORD EngineHolder::Init(DWORD protocolFlag)
{
    // A repeated call succeeds without any change, even with another protocol flag; the first
    // engine and its protocol stay.
    if (engine_)
        return ERROR_SUCCESS;
    protocol_ = protocolFlag;
    DWORD code = ERROR_OUTOFMEMORY;
    // Only the low byte selects the factory: 0 takes the first kind of engine and 1 the second,
    // while 0x100 would again take the first.
    IVldTrustControl* engine =
        (protocolFlag & 0xFF) != 0 ? CreateVldTrustControl2(&code) : CreateVldTrustControl(&code);
    if (code == ERROR_SUCCESS && engine) {
        // The factory's reference passes to this holder without an AddRef, and the destructor
        // gives it back.
        engine_ = engine;
        return ERROR_SUCCESS;
    }
    // An engine that arrives together with a failure code is still owned here and has to be
    // released.
    if (engine)
        engine->Release();
    // Whatever the engine's own reason, the caller learns only that it could not be had.
    return ERROR_GEN_FAILURE;
}

IZkrValidationControl* CreateZkrValidationControl(DWORD* code)
{
    return CreateControl<0>(code);
}

// Protocol 1 has a nonzero low byte, so Init asks CreateVldTrustControl2 for the engine.
IZkrValidationControl* CreateZkrValidationControl2(DWORD* code)
{
    return CreateControl<1>(code);
}

}  // namespace validation
