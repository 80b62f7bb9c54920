// Takes trusted.js out of a cabinet file and offers it as a newer trusted list. The cabinet
// library is loaded from the system folder at run time.
#pragma once

#include <windows.h>

namespace ModuleTrust {

class CabExtractor {
public:
    CabExtractor();
    ~CabExtractor();
    CabExtractor(const CabExtractor&) = delete;
    CabExtractor& operator=(const CabExtractor&) = delete;

    // True when Cabinet.dll and its three entry points were found.
    bool IsReady() const { return m_create && m_copy && m_destroy; }
    // Extracts trusted.js into the temporary folder and installs it when it is newer; the
    // extracted copy is deleted in every case.
    bool ExtractTrustedList(const wchar_t* cabinetPath);

private:
    HMODULE m_library = nullptr;
    FARPROC m_create = nullptr;
    FARPROC m_copy = nullptr;
    FARPROC m_destroy = nullptr;
};

}  // namespace ModuleTrust
