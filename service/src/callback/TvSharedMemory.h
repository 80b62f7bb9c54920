// The named, pagefile-backed section that carries one callback message from the service to the
// callback process, and the GUID text that names it.
#pragma once

#include "Logging/UniqueHandle.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

class CTvIPCUtil {
public:
    // A new GUID in registry form with braces, upper-case; empty on failure.
    static std::wstring GenerateGuid();
};

// A mapped view that is unmapped when it goes.
class MappedView {
public:
    MappedView() = default;
    explicit MappedView(void* address) : m_address(address) {}
    ~MappedView() { Reset(); }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    void* Get() const { return m_address; }
    explicit operator bool() const { return m_address != nullptr; }
    void Reset(void* address = nullptr) {
        if (m_address) UnmapViewOfFile(m_address);
        m_address = address;
    }

private:
    void* m_address = nullptr;
};

// The sender's side: a new section of `bytes` + 1 bytes under `name`, the text at its start and a
// zero after it. A name that already exists is refused, so nobody can hand us a section of theirs.
class SharedMemoryWriter {
public:
    bool Create(const std::wstring& name, const std::string& bytes);

private:
    Ostrel::UniqueKernelHandle m_mapping;
    MappedView m_view;
};

// The receiver's side: the first `size` bytes of the section; false when it cannot be opened,
// mapped or read.
bool ReadSharedMemory(const std::wstring& name, std::uint32_t size, std::string& bytes);

}  // namespace Torvan::TVQEL
