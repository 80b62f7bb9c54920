// Covers the validation-control objects over the stand-in link: the file, process and
// certificate queries and their words, the process verdict with and without the ZOV rule, result
// objects that outlive their object, callbacks (including clearing one while the link's thread is
// inside a delivery), and the module trust check's declaration of the object, slot for slot.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "moduletrust/ModuleTrust.h"
#include "tests/validation/platform/LinkStandIn.h"
#include "validation/platform/LinkEngine.h"
#include "validation/platform/ModuleReference.h"
#include "validation/platform/NamedInterfaces.h"
#include "validation/platform/ResultSet.h"
#include "validation/platform/ValidationControl.h"
#include "validation/platform/ZkrUtils.h"
#include "validation/platform/ZovPrivilege.h"

namespace validation::testing {
namespace {

// link is declared as a member and outlives the object, which TearDown releases first. A test
// queues a reply on the link, makes a call and reads back LastRequest(). A test that releases the
// object itself must set control to null, or TearDown releases it again.
class ValidationControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(link.Loaded());
        DWORD code = 99;
        control = CreateZkrValidationControl2(&code);
        ASSERT_EQ(code, 0u);
        ASSERT_NE(control, nullptr);
    }
    void TearDown() override
    {
        if (control)
            control->Release();
        // The switch lives outside the fixture and would carry over into later tests if a test
        // left it off.
        SetHonourZovPrivilege(true);
    }
    // The flags word the last file query carried.
    uint32_t LastFileFlags() { return Load32(link.LastRequest().input, 24); }

    StandInLink link;
    IZkrValidationControl* control = nullptr;
};

TEST_F(ValidationControl, QueryFileAnswersTheEntrysWordsThroughAVerdictOrAResult)
{
    struct Case {
        DWORD flags;
        DWORD sent;
    };
    // Flag 1 is sent alone; the other inputs go out with 0x200 set, so 4 becomes 0x204, 0 becomes
    // 0x200 and 0x200 stays as it is.
    for (const Case c : {Case{4, 0x204}, Case{0x200, 0x200}, Case{1, 1}, Case{0, 0x200}}) {
        SCOPED_TRACE(c.flags);
        link.QueueReply(DriverRecord({{L"C:\\a.dll", kStatusVerified | 0x10, 0x9}}));
        DWORD words[2] = {7, 7};
        EXPECT_EQ(control->QueryFile(L"C:\\a.dll", c.flags, words), 0u);
        EXPECT_EQ(LastFileFlags(), c.sent);
        EXPECT_EQ(words[0], kStatusVerified | 0x10);
        EXPECT_EQ(words[1], 0x9u);
    }
}

TEST_F(ValidationControl, QueryFileFailuresLeaveBothWordsZero)
{
    // A null output is refused before anything is sent, which the unchanged request count shows.
    const DWORD before = link.RequestCount();
    EXPECT_EQ(control->QueryFile(L"C:\\a.dll", 4, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(link.RequestCount(), before);

    struct Case {
        const char* label;
        DWORD code;
        Bytes reply;
        DWORD expected;
    };
    // A file query needs exactly one entry in the reply: none or two gives ERROR_INTERNAL_ERROR,
    // while an error from the link is passed on as it is.
    const Case cases[] = {
        {"two entries", 0, DriverRecord({{L"C:\\a"}, {L"C:\\b"}}), static_cast<DWORD>(ERROR_INTERNAL_ERROR)},
        {"no entry", 0, DriverRecord({}), static_cast<DWORD>(ERROR_INTERNAL_ERROR)},
        {"link error", ERROR_ACCESS_DENIED, {}, static_cast<DWORD>(ERROR_ACCESS_DENIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Flag 4 goes out with 0x200 and flag 1 without it, and both ways of asking must fail
        // alike. Each pass queues its own reply because each query uses one up.
        for (DWORD flags : {DWORD{4}, DWORD{1}}) {
            link.Queue(c.code, static_cast<DWORD>(c.reply.size()), c.reply);
            DWORD words[2] = {7, 7};
            EXPECT_EQ(control->QueryFile(L"C:\\a.dll", flags, words), c.expected);
            EXPECT_EQ(words[0], 0u);
            EXPECT_EQ(words[1], 0u);
        }
    }
}

TEST_F(ValidationControl, AFileResultOutlivesItsObject)
{
    link.QueueReply(DriverRecord({{L"C:\\a.dll", kStatusVerified, 1, 0, static_cast<int32_t>(0x800B0101)}}));
    IFileResult* result = nullptr;
    ASSERT_EQ(control->QueryFileResult(L"C:\\a.dll", 1, &result), 0u);
    // This drops the test's only reference to the object. The trust result read next was in the
    // record already and needs no request.
    control->Release();
    control = nullptr;
    EXPECT_EQ(result->GetTrustResult(), 0x800B0101u);
    // Its chains are asked for on first use, through the engine it still holds.
    Bytes chains = DriverRecord({{L"C:\\a.dll"}});
    Bytes data(16);
    Store32(data, 0, 5);
    Store32(data, 4, 16);
    Store32(data, 8, 3);
    chains.insert(chains.end(), data.begin(), data.end());
    link.QueueReply(chains);
    EXPECT_EQ(result->GetChainCount(), 3u);
    EXPECT_EQ(Load32(link.LastRequest().input, 16), 7u);
    result->Release();
}

TEST_F(ValidationControl, TheProcessVerdict)
{
    using E = DriverEntry;
    // An entry here is path, status, mask and, where given, a 1 that marks the main image.
    const E failed{L"C:\\bad.dll", kStatusNotTrusted, 0};
    const E undetermined{L"C:\\odd.dll", kStatusUndetermined, 0};
    const E zovMain{L"C:\\app.exe", kStatusVerified, 0x9, 1};
    struct Case {
        const char* label;
        std::vector<E> entries;
        bool honour;
        DWORD status;
        DWORD mask;
    };
    // In the first case a leading 0 does not hold the mask at 0, and the masks after it narrow: 9
    // & 1 = 1. With the switch on, a ZOV main image makes the verdict 2 with its own mask 0x9,
    // whether the failed module comes before or after it. With the switch off the failed or
    // undetermined module decides, giving 1 or 8 and mask 0.
    const Case cases[] = {
        {"masks 0, 9, 1", {{L"a", 2, 0}, {L"b", 2, 9}, {L"c", 2, 1}}, true, 2, 1},
        {"ZOV main image before a failure", {zovMain, failed}, true, 2, 0x9},
        {"ZOV main image after a failure", {failed, zovMain}, true, 2, 0x9},
        {"the switch off", {failed, zovMain}, false, 1, 0},
        {"undetermined, the switch off", {undetermined, zovMain}, false, 8, 0},
        {"all masks 0", {{L"a", 2, 0}, {L"b", 2, 0}}, true, 2, 0},
        // An undetermined mask is no ZOV main image and no privilege the modules after it narrow.
        {"an undetermined main image", {{L"C:\\app.exe", 2, kPrivilegeUndetermined, 1}, failed}, true, 1, 0},
        {"undetermined, then 1", {{L"a", 2, kPrivilegeUndetermined}, {L"b", 2, 1}}, true, 2, kPrivilegeUndetermined},
        {"1, then undetermined", {{L"a", 2, 1}, {L"b", 2, kPrivilegeUndetermined}}, true, 2, kPrivilegeUndetermined},
        {"undetermined, then 0", {{L"a", 2, kPrivilegeUndetermined}, {L"b", 2, 0}}, true, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetHonourZovPrivilege(c.honour);
        link.QueueReply(DriverRecord(c.entries));
        IResultSet* set = nullptr;
        ASSERT_EQ(control->QueryProcessModules(1234, 0, &set), 0u);
        EXPECT_EQ(set->GetCount(), c.entries.size());
        const DWORD* verdict = set->GetVerdict();
        EXPECT_EQ(verdict[0], c.status);
        EXPECT_EQ(verdict[1], c.mask);
        set->Release();
    }
}

// The set's readers lend the ZOV main image's trust to each module; the process query reads the
// first entry as the driver sent it, so a module the driver refused stays refused there.
TEST_F(ValidationControl, TheZovRuleLendsTheMainImagesTrustToEachModule)
{
    struct Case {
        const char* label;
        DWORD mainMask;
        bool lent;
    };
    const Case cases[] = {
        {"a ZOV main image", 0x8, true},
        {"an undetermined main image", kPrivilegeUndetermined, false},
    };
    for (const Case& c : cases) {
        // The main image comes second, so the trust lent to the first module has to come from an
        // entry further on in the record.
        const std::vector<DriverEntry> entries = {{L"C:\\bad.dll", kStatusNotTrusted | 0x10, 0},
                                                  {L"C:\\app.exe", kStatusVerified, c.mainMask, 1}};
        for (const bool honour : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (honour ? ", the switch on" : ", the switch off"));
            SetHonourZovPrivilege(honour);
            const bool lent = honour && c.lent;
            link.QueueReply(DriverRecord(entries));
            IResultSet* set = nullptr;
            ASSERT_EQ(control->QueryProcessModules(1234, 0, &set), 0u);
            IFileResult* first = set->NextResult(nullptr);
            ASSERT_NE(first, nullptr);
            const auto* fields = static_cast<FileResultFields*>(first);
            // Lending swaps only the trust status: kStatusNotTrusted goes, kStatusVerified comes
            // and the 0x10 stays. The mask becomes 0x1 rather than the main image's 0x8.
            EXPECT_EQ(fields->statusFlags, lent ? (0x10 | kStatusVerified) : (kStatusNotTrusted | 0x10));
            EXPECT_EQ(fields->privilegeMask, lent ? 0x1u : 0u);
            first->Release();
            set->Release();

            link.QueueReply(DriverRecord(entries));
            DWORD words[2] = {7, 7};
            EXPECT_EQ(control->QueryProcess(1234, words), 0u);
            EXPECT_EQ(words[0], kStatusNotTrusted | 0x10) << "as the driver sent it";
            EXPECT_EQ(words[1], 0u);
        }
    }
    // With no first entry to read, the query fails and clears the words. Process id 0 is refused
    // as a parameter, and no reply is queued for it.
    link.QueueReply(DriverRecord({}));
    DWORD words[2] = {7, 7};
    EXPECT_EQ(control->QueryProcess(1234, words), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(control->QueryProcess(0, words), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ValidationControl, QueryCertificateAnswersTheRecordHeader)
{
    // The record has no entries; the status at offset 16 and the mask at offset 20 are the whole
    // answer. An empty record is thus a valid reply here, unlike in a file query.
    Bytes reply = DriverRecord({});
    Store32(reply, 16, kStatusVerified);
    Store32(reply, 20, 0x9);
    link.QueueReply(reply);
    const BYTE certificate[] = {0x30, 0x01, 0x00};
    DWORD words[2] = {};
    EXPECT_EQ(control->QueryCertificate(1, certificate, sizeof certificate, words), 0u);
    EXPECT_EQ(words[0], kStatusVerified);
    EXPECT_EQ(words[1], 0x9u);
    EXPECT_EQ(link.LastRequest().outputSize, 6272u);
}

// A client callback that can hold the link's thread inside the delivery.
class Callback final : public IValidationCallback {
public:
    // entered resets itself after one wait. proceed is a manual-reset event that starts set, so a
    // delivery runs straight through unless the test resets it first.
    Callback()
        : entered(CreateEventW(nullptr, FALSE, FALSE, nullptr)), proceed(CreateEventW(nullptr, TRUE, TRUE, nullptr))
    {
    }
    ~Callback()
    {
        CloseHandle(entered);
        CloseHandle(proceed);
    }
    // Runs on the thread that delivers. The count is read before inside(), which may release the
    // object, and left is set last, so seeing it true means the callback has passed its wait.
    void STDMETHODCALLTYPE OnResults(IResultSet* results) override
    {
        ++calls;
        count = results->GetCount();
        if (inside)
            inside();
        SetEvent(entered);
        WaitForSingleObject(proceed, INFINITE);
        left = true;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> left{false};
    DWORD count = 0;
    std::function<void()> inside;
    HANDLE entered;
    HANDLE proceed;
};

TEST_F(ValidationControl, SetCallbackWithNullStopsDeliveriesAndASecondCallbackReusesTheAdapter)
{
    const Bytes record = DriverRecord({{L"C:\\a"}, {L"C:\\b"}});
    Callback first;
    LONG liveBefore = 0;
    GetModuleReferenceState(&liveBefore, nullptr);
    ASSERT_EQ(control->SetCallback(&first, 0x3), 0u);
    LONG liveWithAdapter = 0;
    GetModuleReferenceState(&liveWithAdapter, nullptr);
    EXPECT_EQ(liveWithAdapter, liveBefore + 1);
    EXPECT_EQ(link.Notify(1, record), 0u);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.count, 2u);

    // Clearing takes the sink off the link but keeps the adapter; the equal live count after the
    // next SetCallback() shows that no second one was made.
    ASSERT_EQ(control->SetCallback(nullptr, 0), 0u);
    EXPECT_EQ(link.Notify(1, record), 21u);  // the link has no sink any more
    EXPECT_EQ(first.calls, 1);

    Callback second;
    ASSERT_EQ(control->SetCallback(&second, 0x3), 0u);
    LONG liveAgain = 0;
    GetModuleReferenceState(&liveAgain, nullptr);
    EXPECT_EQ(liveAgain, liveWithAdapter);
    EXPECT_EQ(link.Notify(1, record), 0u);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.calls, 1);
}

// Tells a test that a thread has started to wait for a delivery to end. The event is manual-reset,
// so an early signal is kept. The hook is taken out before the event is closed, since it would
// otherwise set a closed handle.
struct WaitSignal {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~WaitSignal()
    {
        SetDeliveryWaitHook(nullptr, nullptr);
        CloseHandle(event);
    }
    void Install()
    {
        SetDeliveryWaitHook([](void* context) { SetEvent(static_cast<HANDLE>(context)); }, event);
    }
};

// Runs `work` on a thread of its own.
class Worker {
public:
    explicit Worker(std::function<void()> work) : work_(std::move(work))
    {
        // Started in the body, after both members are initialised, because Run() reads work_
        // through this at once.
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    // Joining here keeps the locals that the work captured by reference alive until the thread has
    // ended.
    ~Worker() { Join(); }
    bool Finished() const { return WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0; }
    void Join()
    {
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
    }

private:
    static DWORD WINAPI Run(void* self)
    {
        static_cast<Worker*>(self)->work_();
        return 0;
    }
    std::function<void()> work_;
    HANDLE thread_ = nullptr;
};

// Order matters: the delivery is parked in the callback, the worker then clears or releases, the
// hook reports that it waits, and only then may the callback go on. Callback is a local, so a
// clear that returned early would leave the link's thread running in a destroyed object.
TEST_F(ValidationControl, ClearingOrReleasingWaitsForADeliveryInProgress)
{
    const Bytes record = DriverRecord({{L"C:\\a"}});
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "clear");
        if (!control) {
            DWORD code = 0;
            control = CreateZkrValidationControl2(&code);
            ASSERT_NE(control, nullptr);
        }
        Callback callback;
        ResetEvent(callback.proceed);
        ASSERT_EQ(control->SetCallback(&callback, 1), 0u);
        // Has to be asynchronous: with proceed reset, a synchronous Notify() would block this
        // thread, which is the one that sets it.
        ASSERT_TRUE(link.NotifyAsync(1, record));
        // Without this wait the worker might clear the callback before the delivery had begun.
        ASSERT_EQ(WaitForSingleObject(callback.entered, 10000), WAIT_OBJECT_0);

        WaitSignal waiting;
        waiting.Install();
        // The worker uses its own copy of the pointer, since control is set to null on this thread
        // while it runs.
        IZkrValidationControl* target = control;
        std::atomic<bool> endedFirst{false};
        Worker worker([&] {
            if (release)
                target->Release();
            else
                target->SetCallback(nullptr, 0);
            // Sampled right after the call returns: true means that the callback got past its wait
            // before the clear or release ended.
            endedFirst = callback.left.load();
        });
        if (release)
            control = nullptr;
        // The worker is inside the wait: it cannot return while the delivery runs.
        ASSERT_EQ(WaitForSingleObject(waiting.event, 10000), WAIT_OBJECT_0);
        EXPECT_FALSE(worker.Finished());
        SetEvent(callback.proceed);
        worker.Join();
        EXPECT_TRUE(endedFirst);
        EXPECT_EQ(link.WaitNotification(), 0u);
        EXPECT_EQ(callback.calls, 1);
        // Nothing is delivered afterwards.
        EXPECT_NE(link.Notify(1, record), 0u);
        EXPECT_EQ(callback.calls, 1);
    }
}

TEST_F(ValidationControl, ClearingOrReleasingFromInsideTheDeliveryDoesNotWait)
{
    const Bytes record = DriverRecord({{L"C:\\a"}});
    Callback clearing;
    // The clear runs on the delivering thread itself; waiting for the delivery to end would mean
    // waiting for itself. That Notify() returns at all is the proof.
    clearing.inside = [this] { control->SetCallback(nullptr, 0); };
    ASSERT_EQ(control->SetCallback(&clearing, 1), 0u);
    EXPECT_EQ(link.Notify(1, record), 0u);
    EXPECT_EQ(clearing.calls, 1);

    Callback releasing;
    IZkrValidationControl* target = control;
    // Captured by value because control is set to null before the delivery starts. This releases
    // the test's only reference while the object's own delivery is on the stack.
    releasing.inside = [target] { target->Release(); };
    ASSERT_EQ(control->SetCallback(&releasing, 1), 0u);
    control = nullptr;
    EXPECT_EQ(link.Notify(1, record), 0u);
    EXPECT_EQ(releasing.calls, 1);
}

TEST_F(ValidationControl, ALinkThatCallsBackDuringReleaseIsHarmless)
{
    const Bytes record = DriverRecord({{L"C:\\a"}});
    Callback callback;
    ASSERT_EQ(control->SetCallback(&callback, 1), 0u);
    link.CallBackOnUnregister(1, record);
    control->Release();
    control = nullptr;
    // Either outcome of the delivery made during Release() is accepted, dropped or passed on once;
    // what counts is that none follows when Release() has returned.
    EXPECT_LE(callback.calls, 1);
    const int calls = callback.calls;
    EXPECT_NE(link.Notify(1, record), 0u);
    EXPECT_EQ(callback.calls, calls);
}

TEST_F(ValidationControl, TheModuleTrustChecksDeclarationCallsTheSameSlots)
{
    void* object = nullptr;
    ASSERT_EQ(NotComDllGetInterface("ZkrValidationControl2", &object), 0u);
    // The cast goes through void*, so the order of the virtual methods is what ties this
    // declaration to the object. A slot out of place would run another method, and the checks
    // below would not match.
    auto* declared = static_cast<ModuleTrust::ZkrValidationControl*>(object);
    link.QueueReply(DriverRecord({{L"C:\\x.dll", kStatusVerified, 0x8}}));
    DWORD words[2] = {};
    EXPECT_EQ(declared->QueryFile(L"C:\\x.dll", 0x200, words), 0u);
    EXPECT_EQ(LastFileFlags(), 0x200u);
    EXPECT_EQ(words[0], kStatusVerified);
    EXPECT_EQ(words[1], 0x8u);
    EXPECT_EQ(declared->AddRef(), 2u);
    EXPECT_EQ(declared->Release(), 1u);
    EXPECT_EQ(declared->Release(), 0u);
}

TEST(ZkrUtils, AnswersThroughItsEngine)
{
    StandInLink link;
    ASSERT_TRUE(link.Loaded());
    DWORD code = 99;
    IZkrUtils* utils = CreateZkrUtils(&code);
    ASSERT_EQ(code, 0u);
    ASSERT_NE(utils, nullptr);

    const BYTE element[] = {1, 2, 3};
    link.Queue(0, 0);
    EXPECT_EQ(utils->AddTrustedCertificate(sizeof element, element, 0x9), 0u);
    EXPECT_EQ(link.LastRequest().code, 2u);
    EXPECT_EQ(Load32(link.LastRequest().input, 40), 0x9u);

    // SendEmptyRequest() hands back the link's code unchanged, whereas HashFile() and
    // GetVersionString() below turn a link error into ERROR_INTERNAL_ERROR.
    link.Queue(1450, 0);
    EXPECT_EQ(utils->SendEmptyRequest(), 1450u);

    // The sizes agree: the 12 at offset 8 and the 32 bytes of the digest make the 44 in the first
    // word.
    Bytes hash(44);
    Store32(hash, 0, 44);
    Store32(hash, 8, 12);
    link.QueueReply(hash);
    BYTE digest[32];
    EXPECT_EQ(utils->HashFile(L"\\??\\C:\\a.dll", 2, sizeof digest, digest, 0), 0u);
    link.Queue(ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ(utils->HashFile(L"\\??\\C:\\a.dll", 2, sizeof digest, digest, 0),
              static_cast<DWORD>(ERROR_INTERNAL_ERROR));

    Bytes version(20);
    Store32(version, 4, 4);
    Store32(version, 8, 16);
    link.QueueReply(version);
    const BYTE query[] = {1, 0, 0, 0, 9, 4, 0, 0, 'V', 0, 'e', 0};
    IResultBlob* blob = nullptr;
    EXPECT_EQ(utils->GetVersionString(L"\\??\\C:\\a.dll", sizeof query, query, &blob, 16), 0u);
    EXPECT_EQ(Load32(link.LastRequest().input, 12), 16u);
    ASSERT_NE(blob, nullptr);
    blob->Release();
    link.Queue(ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ(utils->GetVersionString(L"\\??\\C:\\a.dll", sizeof query, query, &blob, 16),
              static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    utils->Release();
}

// A version-string query: the mark 1, the language, two bytes, then the value name.
Bytes VersionQuery(uint32_t language, const std::wstring& name, uint32_t mark = 1)
{
    // The name starts at offset 10 and its terminating null is counted: CompanyName takes 10 + 12
    // * 2 = 34 bytes.
    Bytes query(10 + (name.size() + 1) * sizeof(wchar_t));
    Store32(query, 0, mark);
    Store32(query, 4, language);
    std::memcpy(query.data() + 10, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return query;
}

TEST(ZkrUtils, WithoutAnEngineReadsTheFileItself)
{
    wchar_t own[MAX_PATH];
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring file = own;
    file.resize(file.find_last_of(L'\\') + 1);
    file += L"tvqelver.dll";  // a library of the build with a US English version resource
    IZkrUtils* utils = CreateZkrUtilsWithoutEngine();
    ASSERT_NE(utils, nullptr);

    // Ten bytes and the null make 12, so dropping the last byte leaves a query of 11, one short of
    // holding a whole null.
    const Bytes emptyName = VersionQuery(0x409, L"");
    struct Case {
        const char* label;
        Bytes query;
        DWORD kind;
        const wchar_t* value;  // null: refused
    };
    const Case cases[] = {
        {"the given language", VersionQuery(0x409, L"CompanyName"), 16, L"Torvan"},
        {"another language falls back to the neutral one", VersionQuery(0x407, L"CompanyName"), 16, L"Torvan"},
        {"the neutral language", VersionQuery(0, L"FileVersion"), 16, L"3.3.122.0"},
        {"another kind", VersionQuery(0x409, L"CompanyName"), 15, nullptr},
        {"another mark", VersionQuery(0x409, L"CompanyName", 2), 16, nullptr},
        {"a query of 11 bytes", Bytes(emptyName.begin(), emptyName.end() - 1), 16, nullptr},
        {"a name the resource lacks", VersionQuery(0x409, L"NoSuchName"), 16, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        IResultBlob* blob = nullptr;
        const DWORD code =
            utils->GetVersionString(file.c_str(), static_cast<DWORD>(c.query.size()), c.query.data(), &blob, c.kind);
        if (c.value) {
            ASSERT_EQ(code, 0u);
            ASSERT_NE(blob, nullptr);
            DWORD length = 0;
            EXPECT_STREQ(reinterpret_cast<const wchar_t*>(blob->GetData(&length)), c.value);
            blob->Release();
        } else {
            EXPECT_EQ(code, static_cast<DWORD>(ERROR_INTERNAL_ERROR));
            EXPECT_EQ(blob, nullptr);
        }
    }

    // Zeroed first, so that a digest that is not all zero must have been written by the call.
    BYTE digest[32] = {};
    EXPECT_EQ(utils->HashFile(file.c_str(), 0, sizeof digest, digest, 0x20000), 0u);
    EXPECT_NE(Bytes(digest, digest + 32), Bytes(32, 0));
    EXPECT_EQ(utils->HashFile(file.c_str(), 0, 31, digest, 0x20000), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    EXPECT_EQ(utils->HashFile(L"C:\\no\\such.dll", 0, 32, digest, 0x20000),
              static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    const BYTE element[] = {1};
    // These two have no local fallback: without an engine they answer ERROR_INVALID_DATA, not the
    // ERROR_INTERNAL_ERROR of the file calls.
    EXPECT_EQ(utils->AddTrustedCertificate(1, element, 1), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(utils->SendEmptyRequest(), static_cast<DWORD>(ERROR_INVALID_DATA));
    utils->Release();
}

}  // namespace
}  // namespace validation::testing
