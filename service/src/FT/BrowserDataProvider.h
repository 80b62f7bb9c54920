// Device data on web browsers: the browsers registered on the machine with their versions, and
// the console user's default browser ("browser_detail", "default_browser").
#pragma once

#include "FT/DataProvider.h"
#include "util/AutoImpersonateLogonUser.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace DAClient {

class CBrowserDataProvider final : public CDataProvider {
public:
    class Browser {
    public:
        Browser() = default;
        explicit Browser(std::wstring browserName) : name(std::move(browserName)) {}
        virtual ~Browser() = default;

        std::wstring name;
        std::wstring version;  // "major.minor.build.revision", empty when the file has none
        std::wstring path;     // the browser's executable
        bool isDefault = false;
    };

    class WebBrowserInfo {
    public:
        virtual ~WebBrowserInfo() = default;
        std::vector<std::unique_ptr<Browser>> browsers;
    };

    // Where the provider reads from. The system's registry roots, sessions and folders are the
    // default; tests point them at keys and folders of their own.
    struct Platform {
        HKEY machineRoot = HKEY_LOCAL_MACHINE;
        HKEY classesRoot = HKEY_CLASSES_ROOT;
        // The hive of the user the thread acts as (RegOpenCurrentUser); the caller closes it.
        std::function<LONG(REGSAM access, HKEY* hive)> openCurrentUser;
        std::function<std::wstring()> windowsDirectory;
        CCUtil::CAutoImpersonateLogonUser::SessionApi sessions;
    };
    static Platform SystemPlatform();

    CBrowserDataProvider();
    explicit CBrowserDataProvider(Platform platform);

    std::uint32_t GetSerializedData(ItemList& out) override;

    // Always 0; without both items wanted it hands back no item.
    std::uint32_t CollectBrowserInfo(TSafePtr<IDataItem>& item);
    // 0 when the machine-wide browser key was read, 1 otherwise; the list keeps what was found.
    std::uint32_t GetBrowserInfo(WebBrowserInfo& info);
    // The executable of the user's http handler, read on the impersonating thread.
    bool GetDefaultBrowserPathForCurrentUser(std::wstring& path);
    // The item from the list; marks Internet Explorer default when no browser was.
    void WebBrowserInfo_Serialize(TSafePtr<IDataItem>& item, WebBrowserInfo& info);

    // A registered open command reduced to the executable's path: blanks trimmed, cut after the
    // first ".exe", one environment reference expanded, the leading quote dropped.
    static bool ReduceCommandToPath(std::wstring command, std::wstring& path);

private:
    Platform m_platform;
};

}  // namespace DAClient
