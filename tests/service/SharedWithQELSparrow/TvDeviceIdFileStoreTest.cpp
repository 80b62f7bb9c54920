// The client-info file: which files are adopted, which are refused and deleted, and the checksum
// computed through the request-token function (injected here).
#include "SharedWithQELSparrow/TvDeviceIdFileStore.h"

#include "SharedWithQELSparrow/ClientInfoChecksum.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using storagetest::TempFolder;

namespace {

// A stand-in checksum that depends on both inputs, so a changed id or nonce no longer matches.
std::wstring FakeChecksum(const std::wstring& deviceId, const std::wstring& nonce) {
    // Joins id and nonce with a dot and prints their hash in hex after "ac". Those letters
    // guarantee that an upper-case copy differs, which the test of refused files relies on. The
    // tests compute this value each time because std::hash need not give the same result in
    // another run.
    return stringutils::Format(L"ac%llx", static_cast<unsigned long long>(std::hash<std::wstring>()(deviceId + L"." + nonce)));
}

// 32 hex digits, a hyphen and 12 more. A test below adds one digit to this id and expects a
// refusal.
const std::wstring kId = L"0123456789abcdef0123456789abcdef-0123456789ab";
const std::wstring kNonce = L"nonce-42";

// Gives each test its own folder and active configuration. A test puts a file in place with
// Write() and calls GetClientInfo(), which finds it through the configured path. The store then
// either fills the record and keeps the file, or clears the record and deletes the file.
class DeviceIdFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_folder.File(L"QELDeviceIdFile.txt");
        // The store takes its path from the active configuration, so this must be set before a
        // test calls it.
        m_config.Config().m_deviceIdFilePath = m_path;
        CTvDeviceIdFileStore::SetChecksumFunction(&FakeChecksum);
    }
    // The checksum function is static and would outlive the fixture. Null brings back the
    // request-token computation for whatever runs next.
    void TearDown() override { CTvDeviceIdFileStore::SetChecksumFunction(nullptr); }

    void Write(const std::string& text) { storagetest::WriteBytes(m_path, text); }
    static std::string Narrow(const std::wstring& text) { return stringutils::ToUtf8(text); }
    // A file whose checksum matches the id and nonce as they decode from their JSON strings.
    static std::string File(const std::string& idJson, const std::string& nonceJson) {
        // The arguments are JSON string contents, escapes included. They are loaded first so that
        // the checksum covers the decoded text: \r\n in the file counts as a real line break. The
        // checksum therefore matches, and a refusal can only come from the form of the id or
        // nonce.
        ClientInfo decoded;
        // Left without its closing brace, so the same text can be closed for loading and later
        // extended with the checksum.
        const std::string members = "{\"DeviceId\":\"" + idJson + "\",\"Nonce\":\"" + nonceJson + "\"";
        jsonutils::LoadRecord(decoded, stringutils::FromUtf8(members + "}"));
        return members + ",\"CheckSum\":\"" + Narrow(FakeChecksum(decoded.DeviceId, decoded.Nonce)) + "\"}";
    }
    // The id is written with a space on each side but its checksum is taken without them, so the
    // store has to trim before it compares. Any extra text goes in before the closing brace and
    // must start with a comma.
    std::string Genuine(const std::string& extra = "") const {
        return "{\"DeviceId\":\" " + Narrow(kId) + " \",\"Nonce\":\"" + Narrow(kNonce) + "\",\"CheckSum\":\"" +
               Narrow(FakeChecksum(kId, kNonce)) + "\",\"EnrollStatus\":\"enrolled\"" + extra + "}";
    }

    TempFolder m_folder{L"cinfo"};
    storagetest::ActiveConfig m_config{L"C:\\unused"};
    std::wstring m_path;
};

}  // namespace

TEST_F(DeviceIdFileTest, GenuineFileIsAdoptedAndKept) {
    storagetest::LogCapture log;
    // An unknown member, here a number, must not make the file invalid.
    Write(Genuine(",\"Other\":5"));
    ClientInfo info;
    ASSERT_TRUE(CTvDeviceIdFileStore::GetClientInfo(info));
    EXPECT_EQ(info.DeviceId, kId) << "trimmed";
    EXPECT_EQ(info.Nonce, kNonce);
    EXPECT_EQ(info.CheckSum, FakeChecksum(kId, kNonce));
    EXPECT_EQ(info.EnrollStatus, L"enrolled");
    // Reading does not use the file up; only a refused file is deleted.
    EXPECT_TRUE(m_folder.Exists(L"QELDeviceIdFile.txt"));
    EXPECT_TRUE(log.Contains("Trying to read Client info from file"));
    EXPECT_TRUE(log.Contains("Client Id successfully read from file"));
    // The credentials never reach the log.
    EXPECT_FALSE(log.Contains(Narrow(kId)));
    EXPECT_FALSE(log.Contains(Narrow(kNonce)));
    EXPECT_FALSE(log.Contains(Narrow(FakeChecksum(kId, kNonce))));
}

TEST_F(DeviceIdFileTest, RefusedFilesAreDeleted) {
    const std::string sum = Narrow(FakeChecksum(kId, kNonce));
    const std::string id = Narrow(kId);
    std::string upperSum = sum;
    for (auto& c : upperSum) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Case { const char* what; std::string text; const char* log; };
    // The expected message shows which check refused the file. Form comes before checksum: the row
    // with the empty nonce carries a checksum that would not match either, yet it is reported as
    // invalid JSON. The cut at 40 characters falls inside the id, after 14 characters of opening
    // text and 26 of its 45. The oversized file is one byte above the 524288 that can be read.
    const Case cases[] = {
        {"empty nonce", "{\"DeviceId\":\"" + id + "\",\"Nonce\":\"  \",\"CheckSum\":\"" + sum + "\"}",
         "Client info JSON is invalid"},
        {"numeric id", "{\"DeviceId\":12,\"Nonce\":\"n\",\"CheckSum\":\"" + sum + "\"}", "Client info JSON is invalid"},
        {"no checksum", "{\"DeviceId\":\"" + id + "\",\"Nonce\":\"" + Narrow(kNonce) + "\"}",
         "Client info JSON is invalid"},
        {"not json", "DeviceId=" + id, "Client info JSON is invalid"},
        {"array", "[\"" + id + "\"]", "Client info JSON is invalid"},
        {"cut short", Genuine().substr(0, 40), "Client info JSON is invalid"},
        {"checksum in other case",
         "{\"DeviceId\":\"" + id + "\",\"Nonce\":\"" + Narrow(kNonce) + "\",\"CheckSum\":\"" + upperSum + "\"}",
         "CheckSum does not match"},
        {"other nonce", "{\"DeviceId\":\"" + id + "\",\"Nonce\":\"forged\",\"CheckSum\":\"" + sum + "\"}",
         "CheckSum does not match"},
        {"too big", std::string(524289, ' '), "exceeds 1MB"},
        // Genuine by its checksum, but of a form that would end every request header it went into.
        {"id with a line break", File("0123456789abcdef0123456789abcd\\r\\n-0123456789ab", Narrow(kNonce)),
         "Client info JSON is invalid"},
        {"id of another length", File(id + "0", Narrow(kNonce)), "Client info JSON is invalid"},
        {"nonce with a line break", File(id, "nonce\\r\\nX: 1"), "Client info JSON is invalid"},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        storagetest::LogCapture log;
        Write(c.text);
        // Filled beforehand to show that a refusal clears all four members and leaves no old
        // credentials with the caller.
        ClientInfo info{L"stale", L"stale", L"stale", L"stale"};
        EXPECT_FALSE(CTvDeviceIdFileStore::GetClientInfo(info)) << c.what;
        EXPECT_TRUE(info.DeviceId.empty() && info.Nonce.empty() && info.CheckSum.empty() && info.EnrollStatus.empty())
            << c.what;
        EXPECT_FALSE(m_folder.Exists(L"QELDeviceIdFile.txt")) << c.what;
        EXPECT_TRUE(log.Contains(c.log)) << c.what << ": " << log.Text();
    }
}

TEST_F(DeviceIdFileTest, MissingFile) {
    storagetest::LogCapture log;
    ClientInfo info{L"x", L"y", L"z", L"w"};
    EXPECT_FALSE(CTvDeviceIdFileStore::GetClientInfo(info));
    // A missing file clears the record just as a refused one does.
    EXPECT_TRUE(info.DeviceId.empty());
    EXPECT_TRUE(log.Contains("Failed to read client info from file"));
}

TEST_F(DeviceIdFileTest, WrittenRecordReadsBack) {
    ClientInfo written{kId, kNonce, FakeChecksum(kId, kNonce), L""};
    const std::wstring json = jsonutils::SaveRecord(written);
    EXPECT_NE(json.find(L"\"DeviceId\""), std::wstring::npos);
    // The members must appear in this fixed order. A name that is not found gives npos, the
    // largest value, and so fails on the left side of a comparison.
    EXPECT_LT(json.find(L"\"DeviceId\""), json.find(L"\"Nonce\""));
    EXPECT_LT(json.find(L"\"Nonce\""), json.find(L"\"CheckSum\""));
    EXPECT_LT(json.find(L"\"CheckSum\""), json.find(L"\"EnrollStatus\""));
    Write(Narrow(json));
    ClientInfo info;
    ASSERT_TRUE(CTvDeviceIdFileStore::GetClientInfo(info));
    EXPECT_EQ(info.DeviceId, kId);
    // An empty enrolment status is no reason to refuse the file.
    EXPECT_EQ(info.EnrollStatus, L"");
}

TEST_F(DeviceIdFileTest, ChecksumGoesThroughTheTokenFunctionWithoutAnOverride) {
    EXPECT_EQ(CTvDeviceIdFileStore::ComputeChecksum({kId, kNonce, L"", L""}), FakeChecksum(kId, kNonce));
    CTvDeviceIdFileStore::SetChecksumFunction(nullptr);
    m_config.Config().m_dataFolder = m_folder.Path();  // where the token keys are looked up
    const std::wstring real = ComputeClientInfoChecksum(kId, kNonce);
    // Stops here if no token could be computed, since the comparisons below would prove nothing
    // with an empty checksum.
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(CTvDeviceIdFileStore::ComputeChecksum({kId, kNonce, L"", L""}), real);

    // The stand-in's checksum is no longer genuine; the request token is, with its exact case.
    Write(Genuine());
    ClientInfo info;
    EXPECT_FALSE(CTvDeviceIdFileStore::GetClientInfo(info));
    // Builds the file around a given checksum. It is written anew before each read, because the
    // refusal before it has deleted the file.
    auto file = [&](const std::wstring& checksum) {
        return "{\"DeviceId\":\"" + Narrow(kId) + "\",\"Nonce\":\"" + Narrow(kNonce) + "\",\"CheckSum\":\"" +
               Narrow(checksum) + "\"}";
    };
    std::wstring otherCase = real;
    // Swaps the case of every letter instead of raising them all, so a checksum with at least one
    // letter is sure to change.
    for (auto& c : otherCase) c = static_cast<wchar_t>(iswupper(c) ? towlower(c) : towupper(c));
    Write(file(otherCase));
    EXPECT_FALSE(CTvDeviceIdFileStore::GetClientInfo(info));
    Write(file(real));
    ASSERT_TRUE(CTvDeviceIdFileStore::GetClientInfo(info));
    EXPECT_EQ(info.CheckSum, real);
}

TEST_F(DeviceIdFileTest, ReadersOnSeveralThreadsSeeOneOutcome) {
    // Written once for all threads: a genuine file stays in place, so no reader may take it away
    // from another.
    Write(Genuine());
    std::atomic<int> adopted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Each thread fills its own record. Only the atomic counter is shared, and it counts a
            // read only if the id is right as well.
            ClientInfo info;
            if (CTvDeviceIdFileStore::GetClientInfo(info) && info.DeviceId == kId) ++adopted;
        });
    // All threads must end before the count is compared and before the locals they hold by
    // reference go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(adopted, 8);
}
