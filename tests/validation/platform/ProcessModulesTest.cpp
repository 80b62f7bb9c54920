// Process module validation: aggregation of the module verdicts, the restarts when the module
// list changes, the ZOV override and the caller check, through scripted process calls; and a
// helper process of the tests walked for real as far as Wine allows.
#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "tests/validation/platform/TestStoreTable.h"
#include "validation/core/BoundedText.h"
#include "validation/platform/FileValidation.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/ProcessModules.h"
#include "validation/platform/SecureLoader.h"
#include "validation/platform/StackWalkApi.h"
#include "validation/platform/ZovPrivilege.h"

namespace validation {
namespace {

using testing::FixturePath;

// Drives WalkProcessModules with a table of replacement calls that answer from one Script, then
// compares the returned record, its header and the calls counted in the script. A test fills the
// script, calls Run and reads the entries. The enumeration counter also selects the current module
// list, which is how modules come and go between passes. RealProcessTest walks a started helper
// process instead and replaces the verdicts alone, or in one test leaves them to the engine. The
// call table, the engine's entry points and the ZOV switch are process-wide, so both fixtures undo
// their changes in TearDown.
constexpr uint32_t kAll = kPrivilegeUndetermined;
// Find treats each scripted module as this many bytes from its base, so bases must lie at least
// 0x10000 apart to be told from one another.
constexpr DWORD64 kModuleSize = 0x10000;

// One scripted module: where it is, what its mapped name reads and how the validator judges it.
struct ScriptedModule {
    // Serves both as the module handle that the enumeration returns and as the start of the
    // address range that Find searches.
    DWORD64 base;
    // Also the key by which ScriptedValidator finds the verdict, so it must equal the path the
    // library passes on, letter case included.
    std::wstring name;
    uint32_t privileges;
    uint32_t status;
    // The validator's return value, kept apart from status because a module can be refused without
    // a status bit being set.
    BOOL judged;
    // Errors of the next mapped-name reads, one per read; an empty queue reads the name.
    std::deque<DWORD> nameErrors;
    // Every read fails with this error when it is not 0.
    DWORD alwaysFails = 0;
    // False makes the module's memory read as MEM_MAPPED. Together with alwaysFails the memory
    // query fails as well.
    bool image = true;
};

// Holds the input of a scripted walk and the tally of what the library did with it. Tests with
// several cases assign a fresh Script per case, which resets counters and frame position along
// with the input. The object itself stays where it is, so g_script remains valid.
struct Script {
    // One module list per enumeration; the last one repeats.
    std::vector<std::vector<ScriptedModule>> lists;
    // When empty, the image-path call fails instead of returning an empty name.
    std::wstring imagePath;
    bool enumerationFails = false;
    // Return addresses of the thread's frames, innermost first; the walk fails behind them when set.
    std::vector<DWORD64> frames;
    bool walkFailsAtEnd = false;
    bool wow64 = false;
    bool walkerAvailable = true;
    // Modules the validator knows besides the listed ones (loaded after the enumeration).
    std::vector<ScriptedModule> unlisted;

    // What the library did.
    unsigned enumerations = 0;
    std::vector<DWORD> enumeratedIds;
    std::vector<std::wstring> validated;
    std::vector<uint32_t> validatedOptions;
    unsigned walkCalls = 0;
    unsigned extendedWalkCalls = 0;
    unsigned symInitializes = 0;
    unsigned symCleanups = 0;
    unsigned symLoads = 0;
    DWORD walkMachine = 0;
    // Index of the next frame to hand out. Nothing but a fresh Script sets it back, so a second
    // walk on the same script would go on where the first one stopped.
    size_t frameAt = 0;

    // Returns the list of the latest enumeration. The counter is raised before the list is read,
    // so the first enumeration gives lists[0]; with two lists, the second and every later one give
    // lists[1]. At least one list must be set, if only an empty one, because size() - 1 wraps
    // around for an empty outer vector.
    std::vector<ScriptedModule>& Current()
    {
        size_t at = enumerations == 0 ? 0 : enumerations - 1;
        return lists[at < lists.size() ? at : lists.size() - 1];
    }
    // The range is half open: a base of 0x20000000 covers addresses up to 0x2000FFFF. The current
    // list is searched before the unlisted modules, so it wins where both hold the same base.
    ScriptedModule* Find(DWORD64 address)
    {
        for (ScriptedModule& module : Current()) {
            if (address >= module.base && address < module.base + kModuleSize)
                return &module;
        }
        for (ScriptedModule& module : unlisted) {
            if (address >= module.base && address < module.base + kModuleSize)
                return &module;
        }
        return nullptr;
    }
};

// The replacement calls have fixed signatures with no room for a context pointer, so they reach
// the script through this global. They use it unchecked, which limits them to the time between
// SetUp and TearDown.
Script* g_script = nullptr;

BOOL ScriptedEnumerate(HANDLE, DWORD processId, HMODULE* modules, DWORD bytes, DWORD* needed)
{
    Script& script = *g_script;
    // Counted before the failure branch, so a failed enumeration is counted too, and before
    // Current(), which derives its index from the counter.
    ++script.enumerations;
    script.enumeratedIds.push_back(processId);
    if (script.enumerationFails) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    std::vector<ScriptedModule>& list = script.Current();
    *needed = static_cast<DWORD>(list.size() * sizeof(HMODULE));
    // needed has already been given the size of the whole list, whatever the buffer holds, and
    // only handles that fit completely are copied. For three 8-byte handles and a 16-byte buffer,
    // needed is 24 and two handles are written.
    for (size_t i = 0; i < list.size() && (i + 1) * sizeof(HMODULE) <= bytes; ++i)
        modules[i] = reinterpret_cast<HMODULE>(list[i].base);
    return TRUE;
}

DWORD ScriptedImagePath(HANDLE, LPWSTR name, DWORD units)
{
    if (g_script->imagePath.empty()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    lstrcpynW(name, g_script->imagePath.c_str(), static_cast<int>(units));
    return static_cast<DWORD>(g_script->imagePath.size());
}

DWORD ScriptedMappedName(HANDLE, LPVOID address, LPWSTR name, DWORD units)
{
    ScriptedModule* module = g_script->Find(reinterpret_cast<DWORD64>(address));
    if (!module) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return 0;
    }
    // A fixed error takes precedence over the queue. A queued error is used up by one read, so a
    // queue of one entry fails once and the next read of the same module gives its name.
    DWORD error = module->alwaysFails;
    if (!error && !module->nameErrors.empty()) {
        error = module->nameErrors.front();
        module->nameErrors.pop_front();
    }
    if (error) {
        SetLastError(error);
        return 0;
    }
    // The copy is cut to units - 1 characters, while the returned length is that of the full name.
    // The two agree as long as the buffer can hold the name.
    lstrcpynW(name, module->name.c_str(), static_cast<int>(units));
    return static_cast<DWORD>(module->name.size());
}

BOOL ScriptedModuleInformation(HANDLE, HMODULE module, LPMODULEINFO info, DWORD)
{
    auto base = reinterpret_cast<DWORD64>(module);
    info->lpBaseOfDll = module;
    info->SizeOfImage = static_cast<DWORD>(kModuleSize);
    // The offset is arbitrary but fixed: the aggregation test expects base + 0x1230 in each entry.
    info->EntryPoint = reinterpret_cast<LPVOID>(base + 0x1230);
    return TRUE;
}

SIZE_T ScriptedVirtualQuery(HANDLE, LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T bytes)
{
    ScriptedModule* module = g_script->Find(reinterpret_cast<DWORD64>(address));
    if (!module) {
        // Memory of no module: a private allocation.
        std::memset(info, 0, bytes);
        info->Type = MEM_PRIVATE;
        return bytes;
    }
    // With name and memory query both failing, the module looks like part of a process that is
    // gone. A module whose name alone is unreadable still answers MEM_IMAGE, and the walk is
    // expected to judge the two differently.
    if (module->alwaysFails && !module->image) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memset(info, 0, bytes);
    info->Type = module->image ? MEM_IMAGE : MEM_MAPPED;
    return bytes;
}

DWORD ScriptedModuleFileName(HANDLE, HMODULE module, LPWSTR name, DWORD units)
{
    ScriptedModule* found = g_script->Find(reinterpret_cast<DWORD64>(module));
    lstrcpynW(name, found ? found->name.c_str() : L"C:\\unknown.dll", static_cast<int>(units));
    // Returns 1 whatever the length of the name, so the value tells success but not how much was
    // written.
    return 1;
}

BOOL ScriptedThreadContext(HANDLE, LPCONTEXT context)
{
    context->Rip = g_script->frames.empty() ? 0 : g_script->frames[0];
    context->Rsp = 0x7000;
    return TRUE;
}

// Takes the path by its given length, records the call, and then looks for an exact name in the
// current list and after that among the unlisted modules. An unknown name yields FALSE with every
// value 0. Because calls are recorded before the lookup, the tests can count how often a verdict
// was asked for.
BOOL ScriptedValidator(const wchar_t* path, uint32_t pathLength, uint64_t, uint64_t fileKey, ValidationEntry* entry,
                       uint32_t options)
{
    Script& script = *g_script;
    std::wstring name(path, pathLength);
    script.validated.push_back(name);
    script.validatedOptions.push_back(options);
    EXPECT_EQ(fileKey, 0u);
    entry->fileKey = 0;
    entry->privilegeMask = 0;
    entry->statusFlags = 0;
    auto judge = [&](const ScriptedModule& module) {
        entry->privilegeMask = module.privileges;
        entry->statusFlags = module.status;
        return module.judged;
    };
    for (const ScriptedModule& module : script.Current()) {
        if (module.name == name)
            return judge(module);
    }
    for (const ScriptedModule& module : script.unlisted) {
        if (module.name == name)
            return judge(module);
    }
    return FALSE;
}

// The stack walker's side: one frame per call from the script.
BOOL WINAPI ScriptedSymInitialize(HANDLE, PCSTR, BOOL invade)
{
    // With this argument true, SymInitialize would enumerate and load the target's modules by
    // itself. The walk is expected to register them one by one through SymLoadModuleEx, which
    // symLoads counts.
    EXPECT_FALSE(invade);
    ++g_script->symInitializes;
    return TRUE;
}

BOOL WINAPI ScriptedSymCleanup(HANDLE)
{
    ++g_script->symCleanups;
    return TRUE;
}

DWORD64 WINAPI ScriptedSymLoadModule(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64 base, DWORD, PMODLOAD_DATA, DWORD)
{
    ++g_script->symLoads;
    // The real function returns the load address on success and 0 on failure, so handing back the
    // base reads as success.
    return base;
}

// Shared by both walkers, whose frame structures are different types with the same AddrPC and
// AddrReturn members. For frames {A, B} the calls give A returning to B, then B returning to 0.
// Behind the last frame the call either fails with ERROR_NOACCESS or succeeds with a program
// counter of 0, which marks the end of the stack.
template <typename Frame>
BOOL NextFrame(DWORD machine, Frame* frame)
{
    Script& script = *g_script;
    script.walkMachine = machine;
    if (script.frameAt >= script.frames.size()) {
        if (script.walkFailsAtEnd) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        frame->AddrPC.Offset = 0;
        return TRUE;
    }
    frame->AddrPC.Offset = script.frames[script.frameAt++];
    frame->AddrReturn.Offset = script.frameAt < script.frames.size() ? script.frames[script.frameAt] : 0;
    return TRUE;
}

BOOL WINAPI ScriptedStackWalk64(DWORD machine, HANDLE, HANDLE, LPSTACKFRAME64 frame, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                                PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                PTRANSLATE_ADDRESS_ROUTINE64)
{
    ++g_script->walkCalls;
    return NextFrame(machine, frame);
}

BOOL WINAPI ScriptedStackWalkEx(DWORD machine, HANDLE, HANDLE, LPSTACKFRAME_EX frame, PVOID,
                                PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                                PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64, DWORD)
{
    ++g_script->extendedWalkCalls;
    return NextFrame(machine, frame);
}

PVOID WINAPI ScriptedFunctionTable(HANDLE, DWORD64)
{
    return nullptr;
}

DWORD64 WINAPI ScriptedModuleBase(HANDLE, DWORD64 address)
{
    ScriptedModule* module = g_script->Find(address);
    return module ? module->base : 0;
}

BOOL WINAPI ScriptedIsWow64(HANDLE, PBOOL wow64)
{
    *wow64 = g_script->wow64;
    return TRUE;
}

BOOL WINAPI ScriptedWow64Context(HANDLE, PWOW64_CONTEXT context)
{
    // The registers of this context have 32 bits, so the frames of a WOW64 case must lie below 4
    // GB to survive the cast.
    context->Eip = g_script->frames.empty() ? 0 : static_cast<DWORD>(g_script->frames[0]);
    context->Esp = context->Ebp = 0x7000;
    return TRUE;
}

// Sets the five values that every scripted module needs. The error queue, the fixed error and the
// image flag keep their defaults, and tests that need others change them on the returned object.
ScriptedModule Module(DWORD64 base, const wchar_t* name, uint32_t privileges, uint32_t status, BOOL judged)
{
    ScriptedModule module;
    module.base = base;
    module.name = name;
    module.privileges = privileges;
    module.status = status;
    module.judged = judged;
    return module;
}

// Verified modules: one of the build root (privilege 1) and two of the ZOV root (privilege 9).
ScriptedModule Main() { return Module(0x10000000, L"C:\\app\\main.exe", 0x1, 0x12, TRUE); }
// 0x9 contains the bit of 0x1, so a ZOV module next to a module with 0x1 still leaves 0x1 in
// common.
ScriptedModule Zov(DWORD64 base, const wchar_t* name) { return Module(base, name, 0x9, 0x12, TRUE); }
ScriptedModule Unsigned(DWORD64 base, const wchar_t* name) { return Module(base, name, 0, 0x1, FALSE); }

// A thread of this process parked on an event, for the thread-id forms.
class ParkedThread {
public:
    ParkedThread()
        : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          thread_(CreateThread(nullptr, 0, Park, stop_, 0, &id_))
    {
    }
    ~ParkedThread()
    {
        SetEvent(stop_);
        // The thread still waits on stop_, so it has to be finished before that handle is closed.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(stop_);
    }
    DWORD Id() const { return id_; }

private:
    static DWORD WINAPI Park(LPVOID stop)
    {
        WaitForSingleObject(stop, INFINITE);
        return 0;
    }
    // The order of these members matters, because they are initialised in it. stop_ must exist
    // before the thread receives it, and id_ must be zeroed before CreateThread writes to it;
    // declared after thread_, its initialiser would overwrite the id.
    HANDLE stop_;
    DWORD id_ = 0;
    HANDLE thread_;
};

class ProcessModulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script = &script;
        walker.available = true;
        walker.SymInitialize = ScriptedSymInitialize;
        walker.SymCleanup = ScriptedSymCleanup;
        walker.SymLoadModuleEx = ScriptedSymLoadModule;
        walker.StackWalk64 = ScriptedStackWalk64;
        walker.StackWalkEx = ScriptedStackWalkEx;
        walker.SymFunctionTableAccess64 = ScriptedFunctionTable;
        walker.SymGetModuleBase64 = ScriptedModuleBase;
        walker.IsWow64Process = ScriptedIsWow64;
        walker.Wow64GetThreadContext = ScriptedWow64Context;
        // The entries are positional and follow the member order of ProcessWalkCalls.
        // ScriptedModuleFileName fills two neighbouring slots.
        calls = ProcessWalkCalls{ScriptedEnumerate,      ScriptedImagePath,     ScriptedMappedName,
                                 ScriptedModuleInformation, ScriptedVirtualQuery, ScriptedModuleFileName,
                                 ScriptedModuleFileName, ScriptedThreadContext, &walker,
                                 ScriptedValidator};
        // The table is passed by address and in turn points to walker. Both are fixture members,
        // so they live until TearDown takes them out.
        SetProcessWalkCalls(&calls);
        savedProcessOfThread = Engine().GetProcessIdOfThread;
        Engine().GetProcessIdOfThread = ::GetProcessIdOfThread;
        savedHonour = HonourZovPrivilege();
        // Most tests look at the plain aggregation and the caller check, which the switch can
        // bypass, so it is off unless a test turns it on.
        SetHonourZovPrivilege(false);
    }
    void TearDown() override
    {
        SetProcessWalkCalls(nullptr);
        Engine().GetProcessIdOfThread = savedProcessOfThread;
        SetHonourZovPrivilege(savedHonour);
        // The record belongs to the caller and lies on the process heap, so the test frees it with
        // HeapFree.
        if (record)
            HeapFree(GetProcessHeap(), 0, record);
        g_script = nullptr;
    }

    // Runs the walk on this process (or the given id) with a caller status of 0x2.
    BOOL Run(uint32_t options = 0, DWORD id = GetCurrentProcessId())
    {
        // Copied at the start of each run, because tests replace the whole script after SetUp has
        // filled the walker.
        walker.available = script.walkerAvailable;
        // Frees the record of the previous run, so references obtained through Entry do not
        // survive another Run.
        if (record)
            HeapFree(GetProcessHeap(), 0, record);
        record = nullptr;
        // A recognisable value, so that a refused walk which is expected to report 0 has to write
        // it.
        privileges = 0x5A5A5A5A;
        status = kStatusVerified;
        return WalkProcessModules(id, &privileges, &status, &record, options);
    }
    // The index must be below the record's entryCount, and a successful Run must have come before.
    ValidationEntry& Entry(uint32_t i) { return ResultsEntries(record)[i]; }

    Script script;
    StackWalkApi walker;
    ProcessWalkCalls calls{};
    GetProcessIdOfThreadFn savedProcessOfThread = nullptr;
    bool savedHonour = true;
    ValidationResultsHeader* record = nullptr;
    uint32_t privileges = 0;
    uint32_t status = 0;
};

struct AggregationCase {
    const char* name;
    std::vector<ScriptedModule> modules;
    uint32_t privileges;
    uint32_t status;
};

TEST_F(ProcessModulesTest, AggregatesTheModuleVerdictsIntoTheHeader)
{
    // Common privileges are kept: 0x1 & 0x9 = 0x1. A module without a privilege, or one that is
    // refused, brings the result to 0; undetermined outranks 0x1 but not 0. For the status, not
    // trusted (0x1) outranks not judged (0x8), which outranks verified (0x2), in whatever order
    // the modules come. The header carries just that one bit, so modules with 0x12 or 0x10A still
    // give 0x2.
    const AggregationCase cases[] = {
        {"all verified with privilege 1", {Main(), Module(0x20000000, L"C:\\app\\a.dll", 0x1, 0x12, TRUE)}, 0x1, 0x2},
        {"a ZOV module keeps the common privilege", {Main(), Zov(0x20000000, L"C:\\app\\z.dll")}, 0x1, 0x2},
        {"an unsigned module marked not trusted", {Main(), Unsigned(0x20000000, L"C:\\app\\u.dll")}, 0, 0x1},
        // A module the engine could not judge (a path too long, a file that cannot be opened)
        // vouches for nothing: the process keeps no privilege.
        {"a refused module with nothing marked",
         {Main(), Module(0x20000000, L"C:\\app\\gone.dll", 0, 0, FALSE)},
         0,
         0x8},
        {"an unjudged module first", {Module(0x20000000, L"C:\\app\\gone.dll", 0, 0, FALSE), Main()}, 0, 0x8},
        {"an uncheckable module", {Main(), Module(0x20000000, L"C:\\app\\x.dll", 0, 0x8, FALSE)}, 0, 0x8},
        {"not trusted, then not judged",
         {Unsigned(0x20000000, L"C:\\app\\u.dll"), Module(0x30000000, L"C:\\app\\gone.dll", 0, 0, FALSE)},
         0,
         0x1},
        {"not trusted after uncheckable",
         {Main(), Module(0x20000000, L"C:\\app\\x.dll", 0, 0x8, FALSE), Unsigned(0x30000000, L"C:\\app\\u.dll")},
         0,
         0x1},
        {"verified after not trusted stays not trusted",
         {Unsigned(0x20000000, L"C:\\app\\u.dll"), Main()},
         0,
         0x1},
        {"an undetermined module", {Main(), Module(0x20000000, L"C:\\app\\c.dll", kAll, 0x10A, TRUE)}, kAll, 0x2},
        // Undetermined is not every privilege: the modules after it do not narrow it into a grant.
        {"an undetermined module first",
         {Module(0x20000000, L"C:\\app\\c.dll", kAll, 0x10A, TRUE), Main()},
         kAll,
         0x2},
        {"undetermined, then verified without privilege",
         {Module(0x20000000, L"C:\\app\\c.dll", kAll, 0x10A, TRUE),
          Module(0x30000000, L"C:\\app\\o.dll", 0, 0x2, TRUE)},
         0,
         0x2},
        {"only undetermined modules", {Module(0x20000000, L"C:\\app\\c.dll", kAll, 0x40A, TRUE)}, kAll, 0x2},
        {"verified without privilege", {Main(), Module(0x20000000, L"C:\\app\\o.dll", 0, 0x2, TRUE)}, 0, 0x2},
    };
    for (const AggregationCase& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script{};
        script.lists = {c.modules};
        ASSERT_TRUE(Run());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->recordKind, 0u);
        EXPECT_EQ(record->entryCount, c.modules.size());
        EXPECT_EQ(record->totalSize, ValidationResultsSize(static_cast<uint32_t>(c.modules.size())));
        EXPECT_EQ(record->privilegeMask, c.privileges);
        EXPECT_EQ(record->statusFlags, c.status);
        // The out parameters have to repeat the header, so a caller may read either.
        EXPECT_EQ(privileges, c.privileges);
        EXPECT_EQ(status, c.status);
        for (uint32_t i = 0; i < record->entryCount; ++i) {
            EXPECT_EQ(std::wstring(Entry(i).path), c.modules[i].name);
            EXPECT_EQ(Entry(i).moduleBase, c.modules[i].base);
            EXPECT_EQ(Entry(i).imageSize, kModuleSize);
            EXPECT_EQ(Entry(i).entryPoint, c.modules[i].base + 0x1230);
        }
    }
}

TEST_F(ProcessModulesTest, PassesTheOptionsWithoutTheWalkBitsAndStripsTheNtPrefix)
{
    script.lists = {{Main(), Module(0x20000000, L"\\??\\C:\\app\\a.dll", 0x1, 0x12, TRUE)}};
    script.lists[0][1].name = L"\\??\\C:\\app\\a.dll";
    // The validator sees the stripped name, so it judges by that.
    script.unlisted = {Module(0x20000000, L"C:\\app\\a.dll", 0x1, 0x12, TRUE)};
    // The options add up to 0x2C02. Without the two walk bits 0x400 and 0x800 that leaves 0x2002,
    // the value each validator call must see. A thread id is passed because 0x400 asks for one.
    ASSERT_TRUE(Run(0x2000 | 0x400 | 0x800 | 0x2, GetCurrentThreadId()));
    ASSERT_EQ(script.validated.size(), 2u);
    EXPECT_EQ(script.validated[1], L"C:\\app\\a.dll");
    EXPECT_EQ(std::wstring(Entry(1).path), L"C:\\app\\a.dll");
    for (uint32_t options : script.validatedOptions)
        EXPECT_EQ(options, 0x2002u);
}

TEST_F(ProcessModulesTest, MarksTheMainImageByTheImagePathOrTakesTheFirstModule)
{
    script.lists = {{Module(0x10000000, L"C:\\app\\first.exe", 0x1, 0x12, TRUE),
                     Module(0x20000000, L"C:\\APP\\Main.exe", 0x1, 0x12, TRUE)}};
    script.imagePath = L"\\??\\c:\\app\\main.EXE";
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry(0).isMainImage, 0);
    EXPECT_EQ(Entry(1).isMainImage, 1);

    // The image path in its device form, the mapped name in its drive form (as Wine gives them).
    wchar_t device[MAX_PATH];
    ASSERT_NE(QueryDosDeviceW(L"C:", device, MAX_PATH), 0u);
    script.imagePath = std::wstring(device) + L"\\app\\main.exe";
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry(0).isMainImage, 0);
    EXPECT_EQ(Entry(1).isMainImage, 1);

    // An empty path makes the image-path call fail, and the mark falls back to the first module.
    script.imagePath.clear();
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry(0).isMainImage, 1);
    EXPECT_EQ(Entry(1).isMainImage, 0);
}

TEST_F(ProcessModulesTest, AZovMainImageGivesTheHeaderItsOwnVerdictWhileTheSwitchIsOn)
{
    for (bool honour : {true, false}) {
        SCOPED_TRACE(honour ? "switch on" : "switch off");
        script = Script{};
        // Plain aggregation gives privileges 0 and status 0x1 because of the unsigned module. With
        // the switch on, the main image's own 0x9 and 0x12 replace both, including bit 0x10, which
        // aggregation would not carry into the header.
        script.lists = {{Unsigned(0x10000000, L"C:\\app\\u.dll"), Module(0x20000000, L"C:\\app\\main.exe", 0x9, 0x12, TRUE)}};
        script.imagePath = L"C:\\app\\main.exe";
        script.frames = {0x20000100};
        SetHonourZovPrivilege(honour);
        ASSERT_TRUE(Run(0x400, GetCurrentThreadId()));
        EXPECT_EQ(record->privilegeMask, honour ? 0x9u : 0u);
        EXPECT_EQ(record->statusFlags, honour ? 0x12u : 0x1u);
        EXPECT_EQ(privileges, record->privilegeMask);
        EXPECT_EQ(status, record->statusFlags);
        // Either way there is no caller check: overridden, or nothing verified.
        EXPECT_EQ(script.walkCalls, 0u);
    }
}

TEST_F(ProcessModulesTest, RefusesWhatCannotBeWalked)
{
    struct Refusal {
        const char* name;
        bool emptyList;
        bool enumerationFails;
        uint32_t options;
    };
    // The third row has a good module list and still fails: 0x800 is refused without 0x400.
    const Refusal refusals[] = {
        {"an empty module list", true, false, 0},
        {"a list that cannot be read", false, true, 0},
        {"option 0x800 alone", false, false, 0x800},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        script = Script{};
        script.lists = {r.emptyList ? std::vector<ScriptedModule>{} : std::vector<ScriptedModule>{Main()}};
        script.enumerationFails = r.enumerationFails;
        EXPECT_FALSE(Run(r.options));
        EXPECT_EQ(record, nullptr);
        // Run started this at 0x5A5A5A5A, so the refusal itself wrote the 0.
        EXPECT_EQ(privileges, 0u);
        EXPECT_TRUE(script.validated.empty());
    }
}

TEST_F(ProcessModulesTest, NullOutArgumentsDoNothing)
{
    script.lists = {{Main()}};
    // Unlike the refusals above, a null argument must leave the other out values alone, hence a
    // start value that the walk would not produce from this script.
    uint32_t p = 7;
    uint32_t s = kStatusVerified;
    ValidationResultsHeader* r = nullptr;
    EXPECT_FALSE(WalkProcessModules(GetCurrentProcessId(), nullptr, &s, &r, 0));
    EXPECT_FALSE(WalkProcessModules(GetCurrentProcessId(), &p, nullptr, &r, 0));
    EXPECT_FALSE(WalkProcessModules(GetCurrentProcessId(), &p, &s, nullptr, 0));
    EXPECT_EQ(script.enumerations, 0u);
    EXPECT_EQ(p, 7u);
    EXPECT_EQ(s, kStatusVerified);
}

TEST_F(ProcessModulesTest, GrowsTheModuleBufferToWhatTheEnumerationAsks)
{
    std::vector<ScriptedModule> many;
    // 1500 handles of 8 bytes take 12000 bytes. Two enumerations mean that the first buffer was
    // too small and the second, sized by the reported need, held everything. The last entry is
    // compared to show that the list was not cut off.
    for (DWORD64 i = 0; i < 1500; ++i)
        many.push_back(Module(0x100000000 + i * kModuleSize, (L"C:\\m\\" + std::to_wstring(i) + L".dll").c_str(), 1,
                              0x12, TRUE));
    script.lists = {many};
    ASSERT_TRUE(Run());
    EXPECT_EQ(script.enumerations, 2u);
    ASSERT_EQ(record->entryCount, 1500u);
    EXPECT_EQ(Entry(1499).moduleBase, many[1499].base);
    EXPECT_EQ(record->privilegeMask, 1u);
}

TEST_F(ProcessModulesTest, AModuleUnloadedDuringTheWalkRestartsTheEnumeration)
{
    ScriptedModule leaving = Module(0x20000000, L"C:\\app\\leaving.dll", 0, 0x1, FALSE);
    // The failing name read happens in the first pass, and the second enumeration returns the list
    // without this module. Its verdict would have brought the header to privileges 0 and status
    // 0x1, so the 1 and 0x2 below show that nothing of the abandoned pass is kept.
    leaving.nameErrors = {ERROR_INVALID_PARAMETER};
    script.lists = {{Main(), leaving, Module(0x30000000, L"C:\\app\\b.dll", 0x1, 0x12, TRUE)},
                    {Main(), Module(0x30000000, L"C:\\app\\b.dll", 0x1, 0x12, TRUE)}};
    ASSERT_TRUE(Run());
    EXPECT_EQ(script.enumerations, 2u);
    ASSERT_EQ(record->entryCount, 2u);
    EXPECT_EQ(std::wstring(Entry(1).path), L"C:\\app\\b.dll");
    EXPECT_EQ(record->privilegeMask, 1u);
    EXPECT_EQ(record->statusFlags, 0x2u);
}

TEST_F(ProcessModulesTest, AfterTwoRestartsAnUnreadableNameIsJudgedWhereItStands)
{
    struct Case {
        const char* name;
        DWORD error;
        bool image;
        uint32_t entryPrivileges;
        uint32_t entryStatus;
        uint32_t privileges;
        uint32_t status;
        const wchar_t* path;
    };
    // Each error recurs on every read, so the walk restarts twice and then settles the entry in
    // its third pass. An image with an unreadable name keeps undetermined privileges in its entry,
    // yet the header gets 0 because the module was not verified. In the last row the memory query
    // fails too, and the module counts as not trusted.
    const Case cases[] = {
        {"a name too long", ERROR_MORE_DATA, true, 0, 0x8, 0, 0x8, L"File or path too long, not trusted\n"},
        {"an image whose name cannot be read", ERROR_INVALID_HANDLE, true, kAll, 0x8, 0, 0x8, L""},
        {"a process that exited", ERROR_PARTIAL_COPY, false, 0, 0x1, 0, 0x1, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script{};
        ScriptedModule odd = Module(0x20000000, L"C:\\app\\odd.dll", 0x1, 0x12, TRUE);
        odd.alwaysFails = c.error;
        odd.image = c.image;
        script.lists = {{Main(), odd}};
        ASSERT_TRUE(Run());
        EXPECT_EQ(script.enumerations, 3u);
        EXPECT_EQ(std::wstring(Entry(1).path), c.path);
        EXPECT_EQ(Entry(1).privilegeMask, c.entryPrivileges);
        EXPECT_EQ(Entry(1).statusFlags, c.entryStatus);
        EXPECT_EQ(record->privilegeMask, c.privileges);
        EXPECT_EQ(record->statusFlags, c.status);
        // The main image is judged once per pass; the odd module never.
        EXPECT_EQ(script.validated.size(), 3u);
    }
}

TEST_F(ProcessModulesTest, AThreadIdWithoutTheWalkOptionIsTakenAsAProcessId)
{
    ParkedThread thread;
    script.lists = {{Main()}};
    script.frames = {0x10000100};
    // The result is left unchecked, because it depends on whether a process with that number
    // happens to exist.
    Run(0, thread.Id());
    // Whatever process has that number (most often none), it is the one asked for.
    for (DWORD id : script.enumeratedIds)
        EXPECT_EQ(id, thread.Id());
    EXPECT_EQ(script.walkCalls, 0u);

    // With 0x400 the same number is resolved to the process that owns the thread, which is this
    // one. The frames are still unread, since the first run made no walk.
    ASSERT_TRUE(Run(0x400, thread.Id()));
    ASSERT_FALSE(script.enumeratedIds.empty());
    EXPECT_EQ(script.enumeratedIds.back(), GetCurrentProcessId());
    EXPECT_GT(script.walkCalls, 0u);
}

TEST_F(ProcessModulesTest, TheWalkOptionNeedsTheThreadToProcessBinding)
{
    // Without this entry point a thread id cannot be turned into a process id, so the walk has to
    // refuse before it enumerates anything. TearDown puts the saved pointer back.
    Engine().GetProcessIdOfThread = nullptr;
    script.lists = {{Main()}};
    EXPECT_FALSE(Run(0x400, GetCurrentThreadId()));
    EXPECT_EQ(script.enumerations, 0u);
}

// kA and kB are the bases of the ZOV modules and kPlain that of a verified module without the ZOV
// privilege. kU and kLate belong to modules that the validator knows but the enumeration does not
// return. All five lie below 4 GB, as the WOW64 cases need.
constexpr DWORD64 kA = 0x20000000;
constexpr DWORD64 kB = 0x30000000;
constexpr DWORD64 kU = 0x40000000;
constexpr DWORD64 kLate = 0x50000000;
constexpr DWORD64 kPlain = 0x60000000;

struct CallerCase {
    const char* name;
    std::vector<DWORD64> frames;
    uint32_t status;
    // Lists the main module alone and moves kA and kB to the unlisted ones, so that the verdicts
    // on the callers have to be made during the walk.
    bool oneEntry = false;
    bool wow64 = false;
    bool walkerEnds = false;
};

TEST_F(ProcessModulesTest, ChecksTheCallersOfAThread)
{
    // Two different ZOV modules among the callers keep 0x2; otherwise bit 0x40 is added, giving
    // 0x42. In the first row kA and kB settle it before kU is reached. The same module twice
    // counts once, and a verified module such as kPlain in between does no harm. Code outside any
    // image, or a module missing from a full list, breaks the chain even if ZOV callers follow.
    // With a single entry the callers are judged on the spot, though not for WOW64.
    const CallerCase cases[] = {
        {"two ZOV callers", {kA + 0x100, kB + 0x200, kU + 0x10}, 0x2},
        {"an unlisted module between them", {kA + 0x100, kLate + 0x10, kB + 0x200}, 0x42},
        {"one ZOV module twice", {kA + 0x100, kA + 0x300, kU + 0x10}, 0x42},
        {"a verified module without the privilege between them", {kA + 0x100, kPlain + 0x10, kB + 0x200}, 0x2},
        {"code outside any image first", {0x7000, kA + 0x100, kB + 0x200}, 0x42},
        {"a stack that ends", {kA + 0x100}, 0x42},
        {"a stack the walker ends", {kA + 0x100, kPlain + 0x10}, 0x42, false, false, true},
        {"judged now: two ZOV callers", {kA + 0x100, kB + 0x200}, 0x2, true},
        {"judged now: an unsigned module between them", {kA + 0x100, kU + 0x10, kB + 0x200}, 0x42, true},
        {"WOW64: two ZOV callers", {kA + 0x100, kB + 0x200}, 0x2, false, true},
        {"WOW64: an unlisted module between them", {kA + 0x100, kLate + 0x10, kB + 0x200}, 0x42, false, true},
        {"WOW64 of one module: two ZOV callers", {kA + 0x100, kB + 0x200}, 0x42, true, true},
    };
    ParkedThread thread;
    for (const CallerCase& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script{};
        std::vector<ScriptedModule> listed = {Main(), Zov(kA, L"C:\\app\\a.dll"), Zov(kB, L"C:\\app\\b.dll"),
                                              Module(kPlain, L"C:\\app\\plain.dll", 0x1, 0x12, TRUE)};
        script.unlisted = {Zov(kLate, L"C:\\app\\late.dll"), Unsigned(kU, L"C:\\app\\u.dll")};
        // The two ZOV modules are copied before resize removes them from the list.
        if (c.oneEntry) {
            script.unlisted.push_back(listed[1]);
            script.unlisted.push_back(listed[2]);
            listed.resize(1);
        }
        script.lists = {listed};
        script.frames = c.frames;
        script.wow64 = c.wow64;
        script.walkFailsAtEnd = c.walkerEnds;
        ASSERT_TRUE(Run(0x400, thread.Id()));
        EXPECT_EQ(record->statusFlags, c.status);
        EXPECT_EQ(status, c.status);
        // The caller check marks the status only; the privileges stay those of the aggregation,
        // 0x1 & 0x9 = 0x1.
        EXPECT_EQ(record->privilegeMask, 0x1u);
        EXPECT_EQ(script.symInitializes, 1u);
        EXPECT_EQ(script.symCleanups, 1u);
        EXPECT_EQ(script.walkMachine, static_cast<DWORD>(c.wow64 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_AMD64));
        // The walker that the case must not use has no calls: StackWalk64 for WOW64 threads,
        // StackWalkEx for the others.
        EXPECT_EQ(c.wow64 ? script.walkCalls : script.extendedWalkCalls, 0u);
        // Outside WOW64 each listed module is registered once with the symbol handler; for WOW64
        // none is.
        EXPECT_EQ(script.symLoads, c.wow64 ? size_t{0} : listed.size());
    }
}

TEST_F(ProcessModulesTest, WalksAtMostSixteenFrames)
{
    ParkedThread thread;
    script.lists = {{Main(), Module(kPlain, L"C:\\app\\plain.dll", 0x1, 0x12, TRUE)}};
    // All 40 frames lie in one verified module without the ZOV privilege, so neither a second ZOV
    // caller nor a broken chain ends the walk early. What stops it is the limit of 16, and the
    // status is then marked.
    for (int i = 0; i < 40; ++i)
        script.frames.push_back(kPlain + 0x10 + i);
    ASSERT_TRUE(Run(0x400, thread.Id()));
    EXPECT_EQ(script.walkCalls, 16u);
    EXPECT_EQ(record->statusFlags, 0x42u);
}

TEST_F(ProcessModulesTest, ACallerCheckThatCannotBeMadeLeavesTheRecord)
{
    ParkedThread thread;
    for (bool available : {false, true}) {
        SCOPED_TRACE(available ? "walker fails" : "walker missing");
        script = Script{};
        script.lists = {{Main(), Zov(kA, L"C:\\app\\a.dll"), Module(kPlain, L"C:\\app\\plain.dll", 0x1, 0x12, TRUE)}};
        // The walker yields not even the innermost frame.
        script.walkFailsAtEnd = true;
        script.walkerAvailable = available;
        ASSERT_TRUE(Run(0x400, thread.Id()));
        // No 0x40 here: without a single frame there is nothing to conclude from. The walker that
        // fails after some frames, in the caller cases above, does lead to the mark.
        EXPECT_EQ(record->statusFlags, 0x2u);
        EXPECT_EQ(script.walkCalls, available ? 1u : 0u);
    }
}

TEST_F(ProcessModulesTest, TheZovSwitchSkipsTheCallerCheckOnRequestOrForAZovHeader)
{
    ParkedThread thread;
    struct Case {
        const char* name;
        bool honour;
        uint32_t options;
        uint32_t mainPrivileges;
        unsigned walks;
    };
    // 0xC00 is 0x400 | 0x800, a walk with the request to skip the caller check, which is honoured
    // only while the switch is on. The main image is the first module, since no image path is
    // scripted. Undetermined privileges do not count as the ZOV privilege and therefore do not
    // skip the check.
    const Case cases[] = {
        {"0x800 with the switch on", true, 0xC00, 0x1, 0},
        {"0x800 with the switch off", false, 0xC00, 0x1, 1},
        {"a ZOV main image with the switch on", true, 0x400, 0x9, 0},
        {"a ZOV main image with the switch off", false, 0x400, 0x9, 1},
        {"an undetermined main image with the switch on", true, 0x400, kAll, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script{};
        ScriptedModule main = Main();
        main.privileges = c.mainPrivileges;
        script.lists = {{main, Zov(kA, L"C:\\app\\a.dll")}};
        script.frames = {kA + 0x10};
        SetHonourZovPrivilege(c.honour);
        ASSERT_TRUE(Run(c.options, thread.Id()));
        // SymInitialize runs once per caller check, so its count tells whether a check took place,
        // however many frames it read.
        EXPECT_EQ(script.symInitializes, c.walks);
    }
}

// Undetermined privileges are no ZOV privilege: a module judged undetermined neither verifies a
// caller frame nor counts as a ZOV one, whether its verdict comes from the record or is made now.
TEST_F(ProcessModulesTest, AnUndeterminedModuleIsNoZovCaller)
{
    constexpr DWORD64 kUndetermined = 0x70000000;
    ParkedThread thread;
    for (bool oneEntry : {false, true}) {
        SCOPED_TRACE(oneEntry ? "judged now" : "from the record");
        script = Script{};
        const ScriptedModule undetermined = Module(kUndetermined, L"C:\\app\\odd.dll", kAll, 0x40A, TRUE);
        std::vector<ScriptedModule> listed = {Main(), Zov(kA, L"C:\\app\\a.dll"), undetermined};
        script.unlisted = {Unsigned(kU, L"C:\\app\\u.dll")};
        if (oneEntry) {
            script.unlisted.push_back(listed[1]);
            script.unlisted.push_back(listed[2]);
            listed.resize(1);
        }
        script.lists = {listed};
        // kA supplies the one ZOV frame. Were the undetermined module counted as a second, the
        // status would stay 0x2.
        script.frames = {kA + 0x100, kUndetermined + 0x10, kU + 0x10};
        ASSERT_TRUE(Run(0x400, thread.Id()));
        EXPECT_EQ(record->statusFlags, 0x42u) << "one ZOV frame only";
    }

    // Nor does an undetermined main image stand for its process.
    SetHonourZovPrivilege(true);
    script = Script{};
    // The unsigned module sets the aggregate to privileges 0 and status 0x1. Both have to stand
    // even with the switch on, in contrast to a main image with 0x9.
    script.lists = {{Unsigned(kU, L"C:\\app\\u.dll"), Module(0x10000000, L"C:\\app\\main.exe", kAll, 0x40A, TRUE)}};
    script.imagePath = L"C:\\app\\main.exe";
    ASSERT_TRUE(Run());
    EXPECT_EQ(record->privilegeMask, 0u);
    EXPECT_EQ(record->statusFlags, 0x1u);
}

// The helper process of the tests: loads the build-signed and the unsigned fixture and parks its
// main thread on an event until the test ends.
class ModuleHost {
public:
    explicit ModuleHost(const std::vector<std::wstring>& libraries)
    {
        // Process id and tick count keep the event names apart when several test runs share a
        // session.
        std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        std::wstring readyName = L"Local\\qel-module-host-ready-" + tag;
        std::wstring stopName = L"Local\\qel-module-host-stop-" + tag;
        ready_ = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
        stop_ = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        // Keeps the folder of the test program including its last backslash, so the helper is
        // expected next to it.
        std::wstring program = std::wstring(self).substr(0, std::wstring(self).rfind(L'\\') + 1) +
                               L"validation_module_host.exe";
        std::wstring line = L"\"" + program + L"\" " + readyName + L" " + stopName;
        for (const std::wstring& library : libraries)
            line += L" \"" + library + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // CreateProcessW may write to the command line, hence the mutable data(). Handles are not
        // inherited; the helper opens the events by the names it is given.
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &info_))
            return;
        // The process handle is waited for as well, so a helper that exits early ends the wait at
        // once instead of after 60 seconds. Only index 0, the ready event, counts as started.
        HANDLE waits[] = {ready_, info_.hProcess};
        started_ = WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
    }
    ~ModuleHost()
    {
        // The helper is asked to end first and gets 30 seconds. It is terminated only after that,
        // so that no process stays behind when it hangs.
        SetEvent(stop_);
        if (info_.hProcess) {
            if (WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0)
                TerminateProcess(info_.hProcess, 1);
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
        CloseHandle(ready_);
        CloseHandle(stop_);
    }
    bool Started() const { return started_; }
    DWORD ProcessId() const { return info_.dwProcessId; }
    DWORD ThreadId() const { return info_.dwThreadId; }

private:
    HANDLE ready_ = nullptr;
    HANDLE stop_ = nullptr;
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

bool EndsWith(const std::wstring& text, const std::wstring& end)
{
    // The length test has to come first, because the pointer arithmetic would otherwise start
    // before the text. The comparison ignores letter case.
    return text.size() >= end.size() && CompareNoCase(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

// Judges by file name, as the tests chose the modules: the unsigned fixture is not trusted, every
// other module verified with the privileges the test sets (1 unless it says otherwise).
std::vector<std::wstring>* g_realPaths = nullptr;
// Shared with the validator callback, so SetUp sets it back to 0x1 for each test.
uint32_t g_realPrivileges = 0x1;
BOOL ByNameValidator(const wchar_t* path, uint32_t pathLength, uint64_t, uint64_t, ValidationEntry* entry, uint32_t)
{
    std::wstring name(path, pathLength);
    if (g_realPaths)
        g_realPaths->push_back(name);
    entry->fileKey = 0;
    if (EndsWith(name, L"\\unsigned.dll")) {
        entry->privilegeMask = 0;
        entry->statusFlags = kStatusNotTrusted;
        return FALSE;
    }
    entry->privilegeMask = g_realPrivileges;
    entry->statusFlags = kStatusVerified;
    return TRUE;
}

class RealProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the validator is filled in. The other slots stay null, and these tests depend on
        // the walk using the system's own calls there.
        calls.validateModule = ByNameValidator;
        SetProcessWalkCalls(&calls);
        g_realPaths = &paths;
        g_realPrivileges = 0x1;
        // Copies the whole engine table, of which TearDown restores just the three pointers
        // changed below.
        saved = Engine();
        Engine().GetProcessImageFileNameW = K32GetProcessImageFileNameW;
        Engine().EnumProcessModulesEx = K32EnumProcessModulesEx;
        Engine().GetProcessIdOfThread = ::GetProcessIdOfThread;
        savedHonour = HonourZovPrivilege();
        SetHonourZovPrivilege(false);
    }
    void TearDown() override
    {
        SetProcessWalkCalls(nullptr);
        g_realPaths = nullptr;
        Engine().GetProcessImageFileNameW = saved.GetProcessImageFileNameW;
        Engine().EnumProcessModulesEx = saved.EnumProcessModulesEx;
        Engine().GetProcessIdOfThread = saved.GetProcessIdOfThread;
        SetHonourZovPrivilege(savedHonour);
        // The test that binds the stack walker does not unbind it, so that happens here for all of
        // them.
        UnbindStackWalk();
    }

    ProcessWalkCalls calls{};
    std::vector<std::wstring> paths;
    LocalEngine saved;
    bool savedHonour = true;
};

void PrintResolved(const wchar_t* path, DWORD units)
{
    std::unique_ptr<wchar_t[]> resolved;
    DWORD code = ResolveFilePath(path, units, &resolved);
    std::printf("    resolved: %u \"%ls\"\n", static_cast<unsigned>(code), resolved ? resolved.get() : L"(as given)");
}

// Sorted, because the two ways of listing modules are compared as sets and not by their order.
std::vector<uint64_t> EntryBases(ValidationResultsHeader* record)
{
    std::vector<uint64_t> bases;
    for (uint32_t i = 0; i < record->entryCount; ++i)
        bases.push_back(ResultsEntries(record)[i].moduleBase);
    std::sort(bases.begin(), bases.end());
    return bases;
}

TEST_F(RealProcessTest, WalksTheModulesOfAHelperProcess)
{
    ModuleHost host({FixturePath(L"sha256.dll"), FixturePath(L"unsigned.dll")});
    ASSERT_TRUE(host.Started());

    // What Wine reports of another process, for the record.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, host.ProcessId());
    ASSERT_NE(process, nullptr);
    wchar_t text[1024];
    DWORD units = K32GetProcessImageFileNameW(process, text, 1024);
    std::printf("GetProcessImageFileNameW: %u \"%ls\"\n", static_cast<unsigned>(units), units ? text : L"");
    PrintResolved(text, units);
    HMODULE listed[1024];
    DWORD needed = 0;
    BOOL enumerated = K32EnumProcessModulesEx(process, listed, sizeof listed, &needed, LIST_MODULES_ALL);
    std::printf("EnumProcessModulesEx: %d, %u modules\n", enumerated, static_cast<unsigned>(needed / sizeof(HMODULE)));
    // needed can exceed the size of the buffer, so the index is also limited to the 1024 handles
    // that it holds.
    for (DWORD i = 0; enumerated && i < needed / sizeof(HMODULE) && i < 1024; ++i) {
        DWORD mapped = K32GetMappedFileNameW(process, listed[i], text, 1024);
        std::printf("  %p mapped %ls\n", static_cast<void*>(listed[i]), mapped ? text : L"(none)");
        PrintResolved(text, mapped);
    }
    CloseHandle(process);

    for (bool snapshot : {false, true}) {
        SCOPED_TRACE(snapshot ? "toolhelp snapshot" : "EnumProcessModulesEx");
        // A null entry point makes the walk list modules through the toolhelp snapshot instead.
        Engine().EnumProcessModulesEx = snapshot ? nullptr : K32EnumProcessModulesEx;
        paths.clear();
        uint32_t privileges = 0;
        uint32_t status = kStatusVerified;
        ValidationResultsHeader* record = nullptr;
        ASSERT_TRUE(WalkProcessModules(host.ProcessId(), &privileges, &status, &record, 0));
        ASSERT_NE(record, nullptr);
        // Comparable with the count taken earlier because the helper has loaded its libraries and
        // is parked.
        EXPECT_EQ(record->entryCount, needed / sizeof(HMODULE));
        EXPECT_EQ(paths.size(), record->entryCount);
        int mains = 0;
        bool signedSeen = false;
        bool unsignedSeen = false;
        for (uint32_t i = 0; i < record->entryCount; ++i) {
            const ValidationEntry& entry = ResultsEntries(record)[i];
            std::wstring path(entry.path);
            mains += entry.isMainImage;
            if (entry.isMainImage) {
                EXPECT_TRUE(EndsWith(path, L"\\validation_module_host.exe"));
            }
            signedSeen |= EndsWith(path, L"\\sha256.dll");
            unsignedSeen |= EndsWith(path, L"\\unsigned.dll");
            EXPECT_NE(entry.moduleBase, 0u);
            EXPECT_NE(entry.imageSize, 0u);
        }
        EXPECT_EQ(mains, 1);
        EXPECT_TRUE(signedSeen);
        EXPECT_TRUE(unsignedSeen);
        // The unsigned library alone is enough to bring the whole process to privilege 0 and not
        // trusted.
        EXPECT_EQ(privileges, 0u);
        EXPECT_EQ(status, kStatusNotTrusted);
        // Static so that the bases of the first round survive until the snapshot round compares
        // with them.
        static std::vector<uint64_t> first;
        if (!snapshot)
            first = EntryBases(record);
        else
            EXPECT_EQ(EntryBases(record), first);
        HeapFree(GetProcessHeap(), 0, record);
    }
}

TEST_F(RealProcessTest, JudgesTheHelpersModulesWithTheEngine)
{
    ModuleHost host({FixturePath(L"sha256.dll"), FixturePath(L"unsigned.dll")});
    ASSERT_TRUE(host.Started());
    size_t size = 0;
    EngineSources sources{};
    sources.storeTable = TestStoreTable(&size);
    sources.storeTableSize = size;
    // A named string, because sources keeps only the pointer and the text must last while the
    // engine uses it.
    std::wstring noCache = FixturePath(L"process-walk-no-cache");
    sources.cacheFile = noCache.c_str();
    SetEngineSources(&sources);
    ASSERT_TRUE(InitializeEngine(nullptr, nullptr));
    // Takes out the by-name validator that SetUp installed, so that the engine's own judgement is
    // used.
    SetProcessWalkCalls(nullptr);
    uint32_t privileges = 0;
    uint32_t status = kStatusVerified;
    ValidationResultsHeader* record = nullptr;
    BOOL walked = ValidateProcessModules(host.ProcessId(), &privileges, &status, &record, 0);
    // The engine is cleaned up before the result is asserted, because a failing ASSERT would leave
    // the test with it still initialised. The record is read afterwards and does not depend on the
    // engine.
    CleanupEngine();
    SetEngineSources(nullptr);
    ASSERT_TRUE(walked);
    ASSERT_NE(record, nullptr);
    int judged = 0;
    for (uint32_t i = 0; i < record->entryCount; ++i) {
        const ValidationEntry& entry = ResultsEntries(record)[i];
        std::wstring path(entry.path);
        std::printf("  %ls status 0x%x privileges 0x%x\n", entry.path, entry.statusFlags, entry.privilegeMask);
        if (EndsWith(path, L"\\sha256.dll") || EndsWith(path, L"\\validation_module_host.exe")) {
            // The build's signer lies in both test stores.
            EXPECT_EQ(entry.statusFlags & 0x3, kStatusVerified);
            EXPECT_EQ(entry.privilegeMask, 0x9u);
            ++judged;
        } else if (EndsWith(path, L"\\unsigned.dll")) {
            EXPECT_EQ(entry.statusFlags, kStatusNotTrusted);
            EXPECT_EQ(entry.privilegeMask, 0u);
            ++judged;
        }
    }
    // Counts the helper and its two libraries, so a walk that misses one of them fails although no
    // entry was wrong.
    EXPECT_EQ(judged, 3);
    // Wine's own system modules are unsigned builtins, and so is the unsigned fixture.
    EXPECT_EQ(privileges, 0u);
    EXPECT_EQ(status, kStatusNotTrusted);
    HeapFree(GetProcessHeap(), 0, record);
}

TEST_F(RealProcessTest, WalksTheCallersOfTheHelpersParkedThread)
{
    ModuleHost host({FixturePath(L"sha256.dll")});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(BindStackWalk());
    // Wine's walker reaches the parked thread's frames (ntdll, kernelbase, the program, kernel32):
    // with every module of the ZOV privilege the two innermost suffice, with none the walk runs
    // out of frames unmarked by any.
    for (uint32_t modulePrivileges : {0x9u, 0x1u}) {
        SCOPED_TRACE(modulePrivileges);
        g_realPrivileges = modulePrivileges;
        uint32_t privileges = 0;
        uint32_t status = kStatusVerified;
        ValidationResultsHeader* record = nullptr;
        // Passes the helper's main thread id, not its process id, as option 0x400 requires.
        ASSERT_TRUE(WalkProcessModules(host.ThreadId(), &privileges, &status, &record, 0x400));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->privilegeMask, modulePrivileges);
        EXPECT_EQ(status, modulePrivileges == 0x9 ? 0x2u : 0x42u);
        EXPECT_EQ(record->statusFlags, status);
        HeapFree(GetProcessHeap(), 0, record);
    }
}

TEST(ProcessModulesDirectTest, CheckThreadCallersNeedsEveryArgument)
{
    ValidationResultsHeader header{};
    header.entryCount = 1;
    HMODULE module = GetModuleHandleW(nullptr);
    // Clears the last error first, so that the code read below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(CheckThreadCallers(GetCurrentProcess(), nullptr, GetCurrentProcessId(), &module, 1, &header, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(header.statusFlags, 0u);
}

// The toolhelp fall-back answers as EnumProcessModulesEx does: a buffer too small for the list
// still gets the addresses it holds, so a caller that stops growing it walks only real modules.
TEST(ProcessModulesDirectTest, TheSnapshotFallBackFillsWhatTheBufferHolds)
{
    HMODULE all[256];
    DWORD allBytes = 0;
    // The direct call supplies the reference list. The size checks below make sure that two slots
    // really cut it short and that all of it fits into 256.
    ASSERT_TRUE(K32EnumProcessModulesEx(GetCurrentProcess(), all, sizeof all, &allBytes, LIST_MODULES_ALL));
    ASSERT_GT(allBytes, 2 * sizeof(HMODULE));
    ASSERT_LE(allBytes, sizeof all);

    for (DWORD slots : {0u, 2u, 256u}) {
        SCOPED_TRACE(slots);
        // One element more than the largest buffer offered, so that modules[filled] is a valid
        // element even when 256 slots are filled.
        HMODULE modules[257];
        std::fill(std::begin(modules), std::end(modules), reinterpret_cast<HMODULE>(0x5A5A));
        DWORD needed = 0;
        ASSERT_TRUE(EnumerateModulesBySnapshot(GetCurrentProcessId(), modules, slots * sizeof(HMODULE), &needed));
        // The reported size is that of the full list for all three buffers, including the one with
        // no slots.
        EXPECT_EQ(needed, allBytes);
        const DWORD filled = std::min<DWORD>(slots, needed / sizeof(HMODULE));
        for (DWORD i = 0; i < filled; ++i)
            EXPECT_EQ(modules[i], all[i]) << "slot " << i;
        EXPECT_EQ(modules[filled], reinterpret_cast<HMODULE>(0x5A5A)) << "nothing past what the buffer holds";
    }
}

// The bindings, real under Wine and with a missing entry point through the loader's seam.
const char* g_hidden = nullptr;
// Pretends that one entry point is missing and binds the others normally. With g_hidden null
// nothing is hidden.
FARPROC HidingBind(HMODULE module, const char* name)
{
    if (g_hidden && std::strcmp(name, g_hidden) == 0)
        return nullptr;
    return GetProcAddress(module, name);
}

TEST(StackWalkApiTest, BindsDbghelpPsapiAndKernel32)
{
    ASSERT_TRUE(BindStackWalk());
    // A reference to the shared table, so the same variable shows the cleared pointers after
    // UnbindStackWalk.
    const StackWalkApi& api = StackWalk();
    EXPECT_TRUE(api.available);
    EXPECT_NE(api.dbghelp, nullptr);
    EXPECT_NE(api.SymInitialize, nullptr);
    EXPECT_NE(api.StackWalk64, nullptr);
    EXPECT_NE(api.SymGetModuleBase64, nullptr);
    EXPECT_NE(api.QueryWorkingSetEx, nullptr);
    EXPECT_NE(api.IsWow64Process, nullptr);
    EXPECT_NE(api.Wow64GetThreadContext, nullptr);
    EXPECT_NE(api.StackWalkEx, nullptr);
    UnbindStackWalk();
    EXPECT_FALSE(api.available);
    EXPECT_EQ(api.dbghelp, nullptr);
    EXPECT_EQ(api.StackWalk64, nullptr);
}

TEST(StackWalkApiTest, AMissingRequiredEntryPointTurnsTheWalkOff)
{
    const char* const names[] = {"SymInitialize",      "SymLoadModuleEx",          "StackWalk64",
                                 "SymCleanup",         "SymFunctionTableAccess64", "SymGetModuleBase64"};
    // A local object passed by address, so it has to be taken out again before the test returns.
    LoaderSeams seams{HidingBind, nullptr};
    SetLoaderSeams(&seams);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        g_hidden = name;
        EXPECT_FALSE(BindStackWalk());
        EXPECT_FALSE(StackWalk().available);
        EXPECT_EQ(StackWalk().dbghelp, nullptr);
        EXPECT_EQ(StackWalk().StackWalk64, nullptr);
        // The rest does not depend on the walker.
        EXPECT_NE(StackWalk().QueryWorkingSetEx, nullptr);
        EXPECT_NE(StackWalk().IsWow64Process, nullptr);
    }
    // The extended walker is optional: without it the binding succeeds and just its own pointer
    // stays null.
    g_hidden = "StackWalkEx";
    EXPECT_TRUE(BindStackWalk());
    EXPECT_EQ(StackWalk().StackWalkEx, nullptr);
    g_hidden = nullptr;
    UnbindStackWalk();
    SetLoaderSeams(nullptr);
}

TEST(FileKeyTest, GivesTheFileIdOfThePathsDirectoryEntry)
{
    std::wstring path = FixturePath(L"sha256.dll");
    // An access mask of 0 is enough to query a file's metadata, and the full sharing flags avoid a
    // conflict with other users of the file.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    CloseHandle(file);
    // The file index comes in two 32-bit halves. The high one is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    uint64_t expected = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    EXPECT_EQ(GetPathFileKey(path.c_str()), expected);
    // A path without a directory entry gives 0 and not an error of its own, whether the file or
    // the whole path does not exist.
    EXPECT_EQ(GetPathFileKey((path + L".missing").c_str()), 0u);
    EXPECT_EQ(GetPathFileKey(L"no folder"), 0u);
    EXPECT_TRUE(IsModuleFileKeyConsistent(GetCurrentProcessId(), 0x10000000, path.c_str()));
}

}  // namespace
}  // namespace validation
