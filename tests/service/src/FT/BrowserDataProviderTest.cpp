// The browser provider: how the user's default browser is found and reduced to a path, which
// browsers the machine-wide list yields, and how the list becomes the two items.
#include "FT/BasicPolicy.h"
#include "FT/BrowserDataProvider.h"
#include "FT/DataItem.h"
#include "FT/FileVersion.h"
#include "FT/ProviderTable.h"

#include "support/ForeignPaths.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace DAClient {
namespace {

// For failure messages only: a character outside ASCII becomes a question mark.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends. The pattern must not be empty.
void Replace(std::wstring& text, const std::wstring& what, const std::wstring& with) {
    for (auto at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// OpenThreadToken fails when the thread has no token of its own, and that is the normal, not
// impersonating state. TRUE has the access check made against the process, so an impersonated user
// with fewer rights does not distort the answer.
bool ThreadImpersonates() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

struct Value {
    const wchar_t* key;  // below the test's tree: "machine\...", "classes\...", "user\..."
    const wchar_t* name;
    const wchar_t* data;  // "$T" stands for the test's folder; null writes a REG_DWORD
};

// A registry tree and a folder of our own stand in for the machine's: HKLM and HKCR, the
// user's hive, and the Windows folder. Browsers are copies of a system program with a version.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and tick count keep parallel or repeated runs out of each other's registry
        // tree and folder.
        const std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        m_tree = L"Software\\QELTests\\Browsers-" + unique;
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        m_folder = std::wstring(temp) + L"qel-browsers-" + unique;
        // The folder poses as the Windows directory, and the provider expects LaunchWinApp.exe in
        // system32 below it. Place does not create directories, so this one must exist beforehand.
        std::filesystem::create_directories(std::filesystem::path(m_folder) / L"system32");
        wchar_t windows[MAX_PATH] = {};
        GetWindowsDirectoryW(windows, MAX_PATH);
        // The expected versions are read from the same program that Place copies, so the tests do
        // not depend on the Windows release they run on.
        m_program = std::wstring(windows) + L"\\system32\\winver.exe";
        std::uint32_t major = 0, minor = 0, build = 0, revision = 0;
        ASSERT_TRUE(GetFileProductVersionNumbers(m_program, major, minor, build, revision));
        ASSERT_TRUE(GetFileProductVersion(m_program, m_version));
        m_majorMinor = std::to_wstring(major) + L"." + std::to_wstring(minor);
        Reset();
    }
    void TearDown() override {
        CloseRoots();
        RegDeleteTreeW(HKEY_CURRENT_USER, m_tree.c_str());
        // The overload with an error code does not throw, so a file still in use cannot turn the
        // cleanup into a failure.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // An empty tree and folder.
    void Reset() {
        // The old handles go first, because they would otherwise refer to deleted keys. Table
        // tests call this before every case, so anything holding the roots, such as a Platform,
        // has to be made afterwards.
        CloseRoots();
        RegDeleteTreeW(HKEY_CURRENT_USER, m_tree.c_str());
        for (const wchar_t* part : {L"machine", L"classes", L"user"}) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (m_tree + L"\\" + part).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            // The first letter tells the three roots apart. The user key is closed at once because
            // openCurrentUser opens it again by path; the machine and classes handles stay open,
            // since the platform hands them out directly.
            if (part[0] == L'u') RegCloseKey(key);
            else (part[0] == L'm' ? m_machine : m_classes) = key;
        }
        // Only files are removed; the system32 folder made by SetUp stays for the next case.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder))
            if (entry.is_regular_file()) std::filesystem::remove(entry.path());
        m_queryError = 0;
        m_hiveOpened = 0;
        m_impersonatedWhileOpening = false;
    }

    // Creates missing parent keys as well, so one value is enough to make a whole branch exist. A
    // failed ASSERT leaves this helper only, not the test that called it.
    void Write(const Value& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (m_tree + L"\\" + value.key).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (value.data) {
            const std::wstring data = Expand(value.data);
            // The size of a REG_SZ is given in bytes and includes the terminator: "Owl" takes (3 +
            // 1) * 2 = 8 bytes.
            RegSetValueExW(key, value.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        } else {
            // The number itself does not matter; what counts is that the value exists with a type
            // that is not text.
            const DWORD number = 1;
            RegSetValueExW(key, value.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        }
        RegCloseKey(key);
    }
    // A copy of the versioned program, or a file without a version when plain.
    void Place(const std::wstring& name, bool plain = false) {
        const std::filesystem::path target = std::filesystem::path(m_folder) / name;
        if (plain) {
            FILE* file = _wfopen(target.c_str(), L"wb");
            ASSERT_NE(file, nullptr);
            fputs("no version here", file);
            fclose(file);
        } else {
            ASSERT_TRUE(CopyFileW(m_program.c_str(), target.c_str(), FALSE));
        }
    }

    // "$T" becomes the test's folder, "$V" the full product version and "$M" its first two parts.
    // With version 10.0.19041.1, "Fox - $V" gives "Fox - 10.0.19041.1" and "Fox - $M" gives "Fox -
    // 10.0".
    std::wstring Expand(std::wstring text) const {
        Replace(text, L"$T", m_folder);
        Replace(text, L"$V", m_version);
        Replace(text, L"$M", m_majorMinor);
        return text;
    }

    // The callbacks capture the fixture and the roots are its own open handles, so a provider
    // built from this must not outlive the fixture or be used across a Reset.
    CBrowserDataProvider::Platform Platform() {
        CBrowserDataProvider::Platform platform;
        platform.machineRoot = m_machine;
        platform.classesRoot = m_classes;
        platform.openCurrentUser = [this](REGSAM access, HKEY* hive) {
            ++m_hiveOpened;
            // Recorded inside the callback, because the impersonation is expected to be over once
            // the provider returns.
            m_impersonatedWhileOpening = ThreadImpersonates();
            return RegOpenKeyExW(HKEY_CURRENT_USER, (m_tree + L"\\user").c_str(), 0, access, hive);
        };
        platform.windowsDirectory = [this] { return m_folder; };
        // No session is listed (as under Wine); the console user's token is the test's own.
        platform.sessions = {[](WTS_SESSION_INFOW** list, DWORD* count) {
                                 *list = nullptr;
                                 *count = 0;
                                 return TRUE;
                             },
                             [](WTS_SESSION_INFOW*) {},
                             [this](ULONG, HANDLE* token) {
                                 // A non-zero m_queryError plays a failed token query, with the
                                 // last error set just as a Windows function would leave it.
                                 if (m_queryError) {
                                     SetLastError(m_queryError);
                                     return FALSE;
                                 }
                                 return OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token);
                             }};
        return platform;
    }

    std::wstring m_tree;
    std::wstring m_folder;
    std::wstring m_program;
    std::wstring m_version;
    std::wstring m_majorMinor;
    HKEY m_machine = nullptr;
    HKEY m_classes = nullptr;
    // Reported by the token query; 0 lets the query succeed. Reset clears it, so a case sets it
    // after Reset.
    DWORD m_queryError = 0;
    int m_hiveOpened = 0;
    bool m_impersonatedWhileOpening = false;

private:
    // Setting both handles to null makes a second call harmless; Reset and TearDown both come
    // through here.
    void CloseRoots() {
        if (m_machine) RegCloseKey(m_machine);
        if (m_classes) RegCloseKey(m_classes);
        m_machine = m_classes = nullptr;
    }
};

constexpr wchar_t kUserChoice[] =
    L"user\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";

// Each case builds the user's settings from nothing and checks the result, the path and, where one
// is given, a log line. The class in the user's hive is tried before the machine's class, and the
// start-menu key serves when there is no UserChoice.
TEST_F(BrowserTest, DefaultPathOfTheUser) {
    // Set for the whole process, so the command "%QEL_BROWSER_HOME%\fox.exe" comes out as
    // C:\Apps\fox.exe.
    SetEnvironmentVariableW(L"QEL_BROWSER_HOME", L"C:\\Apps");
    struct Case {
        const char* name;
        std::vector<Value> values;
        bool found;
        const wchar_t* path;
        const char* line;
    };
    // An unquoted command is not cut at the first blank: "C:\Fox Two\fox.exe %1" keeps the folder
    // name with its space and loses only the argument. Error 203 is the Windows code for an
    // environment variable that was not found.
    const Case cases[] = {
        {"the user's own class, quoted with arguments",
         {{kUserChoice, L"Progid", L"QelFoxHTML"},
          {L"user\\Software\\Classes\\QelFoxHTML\\shell\\open\\command", L"",
           L"\"C:\\Fox\\fox.exe\" -osint -url \"%1\""}},
         true, L"C:\\Fox\\fox.exe", "Successfully opened the http userchoice key"},
        {"the machine's class when the user's value is no text",
         {{kUserChoice, L"Progid", L"QelFoxHTML"},
          {L"user\\Software\\Classes\\QelFoxHTML\\shell\\open\\command", L"", nullptr},
          {L"classes\\QelFoxHTML\\shell\\open\\command", L"", L"C:\\Fox Two\\fox.exe %1"}},
         true, L"C:\\Fox Two\\fox.exe", "Failed to obtain the browser path in first location"},
        {"an environment reference",
         {{kUserChoice, L"Progid", L"QelFoxHTML"},
          {L"classes\\QelFoxHTML\\shell\\open\\command", L"", L"\"%QEL_BROWSER_HOME%\\fox.exe\" -- \"%1\""}},
         true, L"C:\\Apps\\fox.exe", nullptr},
        {"a missing environment variable",
         {{kUserChoice, L"Progid", L"QelFoxHTML"},
          {L"classes\\QelFoxHTML\\shell\\open\\command", L"", L"%QEL_NO_SUCH_VARIABLE%\\fox.exe"}},
         false, L"", "Failed to retrieve env variable QEL_NO_SUCH_VARIABLE. Error 203"},
        {"the user's start-menu browser, blanks trimmed",
         {{L"user\\SOFTWARE\\Clients\\StartMenuInternet", L"", L"Owl"},
          {L"user\\SOFTWARE\\Clients\\StartMenuInternet\\Owl\\shell\\open\\command", L"", L"  C:\\Owl\\owl.exe \r\n"}},
         true, L"C:\\Owl\\owl.exe", "Successfully opened the start menu internet key"},
        {"an empty start-menu name", {{L"user\\SOFTWARE\\Clients\\StartMenuInternet", L"", L""}}, false, L"", nullptr},
        {"a ProgId without a command anywhere", {{kUserChoice, L"Progid", L"QelNone"}}, false, L"", nullptr},
        {"a UserChoice without its ProgId", {{kUserChoice, L"Hash", L"x"}}, false, L"",
         "Failed to obtain the progid for http userchoice key"},
        {"neither key", {}, false, L"", "Failed to open the http userchoice and start menu internet key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a class or UserChoice written by the previous case could answer for the
        // current one.
        Reset();
        for (const auto& value : c.values) Write(value);
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy the
        // check below.
        qeltest::LogCapture log;
        CBrowserDataProvider provider(Platform());
        // The text shows that the provider overwrites the output even when it finds nothing: the
        // failing cases expect an empty path, not "stale".
        std::wstring path = L"stale";
        EXPECT_EQ(provider.GetDefaultBrowserPathForCurrentUser(path), c.found);
        EXPECT_EQ(path, c.path);
        // A case with a null line leaves the log unchecked.
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
    }
}

// These cases call the reduction directly, without a registry. A reduction that yields an empty
// path still counts as success; the failure shown further down comes from the environment.
TEST(BrowserCommand, ReducesToTheExecutable) {
    SetEnvironmentVariableW(L"QEL_BROWSER_TAIL", L"owl.exe");
    struct Case {
        const wchar_t* command;
        const wchar_t* path;
    };
    // A blank command becomes empty, a quoted one gives the text between its quotes, and an
    // unquoted one ends behind the first ".exe": "C:\Owl\owl.exe.exe --x" is cut to
    // "C:\Owl\owl.exe".
    const Case cases[] = {
        {L"   \r\n", L""},
        {L"\"C:\\Program Files\\Owl\\owl.exe\"", L"C:\\Program Files\\Owl\\owl.exe"},
        {L"C:\\Owl\\owl.exe.exe --x", L"C:\\Owl\\owl.exe"},
        // A single "%": the name runs to the end, and the whole reference is replaced.
        {L"C:\\Owl\\%QEL_BROWSER_TAIL", L"C:\\Owl\\owl.exe"},
    };
    for (const auto& c : cases) {
        std::wstring path;
        EXPECT_TRUE(CBrowserDataProvider::ReduceCommandToPath(c.command, path)) << Narrow(c.command);
        EXPECT_EQ(path, c.path) << Narrow(c.command);
    }

    // A value that does not fit the 260-character buffer is not available.
    SetEnvironmentVariableW(L"QEL_BROWSER_LONG", std::wstring(300, L'x').c_str());
    qeltest::LogCapture log;
    std::wstring path = L"kept";
    // Error 122 is the Windows code for a buffer that is too small. Here a failure leaves the
    // output alone, whereas GetDefaultBrowserPathForCurrentUser empties it.
    EXPECT_FALSE(CBrowserDataProvider::ReduceCommandToPath(L"%QEL_BROWSER_LONG%\\owl.exe", path));
    EXPECT_EQ(path, L"kept");
    EXPECT_TRUE(log.Contains("Failed to retrieve env variable QEL_BROWSER_LONG. Error 122")) << log.Text();
}

// One expected list entry, compared by position. An entry that is not versioned must have an empty
// version; a versioned one must carry exactly m_version, since every versioned file is a copy of
// the same program.
struct Expected {
    const wchar_t* name;
    const wchar_t* path;  // "$T" for the test's folder
    bool isDefault;
    bool versioned;
};

// Runs the whole path: registry and files are laid out, GetBrowserInfo fills the list, and
// WebBrowserInfo_Serialize turns that list into the two items. The list is checked in between
// because serializing can still choose a default.
TEST_F(BrowserTest, RegisteredBrowsersAndTheirDefault) {
    constexpr wchar_t kFox[] = L"machine\\SOFTWARE\\Clients\\StartMenuInternet\\Fox\\shell\\open\\command";
    constexpr wchar_t kOwl[] = L"machine\\SOFTWARE\\Clients\\StartMenuInternet\\Owl\\shell\\open\\command";
    // The ProgId leads to the same file that kFox registers, so the existing Fox entry is marked
    // and no further one is added.
    const Value userPicksFox[] = {{kUserChoice, L"Progid", L"FoxURL"},
                                  {L"classes\\FoxURL\\shell\\open\\command", L"", L"\"$T\\fox.exe\" -url \"%1\""}};
    // No machine-wide entry names edge.exe. The default therefore has to be added as a separate
    // "Microsoft Edge" entry, provided its file has a version.
    const Value userPicksEdge[] = {{kUserChoice, L"Progid", L"EdgeURL"},
                                   {L"classes\\EdgeURL\\shell\\open\\command", L"", L"\"$T\\edge.exe\" \"%1\""}};
    struct Case {
        const char* name;
        std::vector<Value> values;
        std::vector<std::pair<const wchar_t*, bool>> files;  // (name, without a version)
        // Non-zero makes the query for the user's token fail with this code.
        DWORD queryError;
        std::uint32_t result;
        std::vector<Expected> browsers;
        // Both texts may contain "$V" and "$M", which are expanded before the comparison.
        const wchar_t* detail;
        const wchar_t* byDefault;
        const char* line;
    };
    // In the first case Fox is marked in place, and the launcher is listed without a version
    // because its file is missing. Entries without a version stay out of the detail text, which
    // leaves "Fox - $V(default) , Owl - $V". In the Ghost case the subkey is written after
    // IEXPLORE.EXE but expected before it: the list follows the registry's order, not the order of
    // writing.
    const Case cases[] = {
        {"the user's choice is registered; the launcher is absent",
         {userPicksFox[0], userPicksFox[1], {kFox, L"", L"\"$T\\fox.exe\""}, {kOwl, L"", L"$T\\owl.exe"}},
         {{L"fox.exe", false}, {L"owl.exe", false}},
         0,
         0,
         {{L"Fox", L"$T\\fox.exe", true, true},
          {L"Owl", L"$T\\owl.exe", false, true},
          {L"Microsoft Edge", L"$T\\system32\\LaunchWinApp.exe", false, false}},
         L"Fox - $V(default) , Owl - $V",
         L"Fox - $M",
         nullptr},
        {"an unregistered default and an unlisted launcher add two Edge entries",
         {userPicksEdge[0], userPicksEdge[1], {kFox, L"", L"\"$T\\fox.exe\""}, {kOwl, L"", L"$T\\owl.exe"}},
         {{L"fox.exe", false}, {L"owl.exe", false}, {L"edge.exe", false}, {L"system32\\LaunchWinApp.exe", false}},
         0,
         0,
         {{L"Fox", L"$T\\fox.exe", false, true},
          {L"Owl", L"$T\\owl.exe", false, true},
          {L"Microsoft Edge", L"$T\\edge.exe", true, true},
          {L"Microsoft Edge", L"$T\\system32\\LaunchWinApp.exe", false, true}},
         L"Fox - $V , Owl - $V , Microsoft Edge - $V(default) , Microsoft Edge - $V",
         L"Microsoft Edge - $M",
         nullptr},
        {"a default without a version and a listed launcher add nothing",
         {userPicksEdge[0], userPicksEdge[1], {kFox, L"", L"\"$T\\fox.exe\""},
          {L"machine\\SOFTWARE\\Clients\\StartMenuInternet\\Launcher\\shell\\open\\command", L"",
           L"$T\\system32\\LaunchWinApp.exe"}},
         {{L"fox.exe", false}, {L"edge.exe", true}, {L"system32\\LaunchWinApp.exe", false}},
         0,
         0,
         {{L"Fox", L"$T\\fox.exe", false, true}, {L"Launcher", L"$T\\system32\\LaunchWinApp.exe", false, true}},
         L"Fox - $V , Launcher - $V",
         L"Unknown",
         nullptr},
        {"without the user's token Internet Explorer is the default; a browser without a command stays listed",
         {userPicksFox[0], userPicksFox[1], {kFox, L"", L"\"$T\\fox.exe\""},
          {L"machine\\SOFTWARE\\Clients\\StartMenuInternet\\IEXPLORE.EXE\\shell\\open\\command", L"",
           L"$T\\ie.exe"},
          {L"machine\\SOFTWARE\\Clients\\StartMenuInternet\\Ghost", L"", L"x"}},
         {{L"fox.exe", false}, {L"ie.exe", false}},
         ERROR_NO_TOKEN,
         0,
         {{L"Fox", L"$T\\fox.exe", false, true},
          {L"Ghost", L"", false, false},
          {L"IEXPLORE.EXE", L"$T\\ie.exe", false, true},  // marked when the items are made
          {L"Microsoft Edge", L"$T\\system32\\LaunchWinApp.exe", false, false}},
         L"Fox - $V , IEXPLORE.EXE - $V(default)",
         L"IEXPLORE.EXE - $M",
         "Failed to open the shell\\open\\command subkey for the browser, Ghost"},
        {"no machine-wide browser key", {userPicksFox[0], userPicksFox[1]}, {}, 0, 1, {}, L"", L"Unknown",
         "Failed to open startmenuinternet reg key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // Has to follow Reset, which sets the error back to 0.
        m_queryError = c.queryError;
        for (const auto& value : c.values) Write(value);
        for (const auto& [file, plain] : c.files) Place(file, plain);
        qeltest::LogCapture log;
        // Platform copies the current root handles, so it is called after Reset has opened new
        // ones.
        CBrowserDataProvider provider(Platform());
        CBrowserDataProvider::WebBrowserInfo info;
        EXPECT_EQ(provider.GetBrowserInfo(info), c.result);
        // The provider must drop the user's identity before it returns, or the thread would go on
        // working as that user.
        EXPECT_FALSE(ThreadImpersonates());
        // Without a token the user's hive is not touched at all; with one it is opened exactly
        // once, even when the machine-wide browser key is missing and the result is 1.
        EXPECT_EQ(m_hiveOpened, c.queryError ? 0 : 1);
        if (!c.queryError) {
            EXPECT_TRUE(m_impersonatedWhileOpening);
        }
        // Stops the test on a different length, because the loop indexes both lists with the same
        // counter.
        ASSERT_EQ(info.browsers.size(), c.browsers.size());
        for (std::size_t i = 0; i < c.browsers.size(); ++i) {
            const auto& browser = *info.browsers[i];
            EXPECT_EQ(browser.name, c.browsers[i].name) << i;
            EXPECT_EQ(browser.path, Expand(c.browsers[i].path)) << i;
            EXPECT_EQ(browser.isDefault, c.browsers[i].isDefault) << i;
            EXPECT_EQ(browser.version, c.browsers[i].versioned ? m_version : L"") << i;
        }
        TSafePtr<IDataItem> item;
        // Takes the list as GetBrowserInfo left it. With no default marked, it picks Internet
        // Explorer, which is why IEXPLORE.EXE is not the default in the list above but carries
        // "(default)" in the detail text.
        provider.WebBrowserInfo_Serialize(item, info);
        ASSERT_TRUE(item);
        const ItemList expected{{L"browser_detail", Expand(c.detail)}, {L"default_browser", Expand(c.byDefault)}};
        EXPECT_EQ(static_cast<CDataItem*>(item.Get())->Items(), expected);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        }
    }
}

// The user's default is the user's own choice, read back by the service as itself: only a file on
// a local fixed drive has its version read; a share, a device or a name that this process's current
// directory would complete is never opened, and no default is listed for it.
TEST_F(BrowserTest, TheUsersDefaultIsReadOnlyOnALocalDrive) {
    const std::wstring file = m_folder + L"\\edge.exe";
    // The helper gives several spellings of a path to the same file, each with a label and a flag
    // that tells whether it counts as local.
    for (const auto& c : qeltest::ForeignPathsTo(file)) {
        SCOPED_TRACE(c.label);
        Reset();
        // Reset has just deleted the files, so the copy is made anew for each path. The file does
        // exist, so a missing default comes from the path's form.
        Place(L"edge.exe");
        // This value only makes the StartMenuInternet key exist. Without the key GetBrowserInfo
        // would return 1, as in the case without a machine-wide browser key.
        Write({L"machine\\SOFTWARE\\Clients\\StartMenuInternet", L"none", L"registered"});
        Write({kUserChoice, L"Progid", L"EdgeURL"});
        Write({L"classes\\EdgeURL\\shell\\open\\command", L"", c.path.c_str()});

        // Has to stay alive while the provider runs, so it is declared ahead of it in the same
        // block.
        qeltest::ForeignPathScope scope(file, c);
        CBrowserDataProvider provider(Platform());
        CBrowserDataProvider::WebBrowserInfo info;
        // A default that is left out is no failure; the collection still succeeds.
        EXPECT_EQ(provider.GetBrowserInfo(info), 0u);
        bool listed = false;
        for (const auto& browser : info.browsers) {
            // Other entries, such as the launcher, may be listed for any path and say nothing
            // about the user's default.
            if (!browser->isDefault) continue;
            listed = true;
            EXPECT_EQ(browser->version, m_version);
        }
        EXPECT_EQ(listed, c.local);
    }
}

// Hands ready-made lists to the serializer, so the text rules can be checked with versions that no
// installed file needs to have.
TEST(BrowserSerialize, DetailAndDefaultTexts) {
    struct Row {
        const wchar_t* name;
        const wchar_t* version;
        bool isDefault;
    };
    struct Case {
        const char* name;
        std::vector<Row> browsers;
        const wchar_t* detail;
        const wchar_t* byDefault;
    };
    // A browser without a version appears in neither text. The default's version is cut to its
    // first two parts, so 120.0.6099.71 gives "Fox - 120.0". Of two marked browsers the later one
    // names default_browser, while both keep "(default)" in the detail. If nothing qualifies, the
    // text is "Unknown".
    const Case cases[] = {
        {"empty list", {}, L"", L"Unknown"},
        {"no browser has a version", {{L"Fox", L"", true}, {L"IEXPLORE.EXE", L"", false}}, L"", L"Unknown"},
        {"a four-part version gives major.minor",
         {{L"Fox", L"120.0.6099.71", true}, {L"Owl", L"5.6.7.8", false}},
         L"Fox - 120.0.6099.71(default) , Owl - 5.6.7.8", L"Fox - 120.0"},
        {"a later default replaces an earlier one",
         {{L"Fox", L"1.2.3.4", true}, {L"Owl", L"5.6.7.8", true}},
         L"Fox - 1.2.3.4(default) , Owl - 5.6.7.8(default)", L"Owl - 5.6"},
        {"no default: Internet Explorer in any case",
         {{L"Owl", L"5.6.7.8", false}, {L"iexplore.exe", L"11.0.19041.1", false}},
         L"Owl - 5.6.7.8 , iexplore.exe - 11.0.19041.1(default)", L"iexplore.exe - 11.0"},
        {"a default without a version and no Internet Explorer",
         {{L"Fox", L"", true}, {L"Owl", L"5.6.7.8", false}},
         L"Owl - 5.6.7.8", L"Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CBrowserDataProvider::WebBrowserInfo info;
        for (const auto& row : c.browsers) {
            auto browser = std::make_unique<CBrowserDataProvider::Browser>(row.name);
            browser->version = row.version;
            browser->isDefault = row.isDefault;
            info.browsers.push_back(std::move(browser));
        }
        CBrowserDataProvider provider;
        TSafePtr<IDataItem> item;
        provider.WebBrowserInfo_Serialize(item, info);
        ASSERT_TRUE(item);
        const ItemList expected{{L"browser_detail", c.detail}, {L"default_browser", c.byDefault}};
        EXPECT_EQ(static_cast<CDataItem*>(item.Get())->Items(), expected);
    }
}

// The two items come from one collection, so a policy that wants only one of them gets neither,
// and the provider returns 1.
TEST(BrowserProvider, BothItemsOrNothing) {
    struct Case {
        const char* name;
        NameList names;
        std::uint32_t result;
        std::size_t pairs;
    };
    const Case cases[] = {
        {"one of the two is not enough", {L"browser_detail"}, 1, 0},
        {"both", {L"browser_detail", L"default_browser"}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        // The machine's own registry and sessions, as Wine answers them.
        TSafePtr<IDataProvider> provider(CreateProvider(6));
        ASSERT_TRUE(provider);
        // Confirms that table entry 6 is the browser provider before the rest relies on it.
        EXPECT_STREQ(provider->GetName(), L"_providerBrowserDataInfo");
        provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy(NameList(c.names))));
        ItemList out;
        EXPECT_EQ(provider->GetSerializedData(out), c.result);
        // The checks below index out[0] and out[1], so a wrong size must end the test here.
        ASSERT_EQ(out.size(), c.pairs);
        if (c.pairs) {
            EXPECT_EQ(out[0].first, L"browser_detail");
            EXPECT_EQ(out[1].first, L"default_browser");
            // The default is at least "Unknown", whereas the detail may be empty on a machine
            // without versioned browsers and is not checked.
            EXPECT_FALSE(out[1].second.empty());
        }
        EXPECT_TRUE(log.Contains("Started collecting Browser Data"));
        // The refusal is logged exactly when the policy does not want both items.
        EXPECT_EQ(log.Contains("browser_detail , default_browser should not be collected"), c.pairs == 0);
        EXPECT_FALSE(ThreadImpersonates());
    }
}

}  // namespace
}  // namespace DAClient
