// Helpers of the validation tests: the signed fixtures and certificate lists beside the build
// tree's bin folder, whole files as bytes, certificates from PEM files, a sparse file past 4 GiB,
// and a small DER builder for hand-made blobs.
#pragma once

#include <windows.h>

#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "validation/core/Base64Decoder.h"

namespace validation::testing {

using Bytes = std::vector<uint8_t>;

inline std::wstring FixturePath(const wchar_t* name)
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::filesystem::path bin(module);
    return (bin.parent_path().parent_path() / L"validation-fixtures" / name).wstring();
}

inline Bytes ReadWholeFile(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The build tree's signed certificate lists and printer documents, beside the bin folder.
inline std::filesystem::path CertificateListsFolder()
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    return std::filesystem::path(module).parent_path().parent_path() / L"certificate-lists";
}

// One of those lists as text.
inline std::string CertificateListText(const wchar_t* name)
{
    Bytes bytes = ReadWholeFile((CertificateListsFolder() / name).wstring());
    return std::string(bytes.begin(), bytes.end());
}

// A certificate the list script made, as it wrote it.
inline Bytes CertificateListKey(const wchar_t* name)
{
    return ReadWholeFile((CertificateListsFolder() / L"keys" / name).wstring());
}

inline void WriteWholeFile(const std::wstring& path, const Bytes& bytes)
{
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Load32(const Bytes& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

inline void Store32(Bytes& bytes, size_t at, uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, 4);
}

// File offset of the certificate-table directory entry of a PE image, read independently of
// the library's own reader.
inline size_t CertificateEntryOffset(const Bytes& image)
{
    uint32_t pe = Load32(image, 60);
    uint16_t magic = static_cast<uint16_t>(image[pe + 24] | image[pe + 25] << 8);
    return pe + 24 + (magic == 0x20B ? 112 : 96) + 8 * 4;
}

inline Bytes CertificateTable(const Bytes& image)
{
    size_t entry = CertificateEntryOffset(image);
    uint32_t address = Load32(image, entry);
    uint32_t size = Load32(image, entry + 4);
    return Bytes(image.begin() + address, image.begin() + address + size);
}

// A file of the build tree's test PKI.
inline std::wstring PkiPath(const wchar_t* name)
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    return (std::filesystem::path(module).parent_path().parent_path().parent_path() / L"pki" / name).wstring();
}

// The first certificate of a PEM file as DER, decoded with the library's decoder; empty when the
// file is missing or holds no certificate.
inline Bytes PemCertificate(const std::wstring& path)
{
    Bytes text = ReadWholeFile(path);
    std::string all(text.begin(), text.end());
    size_t marker = all.find("BEGIN CERTIFICATE");
    size_t begin = marker == std::string::npos ? marker : all.find('\n', marker);
    size_t end = begin == std::string::npos ? begin : all.find("-----END", begin);
    if (end == std::string::npos)
        return {};
    ++begin;
    Bytes der(all.size());
    uint32_t n = Base64Decode(all.c_str() + begin, static_cast<uint32_t>(end - begin), der.data(),
                              static_cast<uint32_t>(der.size()), nullptr, nullptr);
    der.resize(n);
    return der;
}

// A certificate of the test PKI as DER.
inline Bytes PkiCertificate(const wchar_t* pemName)
{
    return PemCertificate(PkiPath(pemName));
}

// A certificate among the validation fixtures as DER.
inline Bytes FixtureCertificate(const wchar_t* pemName)
{
    return PemCertificate(FixturePath(pemName));
}

// The build's code-signing certificate as DER.
inline Bytes BuildSignerCertificate()
{
    return PkiCertificate(L"cs.pem");
}

// A sparse file in the temporary folder, made at test time and deleted when closed: four bytes
// "FAR!" at kMarker, past 4 GiB, and its end 1 GiB further. Other opens may share it.
struct SparseFile {
    static constexpr uint64_t kMarker = (uint64_t{1} << 32) + 16;
    static constexpr uint64_t kSize = kMarker + (uint64_t{1} << 30);

    SparseFile()
    {
        wchar_t folder[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        GetTempFileNameW(folder, L"vs", 0, name);
        path = name;
        handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return;
        DWORD ignored = 0;
        DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(kMarker);
        DWORD written = 0;
        bool made =
            SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && WriteFile(handle, "FAR!", 4, &written, nullptr);
        at.QuadPart = static_cast<LONGLONG>(kSize);
        made = made && SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
        if (!made) {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    }
    ~SparseFile()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;

    std::wstring path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// `size` bytes that end right before a page that cannot be read: a reader that goes one byte too
// far faults.
class BytesBeforeNoAccessPage {
public:
    explicit BytesBeforeNoAccessPage(size_t size)
    {
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        const size_t page = system.dwPageSize;
        const size_t reserved = (size + page - 1) / page * page;
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, reserved + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD former = 0;
        if (base_ && VirtualProtect(base_ + reserved, page, PAGE_NOACCESS, &former))
            data_ = base_ + reserved - size;
    }
    ~BytesBeforeNoAccessPage()
    {
        if (base_)
            VirtualFree(base_, 0, MEM_RELEASE);
    }
    BytesBeforeNoAccessPage(const BytesBeforeNoAccessPage&) = delete;
    BytesBeforeNoAccessPage& operator=(const BytesBeforeNoAccessPage&) = delete;

    // Null when the pages could not be set up.
    uint8_t* data() const { return data_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// An embedded store table in the library's layout, from stores of serialized elements.
struct TableStore {
    std::wstring name;
    uint32_t flags;
    std::vector<Bytes> elements;
};

inline Bytes StoreTable(const std::vector<TableStore>& stores, uint32_t version = 1)
{
    Bytes table(12);
    Store32(table, 0, version);
    Store32(table, 8, static_cast<uint32_t>(stores.size()));
    for (const TableStore& store : stores) {
        Bytes header(68);
        for (size_t u = 0; u < store.name.size() && u < 30; ++u) {
            header[2 * u] = static_cast<uint8_t>(store.name[u]);
            header[2 * u + 1] = static_cast<uint8_t>(store.name[u] >> 8);
        }
        Store32(header, 60, store.flags);
        Store32(header, 64, static_cast<uint32_t>(store.elements.size()));
        table.insert(table.end(), header.begin(), header.end());
        for (const Bytes& element : store.elements) {
            Bytes field(4 + 2048);
            Store32(field, 0, static_cast<uint32_t>(element.size()));
            std::memcpy(field.data() + 4, element.data(), element.size() < 2048 ? element.size() : 2048);
            table.insert(table.end(), field.begin(), field.end());
        }
    }
    Store32(table, 4, static_cast<uint32_t>(table.size()));
    return table;
}

// A DER element with a definite length.
inline Bytes Der(uint8_t tag, const Bytes& value)
{
    Bytes out{tag};
    size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes length;
        for (size_t v = n; v; v >>= 8)
            length.insert(length.begin(), static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A constructed element of indefinite length, closed by end-of-contents.
inline Bytes DerIndefinite(uint8_t tag, const Bytes& value)
{
    Bytes out{tag, 0x80};
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
    out.push_back(0);
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A WIN_CERTIFICATE table of one entry around `content`, padded to 8 bytes.
inline Bytes WinCertificate(const Bytes& content)
{
    Bytes table(8);
    Store32(table, 0, static_cast<uint32_t>(8 + content.size()));
    table[4] = 0x00;
    table[5] = 0x02;
    table[6] = 0x02;
    table.insert(table.end(), content.begin(), content.end());
    table.resize((table.size() + 7) & ~size_t{7});
    return table;
}

}  // namespace validation::testing
