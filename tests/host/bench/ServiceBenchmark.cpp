// The Wine side of the service benchmark (tools/service-benchmark.sh, run by hand, not by ctest):
//   service_benchmark.exe start <service name> <program in the bin folder>
//     installs the program as a demand-start service, starts it, prints the milliseconds from
//     StartService to RUNNING and the process id;
//   service_benchmark.exe stop <service name>
//     stops the service and removes it;
//   service_benchmark.exe stacks <process id>
//     prints the process's thread count and the stack reserve of its threads (total in KB, then
//     each distinct reserve with the number of threads that have it), read from their TEBs.
// The script reads memory, threads and CPU time from the host's /proc meanwhile, because Wine
// reports neither the memory nor the times of another process.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

namespace {

std::wstring BinFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

DWORD State(SC_HANDLE service, DWORD* pid = nullptr) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &needed))
        return 0;
    if (pid) *pid = status.dwProcessId;
    return status.dwCurrentState;
}

int Start(SC_HANDLE manager, const wchar_t* name, const wchar_t* program) {
    const std::wstring bin = BinFolder();
    // The service library is found through the product key, as an installation leaves it.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan\\QEL", L"InstallDir", REG_SZ, bin.c_str(),
                    static_cast<DWORD>((bin.size() + 1) * sizeof(wchar_t)));
    const std::wstring quoted = L"\"" + bin + L"\\" + program + L"\"";
    SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    if (!service) {
        std::printf("cannot create %ls (error %lu): is it installed already?\n", name, GetLastError());
        return 1;
    }
    const auto begin = std::chrono::steady_clock::now();
    if (!StartServiceW(service, 0, nullptr)) {
        std::printf("cannot start %ls (error %lu)\n", name, GetLastError());
        DeleteService(service);
        CloseServiceHandle(service);
        return 1;
    }
    DWORD state = 0, pid = 0;
    for (int i = 0; i < 60000; ++i) {
        state = State(service, &pid);
        if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) break;
        Sleep(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (state != SERVICE_RUNNING) {
        std::printf("%ls did not reach RUNNING (state %lu)\n", name, state);
        // Left registered, it would refuse the next run.
        if (state == SERVICE_STOPPED) DeleteService(service);
        CloseServiceHandle(service);
        return 1;
    }
    CloseServiceHandle(service);
    std::printf("%.1f %lu\n", ms, pid);
    return 0;
}

int Stop(SC_HANDLE manager, const wchar_t* name) {
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    if (!service) return 1;
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 600 && State(service) != SERVICE_STOPPED; ++i) Sleep(100);
    const bool removed = DeleteService(service);
    CloseServiceHandle(service);
    return removed ? 0 : 1;
}

// ThreadBasicInformation as ntdll answers it; the SDK headers keep it to themselves.
struct ThreadBasicInformation {
    NTSTATUS exitStatus;
    void* tebBaseAddress;
    CLIENT_ID clientId;
    ULONG_PTR affinityMask;
    LONG priority;
    LONG basePriority;
};
using NtQueryInformationThreadFn = NTSTATUS(NTAPI*)(HANDLE, THREADINFOCLASS, void*, ULONG, ULONG*);

// The bottom of the reserved stack region: TEB DeallocationStack (x64 offset).
constexpr std::size_t kDeallocationStackOffset = 0x1478;

int Stacks(DWORD pid) {
    const auto query = reinterpret_cast<NtQueryInformationThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, pid);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (!query || !process || snapshot == INVALID_HANDLE_VALUE) {
        std::printf("cannot inspect process %lu (error %lu)\n", pid, GetLastError());
        return 1;
    }
    std::map<unsigned long long, int> reserves;  // KB -> threads
    int threads = 0, unread = 0;
    unsigned long long totalKb = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        ++threads;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        ThreadBasicInformation basic{};
        NT_TIB tib{};
        void* bottom = nullptr;
        SIZE_T read = 0;
        const bool known =
            thread &&
            query(thread, static_cast<THREADINFOCLASS>(0), &basic, sizeof(basic), nullptr) >= 0 &&
            ReadProcessMemory(process, basic.tebBaseAddress, &tib, sizeof(tib), &read) &&
            ReadProcessMemory(process, static_cast<char*>(basic.tebBaseAddress) + kDeallocationStackOffset, &bottom,
                              sizeof(bottom), &read) &&
            bottom && tib.StackBase > bottom;
        if (thread) CloseHandle(thread);
        if (!known) {
            ++unread;
            continue;
        }
        const unsigned long long kb =
            static_cast<unsigned long long>(static_cast<char*>(tib.StackBase) - static_cast<char*>(bottom)) / 1024;
        totalKb += kb;
        ++reserves[kb];
    }
    CloseHandle(snapshot);
    CloseHandle(process);
    std::printf("%d %llu", threads, totalKb);
    for (const auto& [kb, count] : reserves) std::printf(" %dx%lluK", count, kb);
    if (unread) std::printf(" %dx?", unread);
    std::printf("\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"stacks") return Stacks(static_cast<DWORD>(_wtoi(argv[2])));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return 1;
    int rc = 2;
    if (argc == 4 && std::wstring(argv[1]) == L"start") rc = Start(manager, argv[2], argv[3]);
    if (argc == 3 && std::wstring(argv[1]) == L"stop") rc = Stop(manager, argv[2]);
    CloseServiceHandle(manager);
    return rc;
}
