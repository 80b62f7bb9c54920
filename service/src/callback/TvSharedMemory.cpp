/*
 * Hands a byte text from one process to another through a named section. The writer creates the
 * section and copies the text in; the reader opens the same name and copies out as many bytes as
 * it was told. The section lives as long as something holds it open, so the writer object must
 * stay until the reader is done.
 */
#include "callback/TvSharedMemory.h"

#include "etwlogging/TvQELLogger.h"

#include <objbase.h>

#include <cstring>

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t* kGuidLocation = L"Torvan::TVQEL::CTvIPCUtil::GenerateGuid";
}

std::wstring CTvIPCUtil::GenerateGuid() {
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) {
        QELLOG_ERROR(kGuidLocation, L"GenerateGuid:Failed to CoCreateGuid: HRESULT %x", static_cast<unsigned>(hr));
        return {};
    }
    wchar_t text[64] = {};
    // A GUID in this form takes 38 characters and a terminator, so 64 is ample; 0 means that it
    // did not fit.
    if (StringFromGUID2(guid, text, 64) == 0) {
        QELLOG_ERROR(kGuidLocation, L"GenerateGuid:Failed to Convert GUID to string ");
        return {};
    }
    QELLOG_INFO(kGuidLocation, L"GenerateGuid:generated guid %s", text);
    return text;
}

bool SharedMemoryWriter::Create(const std::wstring& name, const std::string& bytes) {
    // The size is passed as two 32-bit halves: 5 bytes of text give a total of 6, high half 0, low
    // half 6. The extra byte also keeps an empty text valid, as a pagefile-backed section cannot
    // have size 0.
    const std::uint64_t total = static_cast<std::uint64_t>(bytes.size()) + 1;
    m_mapping.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                       static_cast<DWORD>(total >> 32), static_cast<DWORD>(total & 0xFFFFFFFFu),
                                       name.c_str()));
    if (!m_mapping) return false;
    // For a name already in use CreateFileMappingW still returns a valid handle, to the existing
    // section. The last error alone tells the cases apart and must be read before another API call
    // changes it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        m_mapping.Reset();
        return false;
    }
    m_view.Reset(MapViewOfFile(m_mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!m_view) {
        m_mapping.Reset();
        return false;
    }
    auto* target = static_cast<char*>(m_view.Get());
    if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
    target[bytes.size()] = '\0';
    return true;
}

bool ReadSharedMemory(const std::wstring& name, std::uint32_t size, std::string& bytes) {
    Ostrel::UniqueKernelHandle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    if (!mapping) return false;
    // A size of 0 maps the whole section and ends in an empty text.
    MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, size));
    if (!view) return false;
    // A section smaller than the size it was announced with cannot be read that far.
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(view.Get(), &region, sizeof(region)) == 0 || region.RegionSize < size) return false;
    bytes.assign(static_cast<const char*>(view.Get()), size);
    return true;
}

}  // namespace Torvan::TVQEL
