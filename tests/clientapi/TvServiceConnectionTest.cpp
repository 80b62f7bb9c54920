// Covers the service connection's pieces: the set-up gate and the two set-up probes, the errors
// that count as a lost service, and the two ways error information reaches the caller.
#include "clientapi/TvServiceConnection.h"

#include "ClientApiTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Torvan::TVQEL::ClientApi;
using clientapitest::Bstr;

namespace {

// The script for the probe. Globals are used because the gate takes a plain function pointer,
// which can carry no state; each case resets both before making its gate.
std::vector<bool> g_answers;
int g_probes = 0;
bool ScriptedProbe()
{
    // at() throws when the gate probes more often than the case has answers, so one probe too many
    // cannot pass unnoticed.
    const bool answer = g_answers.at(g_probes);
    ++g_probes;
    return answer;
}

// "Not complete" is asked again on each call, while "complete" is final. In the second case the
// answers true, true, false serve four calls with three probes: the fourth call returns false
// without probing.
TEST(OOBEGate, TestsUntilSetUpWasOnceFoundComplete)
{
    const struct {
        const char* name;
        std::vector<bool> answers;   // what the probe says, in order (true: not complete)
        std::vector<bool> expected;  // what each call of the gate says
        int probes;
    } cases[] = {
        {"complete at once, never tested again", {false}, {false, false, false}, 1},
        {"not complete, then complete", {true, true, false}, {true, true, false, false}, 3},
        {"not complete throughout", {true, true, true}, {true, true, true}, 3},
    };
    for (const auto& c : cases) {
        g_answers = c.answers;
        g_probes = 0;
        // A new gate for each case, since a gate that has once seen completion would never probe
        // again.
        OOBEGate gate(&ScriptedProbe);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(c.expected[i], gate.IsNotComplete()) << c.name << ", call " << i;
        EXPECT_EQ(c.probes, g_probes) << c.name;
    }
}

class ImageState : public ::testing::Test {
protected:
    // A key of the tests' own under the current user, removed before and after each test, so
    // neither the machine's real state nor an aborted run affects the results.
    static constexpr const wchar_t* kKey = L"Software\\QELTests\\ClientApiImageState";
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
    void Write(DWORD type, const std::wstring& text)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
        // The size is in bytes and includes the terminating null: the 20 characters of
        // IMAGE_STATE_COMPLETE make 21 * 2 = 42 bytes.
        RegSetValueExW(key, L"ImageState", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
};

// A missing key, or a value that is not a plain or expandable string, counts as complete. Once
// there is such a string, it must match exactly: a trailing space or lower case makes it not
// complete.
TEST_F(ImageState, OnlyTheExactCompleteTextCountsAsComplete)
{
    EXPECT_FALSE(IsImageStateNotComplete(HKEY_CURRENT_USER, kKey)) << "no key";
    const struct {
        DWORD type;
        const wchar_t* text;
        bool notComplete;
    } cases[] = {
        {REG_SZ, L"IMAGE_STATE_COMPLETE", false},
        {REG_EXPAND_SZ, L"IMAGE_STATE_COMPLETE", false},
        {REG_SZ, L"IMAGE_STATE_COMPLETE ", true},
        {REG_SZ, L"image_state_complete", true},
        {REG_SZ, L"IMAGE_STATE_UNDEPLOYABLE", true},
        {REG_SZ, L"", true},
        {REG_MULTI_SZ, L"IMAGE_STATE_UNDEPLOYABLE", false},
    };
    for (const auto& c : cases) {
        // Each case overwrites the type and data of the same value, so no cleaning is needed in
        // between.
        Write(c.type, c.text);
        EXPECT_EQ(c.notComplete, IsImageStateNotComplete(HKEY_CURRENT_USER, kKey)) << "type " << c.type;
    }
}

TEST(OOBEProbe, WithoutTheExportOrTheValueSetUpCountsAsComplete)
{
    // Wine exports no OOBEComplete and writes no ImageState.
    EXPECT_FALSE(IsOOBENotComplete());
}

// These are the codes after which the client drops its connection. Ordinary failures must stay
// out, or each refused request would cost a reconnect.
TEST(Disconnection, OnlyErrorsOfALostServerCount)
{
    for (HRESULT hr : {HRESULT(0x80010108), HRESULT(0x800706BA), HRESULT(0x800706BE), HRESULT(0x80010007)})
        EXPECT_TRUE(IsDisconnection(hr)) << std::hex << hr;
    for (HRESULT hr : {S_OK, E_FAIL, E_INVALIDARG, E_ACCESSDENIED, HRESULT(0x80040319)})
        EXPECT_FALSE(IsDisconnection(hr)) << std::hex << hr;
}

TEST(ErrorInfo, TextBecomesTheThreadsErrorDescription)
{
    Bstr text(L"cache says no");
    SetErrorInfoFromText(text.get());
    IErrorInfo* info = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    Bstr description;
    info->GetDescription(description.out());
    EXPECT_EQ(L"cache says no", description.text());
    info->Release();
}

TEST(ErrorInfo, ShimsErrorObjectStaysForTheCaller)
{
    clientapitest::ShimLog log;
    log.answer = E_FAIL;
    log.setErrorInfo = true;
    IUnknown* shim = clientapitest::MakeClientShim(log);
    ITvQELClientShim* client = nullptr;
    shim->QueryInterface(IID_ITvQELClientShim, reinterpret_cast<void**>(&client));
    Bstr in(L"x");
    Bstr out;
    EXPECT_EQ(E_FAIL, client->GetAppInfo(in.get(), out.out()));
    // The failed call above left its error object on this thread. Passing it on must neither lose
    // nor replace it, which the source name read below confirms.
    PassOnErrorInfo(shim, CLSID_TvQELClientShim);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    Bstr source;
    info->GetSource(source.out());
    EXPECT_EQ(L"CTvQELClientShim", source.text());
    info->Release();
    client->Release();
    shim->Release();
}

}  // namespace
