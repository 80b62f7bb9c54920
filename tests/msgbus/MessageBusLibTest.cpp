// The bus shims over the stand-in of the outside bus library: the function table and handle,
// every operation as one table call, the two callbacks rebuilding messages and headers, the
// close at the end, and the client factory with the module-core install folder of the registry.
#include "msgbus/MessageBusClient.h"
#include "msgbus/MessageBusLib.h"
#include "msgbus/MessageBusShimImpl.h"
#include "msgbus/ModuleException.h"

#include "MsgBusTestSupport.h"

#include <gtest/gtest.h>

#include <knownfolders.h>
#include <shlobj.h>

using namespace Kelto;
using msgbustest::FakePostway;
using msgbustest::FixtureFolder;
using msgbustest::LogWatch;
using msgbustest::RegistryValueGuard;

namespace {

// Used both to load the library beforehand and to ask whether it is still loaded, so both refer to
// the same file.
const std::wstring& SignedPath() {
    static const std::wstring path = FixtureFolder(L"signed") + L"\\Postway.dll";
    return path;
}

// Keeps the stand-in loaded for the whole case, so its record survives the library objects.
struct PinnedPostway {
    // This load adds a reference of its own, so the library stays in memory when a MessageBusLib
    // frees its share. It must be declared before fake, which is built from it.
    HMODULE module = LoadLibraryW(SignedPath().c_str());
    FakePostway fake{module};
    ~PinnedPostway() {
        if (module) FreeLibrary(module);
    }
};

std::shared_ptr<SharedLibrary> SignedLibrary() {
    return std::make_shared<SharedLibrary>(LibraryLocation{L"Postway.dll", {FixtureFolder(L"signed")}});
}

// Builds a library object and destroys it at once, giving the exception text or "no exception".
// The destructor has run before the last return, so a test can also use this to check the closing
// of the bus.
std::string ThrownByLib() {
    try {
        MessageBusLib lib(SignedLibrary());
    } catch (const ModuleException& error) {
        return error.what();
    }
    return "no exception";
}

// Type 11 at offset 10 declares a 100-byte header. The 0xEE bytes after it would turn up in the
// session id if a copy read too far.
MessageHeader ShortHeader(std::uint32_t totalLength) {
    MessageHeader header = headerTemplate();
    writeHeader32(header, 2, totalLength);
    writeHeader16(header, 10, 11);
    for (std::size_t i = 100; i < 108; ++i) header.bytes[i] = 0xEE;  // not part of a short header
    return header;
}

}  // namespace

TEST(MessageBusLib, PublishRequestAndSubscribeEndToEnd) {
    PinnedPostway pinned;
    ASSERT_NE(pinned.module, nullptr);
    LogWatch log;
    auto lib = std::make_shared<MessageBusLib>(SignedLibrary());
    EXPECT_TRUE(log.Contains(L"M12NPerfTimer|MessageBusLib::MessageBusLib|"));
    // The fake writes the handle as a decimal number into its lines, so the expected texts are
    // built from it.
    const std::wstring handle = std::to_wstring(reinterpret_cast<std::uintptr_t>(lib->handle()));
    // The constructor fetches the function table first and then opens the bus; the handle comes
    // from the second step.
    EXPECT_EQ(pinned.fake.Calls(), (std::vector<std::wstring>{L"CreateObject|2001000", L"open|" + handle}));

    auto client = std::make_unique<MessageBusClient>(lib);
    MessagePtr message = createMessage(L"QEL.cat.7", L"QEL_Core", L"{\"a\":1}");
    ASSERT_EQ(client->publish(message), 0u);
    ASSERT_EQ(client->publishVariant(createMessage(L"v", L"x", L"y")), 0u);
    // Only one line is found although publishVariant was called as well, so Calls picks lines by
    // the whole operation name.
    EXPECT_EQ(pinned.fake.Calls(L"publish"),
              (std::vector<std::wstring>{L"publish|" + handle + L"|QEL.cat.7|QEL_Core|{\"a\":1}"}));
    EXPECT_EQ(pinned.fake.Calls(L"publishVariant"), (std::vector<std::wstring>{L"publishVariant|" + handle + L"|v|x|y"}));
    MessageHeader sent{};
    ASSERT_TRUE(pinned.fake.Header(0, sent));
    // All 108 bytes arrive as they were in the message; on the way out the shim changes nothing in
    // the header.
    EXPECT_EQ(0, memcmp(sent.bytes, message->getHeader()->bytes, 108));
    pinned.fake.SetStatus(L"publish", 0x80000002);
    EXPECT_EQ(client->publish(message), 0x80000002u);
    // A set status stays in force until it is replaced, so it is put back before the following
    // steps.
    pinned.fake.SetStatus(L"publish", 0);

    // A request and its reply; the 100-byte reply header comes back as a 108-byte one.
    ReplyPtr reply;
    ASSERT_EQ(client->request(createMessage(L"ask", L"me", L"q"), reply, 3000), 0u);
    EXPECT_EQ(pinned.fake.Calls(L"request"), (std::vector<std::wstring>{L"request|" + handle + L"|0|ask|me|q|3000"}));
    const MessageHeader shortHeader = ShortHeader(300);
    // The length grows from 300 to 308 and the type changes from 11 to 2, as the header gains an
    // 8-byte extension. The session id is then 0 and not the 0xEE filling.
    EXPECT_EQ(pinned.fake.Reply(0, 0, L"answer", &shortHeader), 0u);
    ASSERT_EQ(reply->wait(), Reply::kReceived);
    EXPECT_EQ(reply->getMessage()->getData(), L"answer");
    EXPECT_EQ(reply->getMessage()->getAlias(), L"FakePostway");
    EXPECT_EQ(readHeader32(*reply->getMessage()->getHeader(), 2), 308u);
    EXPECT_EQ(readHeader16(*reply->getMessage()->getHeader(), 10), 2);
    EXPECT_EQ(readHeader32(*reply->getMessage()->getHeader(), 104), 0u);
    // A timed-out request reaches the reply function with no message.
    ASSERT_EQ(client->requestVariant(createMessage(L"ask", L"me", L"q"), reply, 10), 0u);
    EXPECT_EQ(pinned.fake.Calls(L"requestVariant").size(), 1u);
    EXPECT_EQ(pinned.fake.Reply(1, 0x8000000D, L"ignored", &shortHeader), 0u);
    EXPECT_EQ(reply->wait(), Reply::kTimedOut);
    // The timeout has already settled index 1, so an answer that comes later is refused even
    // though it reports success.
    EXPECT_EQ(pinned.fake.Reply(1, 0, L"late", &shortHeader), 0x8000000Au);

    // Deliveries become messages with rebuilt headers, the empty alias defaulted.
    std::vector<MessagePtr> delivered;
    ASSERT_EQ(client->subscribe(L"QEL.cat.7", L"listener", [&](MessagePtr m) {
        delivered.push_back(m);
        return 0u;
    }), 0u);
    ASSERT_EQ(client->subscribeFilter(L"QEL\\.cat\\..*", L"listener", [&](MessagePtr) { return 5u; }), 0u);
    const MessageHeader deliveredHeader = ShortHeader(150);
    // The name fits both the plain subscription and the pattern, so both functions are called. The
    // length becomes 150 + 8 = 158.
    pinned.fake.Deliver(L"QEL.cat.7", L"", L"payload", &deliveredHeader);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->getName(), L"QEL.cat.7");
    EXPECT_EQ(delivered[0]->getAlias(), L"msgbus_tests.exe");
    EXPECT_EQ(delivered[0]->getData(), L"payload");
    EXPECT_EQ(readHeader32(*delivered[0]->getHeader(), 2), 158u);
    EXPECT_EQ(readHeader16(*delivered[0]->getHeader(), 10), 2);
    const std::vector<std::wstring> results = pinned.fake.Calls(L"deliver");
    // Each line holds the subscription id and what its function returned: 0 from the first and 5
    // from the second.
    EXPECT_EQ(results, (std::vector<std::wstring>{L"deliver|1|0", L"deliver|2|5"}));

    // The client lets go of its subscriptions and reply callback, then the shim closes the bus.
    client.reset();
    lib.reset();
    const std::vector<std::wstring> calls = pinned.fake.Calls();
    // The reply callback is released twice: once by the client as it ends and once more by the
    // shim just before it closes the handle.
    const std::vector<std::wstring> tail(calls.end() - 5, calls.end());
    EXPECT_EQ(tail, (std::vector<std::wstring>{L"unsubscribe|" + handle + L"|1", L"unsubscribe|" + handle + L"|2",
                                               L"releaseReplyCallback|" + handle, L"releaseReplyCallback|" + handle,
                                               L"close|" + handle}));
}

TEST(MessageBusLib, ConstructionFailuresThrow) {
    PinnedPostway pinned;
    ASSERT_NE(pinned.module, nullptr);
    LogWatch log;
    // The number set here comes back as the last-error value in the exception text. It carries
    // over to the next library object because the pinned module stays loaded.
    pinned.fake.SetStatus(L"CreateObject", 1234);
    EXPECT_EQ(ThrownByLib(), "Failed to get message bus functions object. GLE: '1234'.");
    // The log line ends the exception text with a full stop of its own, hence the two in a row.
    EXPECT_TRUE(log.Contains(L"Failed to get message bus functions object. GLE: '1234'.. Throwing ModuleException."));
    pinned.fake.SetStatus(L"CreateObject", 0);

    pinned.fake.SetStatus(L"open", 0x80000002);
    const std::string what = ThrownByLib();
    // rfind with position 0 tests for a prefix; the last-error number that follows is left open.
    EXPECT_EQ(what.rfind("Failed to get message bus handle. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650). GLE: '", 0),
              0u)
        << what;
    pinned.fake.SetStatus(L"open", 0);

    // A failing close is only logged.
    pinned.fake.SetStatus(L"close", 0x80000006);
    // Construction succeeds here and the failure comes from the destructor, which can only log it,
    // as an exception leaving a destructor would end the program.
    EXPECT_EQ(ThrownByLib(), "no exception");
    EXPECT_TRUE(log.Contains(L"Failed to release message bus. Error code MODULE_STATUS_DATA_ERROR(2147483654)."));
}

TEST(MessageBusShimImpl, RefusesMissingHandleOrTableAndGuardsCallbacks) {
    const MessageBusFunctions table{};
    // Each row has just one part missing. The value 1 serves merely as a handle that is not null;
    // the constructor throws before using it.
    const struct {
        BusHandle handle;
        const MessageBusFunctions* functions;
        const char* what;
    } cases[] = {{nullptr, &table, "Invalid message bus handle"},
                 {reinterpret_cast<BusHandle>(1), nullptr, "Invalid message bus functions object"}};
    for (const auto& c : cases) {
        try {
            MessageBusShimImpl shim(c.handle, c.functions);
            ADD_FAILURE() << "no exception";
        } catch (const ModuleException& error) {
            EXPECT_STREQ(error.what(), c.what);
        }
    }
    const MessageHeader header = headerTemplate();
    // The first argument is the context pointer that the bus hands back. Without it a reply is an
    // invalid parameter, while a delivery gives the same status as a function that throws.
    EXPECT_EQ(MessageBusShimImpl::replyCallback(nullptr, 0, &header, L"n", L"a", L"d", 0), 0x80000008u);
    EXPECT_EQ(MessageBusShimImpl::messageCallback(nullptr, &header, L"n", L"a", L"d"), 0x8000000Fu);
    MessageFunction empty;
    EXPECT_EQ(MessageBusShimImpl::messageCallback(&empty, &header, L"n", L"a", L"d"), 0x8000000Fu);
    // The exception has to become a status inside the callback, because the bus library that calls
    // it cannot be expected to handle C++ exceptions.
    MessageFunction throwing = [](MessagePtr) -> std::uint32_t { throw std::runtime_error("x"); };
    EXPECT_EQ(MessageBusShimImpl::messageCallback(&throwing, nullptr, L"n", L"a", L"d"), 0x8000000Fu);
    // A failed reply carries no message, whatever texts come with it.
    MessagePtr seen = createMessage(L"x", L"y", L"z");
    ReplyFunction reply = [&](std::uint64_t index, MessagePtr message, std::uint32_t status) {
        seen = message;
        return static_cast<std::uint32_t>(index + status);
    };
    // 3 + 0x8000000D = 0x80000010, which shows that index and status both arrive and that the
    // function's result is returned.
    EXPECT_EQ(MessageBusShimImpl::replyCallback(&reply, 3, &header, L"n", L"a", L"d", 0x8000000D), 0x80000010u);
    EXPECT_EQ(seen, nullptr);
}

TEST(MessageBusLib, DefaultLocationAndTheFactory) {
    RegistryValueGuard pivotbay(L"SOFTWARE\\TORVAN\\PIVOTBAY", L"Install Dir");
    pivotbay.Remove();
    {
        LogWatch log;
        // The factory catches the ModuleException and returns null, so callers must check the
        // pointer. The logged status 2147483658 is 0x8000000A, the not-found code.
        EXPECT_EQ(MessageBusClient::create(false), nullptr);
        EXPECT_TRUE(log.Contains(L"Failed to find valid path for library: Postway.dll."));
        EXPECT_TRUE(log.Contains(L"Failed to create message bus client. Caught ModuleException - what: Failed to load "
                                 L"library: 'Postway.dll', Module Status: '2147483658'.."))
            << log.Text();
        const LibraryLocation location = MessageBusLib::loadFromRegistry();
        EXPECT_TRUE(log.Contains(L"Failed to retrieve Pvbay path from registry"));
        PWSTR common = nullptr;
        // The shell allocates this string and the caller has to free it with CoTaskMemFree, as is
        // done once the paths are compared.
        ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common), S_OK);
        EXPECT_EQ(location.fileName, L"Postway.dll");
        EXPECT_EQ(location.searchPaths, (std::vector<std::wstring>{std::wstring(common) + L"\\Torvan\\Pivotbay"}));
        CoTaskMemFree(common);
    }

    pivotbay.SetString(FixtureFolder(L"signed"));
    // A value in the registry is taken as it stands and replaces the default folder instead of
    // being added to it.
    EXPECT_EQ(MessageBusLib::loadFromRegistry().searchPaths, (std::vector<std::wstring>{FixtureFolder(L"signed")}));
    std::unique_ptr<MessageBus> client = MessageBusClient::create(false);
    ASSERT_NE(client, nullptr);
    // GetModuleHandleW adds no reference, and this case does not pin the library. The client is
    // therefore the one keeping it loaded, and the check after the reset can show that it was
    // unloaded.
    HMODULE module = GetModuleHandleW(SignedPath().c_str());
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(client->publish(createMessage(L"QEL.x.1", L"", L"d")), 0u);
    EXPECT_EQ(FakePostway(module).Calls(L"publish").size(), 1u);
    client.reset();
    EXPECT_EQ(GetModuleHandleW(SignedPath().c_str()), nullptr);
}
