/*
 * Brings up the outside message bus in a fixed order and takes it down in reverse. Construction
 * gets the library, asks its CreateObject export for the function table, opens a handle through
 * that table and then settles on an inner shim; a failing step throws, so a finished object has a
 * table and a shim. After that the bus methods only pass their arguments on to the shim. The table
 * comes from the loaded library, so the library has to stay loaded until the handle is closed.
 */
#include "msgbus/MessageBusLib.h"

#include "msgbus/MessageBusShimImpl.h"
#include "msgbus/ModuleException.h"
#include "msgbus/message/KeltoLog.h"
#include "msgbus/performance/PerfTimer.h"
#include "msgbus/wrappers/OSInfoAPI.h"
#include "msgbus/wrappers/PathHelpers.h"
#include "msgbus/wrappers/RegistryAPI.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>

namespace Kelto {

namespace {

constexpr const wchar_t* kSource = L"msgbus\\MessageBusLib";
constexpr const wchar_t* kConstruct = L"Kelto::MessageBusLib::MessageBusLib";

}  // namespace

MessageBusLib::MessageBusLib(std::shared_ptr<SharedLibrary> library, std::shared_ptr<MessageBusShim> shim)
    : m_library(std::move(library)), m_shim(std::move(shim)) {
    internal::PerfTimer timer(L"MessageBusLib::MessageBusLib");
    if (!m_library) {
        // The default folders win when there are some; only an empty list sends the lookup to
        // loadFromRegistry.
        const LibraryLocation& fallback = defaultLibraryLocation();
        m_library = std::make_shared<SharedLibrary>(fallback.searchPaths.empty() ? loadFromRegistry() : fallback);
    }
    const auto createObject = reinterpret_cast<CreateObjectFn>(m_library->functions()->createObject);
    // A missing export and a null object end alike in the throw below, since the bus can be
    // reached only through this table.
    m_functions = createObject ? static_cast<const MessageBusFunctions*>(createObject(kMessageBusObjectId)) : nullptr;
    if (!m_functions) {
        char text[256] = {};
        snprintf(text, sizeof(text), "Failed to get message bus functions object. GLE: '%lu'.", GetLastError());
        KELTO_LOG(internal::kLogError, kSource, kConstruct, L"%hs. Throwing ModuleException.", text);
        throw ModuleException(text);
    }
    const ModuleStatus opened = m_functions->open(&m_handle);
    if (opened != MODULE_STATUS_SUCCESS) {
        // Read before moduleStatusName and the logging run, because later calls may overwrite the
        // thread's last error.
        const DWORD error = GetLastError();
        char text[256] = {};
        snprintf(text, sizeof(text), "Failed to get message bus handle. Error code: %ls(%lu). GLE: '%lu'.",
                 moduleStatusName(opened), static_cast<unsigned long>(opened), error);
        KELTO_LOG(internal::kLogError, kSource, kConstruct, L"%hs Throwing ModuleException.", text);
        throw ModuleException(text);
    }
    // A shim passed in is kept as it is and is not given m_handle. The handle has been opened all
    // the same, and the destructor closes it in both cases.
    if (!m_shim) {
        try {
            m_shim = std::make_shared<MessageBusShimImpl>(m_handle, m_functions);
        } catch (...) {
            // The destructor does not run for a half-built object: close the handle here.
            guardedCall([&] { return m_functions->close(m_handle); });
            // m_library is already a complete member, so unwinding releases it after the close
            // above.
            throw;
        }
    }
}

MessageBusLib::~MessageBusLib() {
    // The destructor of MessageBusShimImpl still calls the table with the handle, so the shim goes
    // before the close. If the shim is shared, only this reference is dropped.
    m_shim.reset();
    // Guarded, as an exception leaving a destructor would end the program. A failed close is
    // logged and the teardown goes on.
    const ModuleStatus closed = guardedCall([&] { return m_functions->close(m_handle); });
    if (closed != MODULE_STATUS_SUCCESS)
        KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::MessageBusLib::~MessageBusLib",
                  L"Failed to release message bus. Error code %ls(%lu).", moduleStatusName(closed), closed);
    // Last, because close runs code of this library. The module stays loaded if another owner
    // shares the SharedLibrary.
    m_library.reset();
}

LibraryLocation MessageBusLib::loadFromRegistry() {
    RegistryAPI registry;
    OSInfoAPI os;
    std::wstring folder;
    // A WoW64 process can load only 32-bit DLLs, so it reads an install folder value of its own.
    if (os.isWow64()) {
        if (registry.readString(kPivotbayKey, kPivotbayInstallDir32, folder) != MODULE_STATUS_SUCCESS)
            KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusLib::loadFromRegistry",
                      L"Failed to retrieve Pvbay WoW64 path from registry");
    } else if (registry.readString(kPivotbayKey, kPivotbayInstallDir, folder) != MODULE_STATUS_SUCCESS) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusLib::loadFromRegistry",
                  L"Failed to retrieve Pvbay path from registry");
    }
    // Tests the folder and not the read status, so a value that is present but empty also falls
    // back to the Common Files folder. If that lookup fails too, the location returned holds one
    // empty search path.
    if (folder.empty()) {
        PWSTR common = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common)) && common)
            folder = std::wstring(common) + L"\\Torvan\\Pivotbay";
        // The shell wants this buffer freed whether or not the call succeeded, and CoTaskMemFree
        // ignores null.
        CoTaskMemFree(common);
    }
    KELTO_LOG(internal::kLogVerbose, kSource, L"Kelto::MessageBusLib::loadFromRegistry",
              L"Loading MesageBusLib by force from path: %ls", folder.c_str());
    return LibraryLocation{L"Postway.dll", {folder}};
}

// No null check on m_shim here or in the methods below: the constructor either sets it or throws.
ModuleStatus MessageBusLib::publish(const MessagePtr& message, bool variant) { return m_shim->publish(message, variant); }

ModuleStatus MessageBusLib::request(const MessagePtr& message, std::uint64_t index, ReplyFunction* reply,
                                    std::uint64_t timeout, bool variant) {
    return m_shim->request(message, index, reply, timeout, variant);
}

void MessageBusLib::releaseReplyCallback() { m_shim->releaseReplyCallback(); }

std::uint32_t MessageBusLib::subscribe(const std::wstring& name, MessageFunction* function) {
    return m_shim->subscribe(name, function);
}

std::uint32_t MessageBusLib::subscribeFilter(const std::wstring& pattern, MessageFunction* function) {
    return m_shim->subscribeFilter(pattern, function);
}

void MessageBusLib::unsubscribe(std::uint32_t id) { m_shim->unsubscribe(id); }

}  // namespace Kelto
