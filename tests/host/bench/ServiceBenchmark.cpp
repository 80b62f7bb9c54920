// Benchmark of the running service against an empty service program, both under the service
// manager of this prefix: time from StartService to RUNNING, then private bytes, threads and CPU
// time used over one idle minute. Run by hand (not by ctest), with nothing else installed as
// "tvqelsvc":  tools/wine-run.sh <prefix> build/x64/bin/service_benchmark.exe [idle seconds]
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::wstring BinFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

struct Figures {
    double startMs = -1;
    double privateMb = -1;
    DWORD threads = 0;
    double cpuSeconds = -1;
};

DWORD CountThreads(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    DWORD count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == pid) ++count;
    CloseHandle(snapshot);
    return count;
}

double CpuSeconds(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1;
    auto value = [](FILETIME t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (value(kernel) + value(user)) / 1e7;
}

bool Measure(SC_HANDLE manager, const wchar_t* name, int idleSeconds, Figures& out) {
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) return false;
    const auto begin = std::chrono::steady_clock::now();
    if (!StartServiceW(service, 0, nullptr)) {
        CloseServiceHandle(service);
        return false;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    for (int i = 0; i < 60000; ++i) {
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed);
        if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_STOPPED) break;
        Sleep(1);
    }
    out.startMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (status.dwCurrentState != SERVICE_RUNNING) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, status.dwProcessId);
    const double cpuBefore = process ? CpuSeconds(process) : -1;
    Sleep(idleSeconds * 1000);
    if (process) {
        PROCESS_MEMORY_COUNTERS_EX memory{};
        memory.cb = sizeof(memory);
        if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)))
            out.privateMb = memory.PrivateUsage / (1024.0 * 1024.0);
        out.cpuSeconds = CpuSeconds(process) - cpuBefore;
        CloseHandle(process);
    }
    out.threads = CountThreads(status.dwProcessId);
    SERVICE_STATUS stopped{};
    ControlService(service, SERVICE_CONTROL_STOP, &stopped);
    for (int i = 0; i < 600; ++i) {
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed);
        if (status.dwCurrentState == SERVICE_STOPPED) break;
        Sleep(100);
    }
    CloseServiceHandle(service);
    return true;
}

SC_HANDLE Create(SC_HANDLE manager, const wchar_t* name, const std::wstring& program) {
    const std::wstring quoted = L"\"" + program + L"\"";
    return CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int idle = argc > 1 ? _wtoi(argv[1]) : 60;
    const std::wstring bin = BinFolder();
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Torvan\\QEL", L"InstallDir", REG_SZ, bin.c_str(),
                    static_cast<DWORD>((bin.size() + 1) * sizeof(wchar_t)));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return 1;
    SC_HANDLE empty = Create(manager, L"qelbenchempty", bin + L"\\service_benchmark_empty.exe");
    SC_HANDLE real = Create(manager, L"tvqelsvc", bin + L"\\TvQELServiceHost.exe");
    if (!empty || !real) {
        std::printf("could not create the services (error %lu); is tvqelsvc installed already?\n", GetLastError());
        return 1;
    }
    Figures emptyFigures, serviceFigures;
    const bool emptyOk = Measure(manager, L"qelbenchempty", idle, emptyFigures);
    const bool serviceOk = Measure(manager, L"tvqelsvc", idle, serviceFigures);
    DeleteService(empty);
    DeleteService(real);
    CloseServiceHandle(empty);
    CloseServiceHandle(real);
    CloseServiceHandle(manager);
    std::printf("idle period: %d s\n", idle);
    std::printf("%-16s %14s %14s %8s %14s\n", "program", "start->RUNNING", "private bytes", "threads", "CPU while idle");
    auto row = [](const char* name, bool ok, const Figures& f) {
        if (!ok) std::printf("%-16s (did not run)\n", name);
        else std::printf("%-16s %11.1f ms %11.1f MB %8lu %12.3f s\n", name, f.startMs, f.privateMb, f.threads, f.cpuSeconds);
    };
    row("empty service", emptyOk, emptyFigures);
    row("tvqelsvc", serviceOk, serviceFigures);
    return emptyOk && serviceOk ? 0 : 1;
}
