/*
 * Judges a process by the files behind its loaded modules and, on request, a thread by the modules
 * its call stack runs through. ValidateProcessModules holds the engine and calls
 * WalkProcessModules, which lists the modules, judges them into a results record and narrows the
 * process's privileges to those the modules share. CheckThreadCallers then adds the outcome of the
 * stack walk to that record. File keys come in when the driver sees another file than a module's
 * mapped name. Many of the system calls go through a table that tests can replace member by
 * member.
 */
#include "validation/platform/ProcessModules.h"

#include <tlhelp32.h>

#include <atomic>
#include <memory>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/HeapArray.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/DriverRequests.h"
#include "validation/platform/EmbeddedSigner.h"
#include "validation/platform/FileValidation.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/OwnedHandle.h"
#include "validation/platform/ZovPrivilege.h"

namespace validation {
namespace {

// Room for 1024 module handles in a 64-bit build and 2048 in a 32-bit one.
constexpr DWORD kInitialModuleBytes = 8192;
// A list that keeps growing between two enumerations is taken as far as the last buffer holds.
constexpr int kEnumerationAttempts = 4;
constexpr DWORD kImagePathUnits = 1024;
constexpr DWORD kMappedNameUnits = 520;
// Two restarts make three passes at most. The last pass may not restart, so it judges a module
// with an unreadable name as it stands.
constexpr int kMaxRestarts = 2;
constexpr wchar_t kTooLongText[] = L"File or path too long, not trusted\n";
constexpr uint32_t kZovPrivilege = 0x8;
constexpr uint32_t kCallersUnchecked = 0x40;
// Bounds the stack walk and also sizes JudgedModules, so the two must stay equal.
constexpr int kMaxFrames = 16;
constexpr int kCountedFramesWanted = 2;
constexpr ULONG kFileIdBothDirectoryInformation = 37;
// FileName starts at offset 104 of DirectoryEntry, which leaves 532 bytes, or 266 units, for the
// name.
constexpr ULONG kDirectoryEntryBytes = 636;
constexpr size_t kMaxFileKeyPathUnits = 1024;

// A results record on the process heap, where FreeValidationResults releases it.
class OwnedRecord {
public:
    ~OwnedRecord() { Reset(); }
    OwnedRecord() = default;
    OwnedRecord(const OwnedRecord&) = delete;
    OwnedRecord& operator=(const OwnedRecord&) = delete;

    bool Allocate(uint32_t entryCount)
    {
        // Frees the record of an abandoned pass, so every pass starts from a zeroed record sized
        // for its own module count.
        Reset();
        uint64_t size = ValidationResultsSize(entryCount);
        // The header stores the size in 32 bits, so a larger record is refused before the cast
        // could cut it.
        if (size > UINT32_MAX)
            return false;
        record_ = static_cast<ValidationResultsHeader*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(size)));
        if (!record_)
            return false;
        record_->totalSize = static_cast<uint32_t>(size);
        record_->entryCount = entryCount;
        return true;
    }
    void Reset()
    {
        if (record_)
            HeapFree(GetProcessHeap(), 0, record_);
        record_ = nullptr;
    }
    ValidationResultsHeader* Get() const { return record_; }
    // Hands ownership to the caller; the destructor then finds null and frees nothing.
    ValidationResultsHeader* Release()
    {
        ValidationResultsHeader* record = record_;
        record_ = nullptr;
        return record;
    }

private:
    ValidationResultsHeader* record_ = nullptr;
};

BOOL RealEnumerateModules(HANDLE process, DWORD processId, HMODULE* modules, DWORD bytes, DWORD* needed)
{
    // LIST_MODULES_ALL asks for 32-bit and 64-bit modules alike. The snapshot fallback answers in
    // the same terms, a filled buffer and the bytes needed, so EnumerateModules treats both alike.
    if (EnumProcessModulesExFn enumerate = Engine().EnumProcessModulesEx)
        return enumerate(process, modules, bytes, needed, LIST_MODULES_ALL);
    return EnumerateModulesBySnapshot(processId, modules, bytes, needed);
}

DWORD RealGetProcessImageFileName(HANDLE process, LPWSTR name, DWORD units)
{
    if (GetProcessImageFileNameWFn get = Engine().GetProcessImageFileNameW)
        return get(process, name, units);
    // A missing entry point looks like an ordinary failed call with an error code. ImagePath then
    // counts the image path as unknown.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
}

DWORD RealGetMappedFileName(HANDLE process, LPVOID address, LPWSTR name, DWORD units)
{
    return K32GetMappedFileNameW(process, address, name, units);
}

BOOL RealGetModuleInformation(HANDLE process, HMODULE module, LPMODULEINFO info, DWORD bytes)
{
    return K32GetModuleInformation(process, module, info, bytes);
}

SIZE_T RealVirtualQueryEx(HANDLE process, LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T bytes)
{
    return VirtualQueryEx(process, address, info, bytes);
}

DWORD RealGetModuleFileNameEx(HANDLE process, HMODULE module, LPWSTR name, DWORD units)
{
    return K32GetModuleFileNameExW(process, module, name, units);
}

DWORD RealGetModuleBaseName(HANDLE process, HMODULE module, LPWSTR name, DWORD units)
{
    return K32GetModuleBaseNameW(process, module, name, units);
}

BOOL RealGetThreadContext(HANDLE thread, LPCONTEXT context)
{
    return GetThreadContext(thread, context);
}

// The values follow the member order of ProcessWalkCalls. The null is the stackWalk member: it has
// no fixed real value, and WalkApi falls back to StackWalk() when it is null.
constexpr ProcessWalkCalls kRealCalls{RealEnumerateModules,  RealGetProcessImageFileName, RealGetMappedFileName,
                                      RealGetModuleInformation, RealVirtualQueryEx,      RealGetModuleFileNameEx,
                                      RealGetModuleBaseName, RealGetThreadContext,        nullptr,
                                      ValidateFile};

std::atomic<const ProcessWalkCalls*> g_seams{nullptr};
// Backs g_seams with storage of its own, so the table given to SetProcessWalkCalls may go away
// after the call.
ProcessWalkCalls g_seamCopy;

// The calls in effect: each member scripted or real.
ProcessWalkCalls Calls()
{
    const ProcessWalkCalls* seams = g_seams.load();
    if (!seams)
        return kRealCalls;
    // Works on a copy, so filling the gaps leaves the scripted table as it was set. stackWalk is
    // left out of the picks because null is a valid value that WalkApi resolves.
    ProcessWalkCalls calls = *seams;
    auto pick = [](auto& member, auto real) {
        if (!member)
            member = real;
    };
    pick(calls.EnumerateModules, kRealCalls.EnumerateModules);
    pick(calls.GetProcessImageFileNameW, kRealCalls.GetProcessImageFileNameW);
    pick(calls.GetMappedFileNameW, kRealCalls.GetMappedFileNameW);
    pick(calls.GetModuleInformation, kRealCalls.GetModuleInformation);
    pick(calls.VirtualQueryEx, kRealCalls.VirtualQueryEx);
    pick(calls.GetModuleFileNameExW, kRealCalls.GetModuleFileNameExW);
    pick(calls.GetModuleBaseNameW, kRealCalls.GetModuleBaseNameW);
    pick(calls.GetThreadContext, kRealCalls.GetThreadContext);
    pick(calls.validateModule, kRealCalls.validateModule);
    return calls;
}

const StackWalkApi& WalkApi(const ProcessWalkCalls& calls)
{
    return calls.stackWalk ? *calls.stackWalk : StackWalk();
}

// Mapped and image names may come in the Win32 file namespace's NT form.
void StripNtPrefix(wchar_t* path)
{
    if (path[0] == L'\\' && path[1] == L'?' && path[2] == L'?' && path[3] == L'\\')
        MoveUnits(path, path + 4, TextLength(path + 4) + 1);
}

// The process image path as the system reports it, and in its drive form when it came as a device
// path: mapped names may come in either form (Wine maps drive paths, Windows device paths).
class ImagePath {
public:
    ImagePath(const ProcessWalkCalls& calls, HANDLE process)
    {
        DWORD units = calls.GetProcessImageFileNameW(process, raw_, kImagePathUnits);
        // A count that reaches the buffer size may mean a cut name, so it is treated as unknown.
        // This also keeps the terminator written below within the array.
        known_ = units != 0 && units < kImagePathUnits;
        if (!known_) {
            Trace(TraceLevel::Info, L"process walk: no image path (%u), the first module is the main image",
                  GetLastError());
            return;
        }
        raw_[units] = 0;
        StripNtPrefix(raw_);
        // Without a resolved form, Matches compares against the raw name alone.
        if (ResolveFilePath(raw_, TextLength(raw_), &resolved_) != ERROR_SUCCESS)
            resolved_.reset();
    }
    bool Known() const { return known_; }
    bool Matches(const wchar_t* name) const
    {
        return CompareNoCase(name, raw_) == 0 || (resolved_ && CompareNoCase(name, resolved_.get()) == 0);
    }

private:
    wchar_t raw_[kImagePathUnits] = {};
    std::unique_ptr<wchar_t[]> resolved_;
    bool known_ = false;
};

// The module load addresses, in a buffer grown to what the enumeration asks for.
bool EnumerateModules(const ProcessWalkCalls& calls, HANDLE process, DWORD processId, HeapBlock<HMODULE>* list,
                      uint32_t* count)
{
    DWORD capacity = kInitialModuleBytes;
    DWORD needed = 0;
    for (int attempt = 0; attempt < kEnumerationAttempts; ++attempt) {
        if (!list->Allocate(capacity)) {
            Trace(TraceLevel::Error, L"process walk: no memory for %u bytes of modules", capacity);
            return false;
        }
        needed = 0;
        if (!calls.EnumerateModules(process, processId, list->Get(), capacity, &needed)) {
            Trace(TraceLevel::Warning, L"process walk: modules of process %u not enumerated (%u)", processId,
                  GetLastError());
            return false;
        }
        // An answer that fits ends the loop; a larger one sets the size of the next try. 12000
        // bytes needed against a buffer of 8192 leads to a second try with 12000.
        if (needed <= capacity)
            break;
        capacity = needed;
    }
    *count = (needed < capacity ? needed : capacity) / sizeof(HMODULE);
    return true;
}

// The process's privileges are those every module holds. A module whose privileges are
// undetermined leaves them undetermined (all ones in the header), never wider: it is not taken
// for every privilege, so the modules after it cannot narrow the aggregate back into a grant.
struct Aggregate {
    uint32_t privileges;
    uint32_t status;
    bool undetermined = false;

    // An undetermined module turns what is left into undetermined, but a mask already at 0 stays
    // 0, so a refusal outweighs it.
    uint32_t Privileges() const { return undetermined && privileges != 0 ? kPrivilegeUndetermined : privileges; }
};

// A module that was not judged vouches for nothing, so the process keeps no privilege: refused
// as not trusted, or undetermined (no name, a path too long, a file that cannot be opened).
void RefuseModule(Aggregate& aggregate, const ValidationEntry& entry)
{
    // Later verdicts can only clear bits from the mask, so once it is zeroed here no module brings
    // a privilege back.
    aggregate.privileges = 0;
    if (entry.statusFlags & kStatusNotTrusted)
        aggregate.status = kStatusNotTrusted;
    else if (entry.statusFlags == kStatusUndetermined || !(aggregate.status & kStatusNotTrusted))
        aggregate.status = kStatusUndetermined;
}

void AggregateVerdict(Aggregate& aggregate, BOOL judged, const ValidationEntry& entry)
{
    if (!judged) {
        RefuseModule(aggregate, entry);
        return;
    }
    // Masks 0xC and 0x9 leave 0x8. An undetermined mask is all ones and would pass through the AND
    // without a trace, so a flag records it instead.
    if (entry.privilegeMask == kPrivilegeUndetermined)
        aggregate.undetermined = true;
    else
        aggregate.privileges &= entry.privilegeMask;
    // A status that is already not trusted or undetermined is kept whatever later judged modules
    // say. Otherwise only the flags that all of them carry survive the AND.
    if (!(aggregate.status & kStatusNotTrusted) && aggregate.status != kStatusUndetermined)
        aggregate.status &= entry.statusFlags;
}

// A module whose mapped name stays unreadable after the restarts: undetermined, unless its
// address is no image at all; either way it was not judged.
void JudgeUnnamedModule(const ProcessWalkCalls& calls, HANDLE process, HMODULE module, DWORD error,
                        ValidationEntry& entry, Aggregate& aggregate)
{
    entry.statusFlags = kStatusUndetermined;
    // The name was longer than the buffer. The entry's path then carries the explanatory text
    // instead of a file name, and its own mask is 0.
    if (error == ERROR_MORE_DATA) {
        CopyBounded(entry.path, kTextUnits, kTooLongText);
        entry.privilegeMask = 0;
    } else {
        entry.privilegeMask = kPrivilegeUndetermined;
        MEMORY_BASIC_INFORMATION region{};
        // A failed query counts the same as memory that is no image. Only a confirmed image
        // section keeps the undetermined status set above.
        if (calls.VirtualQueryEx(process, module, &region, sizeof region) == 0 || region.Type != MEM_IMAGE) {
            entry.privilegeMask = 0;
            entry.statusFlags = kStatusNotTrusted;
        }
    }
    // The aggregate loses its privileges in all of these cases, even where the entry's own mask
    // says undetermined.
    RefuseModule(aggregate, entry);
}

// Reads the module's mapped file name into `name` (NT prefix removed); false with the last error.
bool ReadMappedName(const ProcessWalkCalls& calls, HANDLE process, HMODULE module, wchar_t (&name)[kMappedNameUnits])
{
    name[0] = 0;
    DWORD units = calls.GetMappedFileNameW(process, module, name, kMappedNameUnits);
    // The caller reads GetLastError after a false return, so nothing that could change it may come
    // between the failed call and this return.
    if (units == 0)
        return false;
    // A count equal to or above the buffer size is clamped to the last unit, so the name is
    // terminated in either case.
    name[units < kMappedNameUnits ? units : kMappedNameUnits - 1] = 0;
    StripNtPrefix(name);
    return true;
}

BOOL JudgeModuleFile(const ProcessWalkCalls& calls, DWORD processId, HMODULE module, const wchar_t* path,
                     ValidationEntry& entry, uint32_t options)
{
    // A module the driver sees as another file than its mapped name is judged by the driver's
    // key; without the driver every name counts as the module's own.
    uint64_t moduleKey = GetModuleFileKey(processId, reinterpret_cast<uint64_t>(module));
    if (moduleKey != 0 && moduleKey != GetPathFileKey(path)) {
        Trace(TraceLevel::Warning, L"process walk: %s is not the file mapped at %p", path, module);
        std::unique_ptr<wchar_t[]> keyed = GetPathFromFileKey(path, moduleKey);
        // With no path for the key, the limit itself stands in as the length. The test below then
        // fails and the module is judged under its mapped name.
        size_t units = keyed ? TextLength(keyed.get()) : kMaxFileKeyPathUnits;
        if (units < kMaxFileKeyPathUnits) {
            // Replaces the mapped name in the entry with the path found through the key, so the
            // record names the file that is judged.
            CopyBounded(entry.path, kTextUnits, keyed.get());
            return ValidateFileById(keyed.get(), static_cast<uint32_t>(units), moduleKey, &entry, options);
        }
    }
    return calls.validateModule(path, static_cast<uint32_t>(TextLength(path)), 0, 0, &entry, options);
}

// One pass over the modules; false when a mapped name could not be read and a restart is due.
bool JudgeModules(const ProcessWalkCalls& calls, HANDLE process, DWORD processId, const HMODULE* modules,
                  uint32_t count, const ImagePath& imagePath, bool restartAllowed, ValidationResultsHeader* record,
                  Aggregate& aggregate, uint32_t options)
{
    ValidationEntry* entries = ResultsEntries(record);
    // These two options steer the walk as a whole and mean nothing for a single file, so they are
    // removed before a module is judged.
    uint32_t moduleOptions = options & ~(kOptionCheckThreadCallers | kOptionZovSkipsCallerCheck);
    for (uint32_t i = 0; i < count; ++i) {
        ValidationEntry& entry = entries[i];
        wchar_t name[kMappedNameUnits];
        if (!ReadMappedName(calls, process, modules[i], name)) {
            DWORD error = GetLastError();
            Trace(TraceLevel::Warning, L"process walk: no mapped name at %p of process %u (%u)", modules[i],
                  processId, error);
            // The list may be out of date because a module was unloaded meanwhile. The caller
            // enumerates again and allocates a new record, so the entries filled so far are
            // dropped.
            if (restartAllowed)
                return false;
            JudgeUnnamedModule(calls, process, modules[i], error, entry, aggregate);
        } else {
            // Written before the judgement, so an entry whose judgement stops early still names
            // its module.
            CopyBounded(entry.path, kTextUnits, name);
            // With a known image path, every module whose name matches is marked. Without one, the
            // first module in the list is taken as the main image.
            bool mainImage = imagePath.Known() ? imagePath.Matches(name) : i == 0;
            BOOL judged = JudgeModuleFile(calls, processId, modules[i], name, entry, moduleOptions);
            AggregateVerdict(aggregate, judged, entry);
            // Set after the judgement, which owns the rest of the entry.
            entry.isMainImage = mainImage ? 1 : 0;
        }
        MODULEINFO info{};
        if (calls.GetModuleInformation(process, modules[i], &info, sizeof info)) {
            entry.moduleBase = reinterpret_cast<uint64_t>(info.lpBaseOfDll);
            entry.imageSize = info.SizeOfImage;
            entry.entryPoint = reinterpret_cast<uint64_t>(info.EntryPoint);
        } else {
            // A range with base 0 and size 0 contains no address, so FindModuleBase cannot match
            // this entry.
            entry.moduleBase = entry.imageSize = entry.entryPoint = 0;
        }
    }
    return true;
}

// Searches from the end, so the last marked entry wins when several match the image path; without
// any mark the first entry is used. The record must hold at least one entry, which the walk
// ensures by refusing an empty module list.
const ValidationEntry& MainEntry(ValidationResultsHeader* record)
{
    ValidationEntry* entries = ResultsEntries(record);
    for (uint32_t i = record->entryCount; i > 0; --i) {
        if (entries[i - 1].isMainImage)
            return entries[i - 1];
    }
    return entries[0];
}

// Which modules' verdicts the walk has taken already: each frame adds at most one.
class JudgedModules {
public:
    bool Contains(DWORD64 base) const
    {
        for (int i = 0; i < count_; ++i) {
            if (bases_[i] == base)
                return true;
        }
        return false;
    }
    void Add(DWORD64 base)
    {
        // The limit is not reached in a way that drops a module: WalkFrames judges at most
        // kMaxFrames frames, and each adds at most one base.
        if (count_ < kMaxFrames)
            bases_[count_++] = base;
    }

private:
    DWORD64 bases_[kMaxFrames] = {};
    int count_ = 0;
};

// Everything the frame loop reads besides the walker itself.
struct WalkState {
    // The two references must outlive the state; CheckThreadCallers keeps both in its own scope
    // for the length of the walk.
    const ProcessWalkCalls& calls;
    const StackWalkApi& api;
    HANDLE process;
    DWORD processId;
    bool wow64;
    const HMODULE* modules;
    uint32_t moduleCount;
    ValidationResultsHeader* record;
    // The module ranges collected for a WOW64 process of one listed module.
    HeapBlock<MODULEINFO> collected;
    // Set only after CollectModuleRanges has read every range, so it never counts a partly filled
    // list.
    uint32_t collectedCount = 0;
};

// Symbol engine session of one walk: SymCleanup on scope exit.
class SymbolSession {
public:
    SymbolSession(const StackWalkApi& api, HANDLE process) : api_(api), process_(process) {}
    ~SymbolSession()
    {
        // Cleanup belongs to a successful SymInitialize alone. The last error is saved around it,
        // because callers report the code of the step that failed, not that of the cleanup.
        if (open_) {
            DWORD error = GetLastError();
            api_.SymCleanup(process_);
            SetLastError(error);
        }
    }
    SymbolSession(const SymbolSession&) = delete;
    SymbolSession& operator=(const SymbolSession&) = delete;

    bool Open()
    {
        // FALSE keeps the engine from loading the process's modules by itself.
        // LoadModulesForSymbols hands them over one by one, and the process handle identifies the
        // session in all later calls.
        open_ = api_.SymInitialize(process_, nullptr, FALSE) != FALSE;
        return open_;
    }

private:
    const StackWalkApi& api_;
    HANDLE process_;
    bool open_ = false;
};

// Hands every listed module to the symbol engine, so the walker can unwind through them.
bool LoadModulesForSymbols(WalkState& state)
{
    for (uint32_t i = 0; i < state.moduleCount; ++i) {
        MODULEINFO info{};
        wchar_t fileName[MAX_PATH];
        wchar_t baseName[MAX_PATH];
        if (!state.calls.GetModuleInformation(state.process, state.modules[i], &info, sizeof info) ||
            !state.calls.GetModuleFileNameExW(state.process, state.modules[i], fileName, MAX_PATH) ||
            !state.calls.GetModuleBaseNameW(state.process, state.modules[i], baseName, MAX_PATH))
            return false;
        // One UTF-16 unit takes up to three bytes when the ANSI code page is UTF-8, so names of
        // MAX_PATH units fit.
        char narrowFile[MAX_PATH * 3];
        char narrowBase[MAX_PATH * 3];
        if (!WideCharToMultiByte(CP_ACP, 0, fileName, -1, narrowFile, sizeof narrowFile, nullptr, nullptr) ||
            !WideCharToMultiByte(CP_ACP, 0, baseName, -1, narrowBase, sizeof narrowBase, nullptr, nullptr))
            return false;
        // SymLoadModuleEx returning 0 is told apart from a failure by the last error alone, so an
        // old code left in place would turn a module already loaded into a failure.
        SetLastError(ERROR_SUCCESS);
        // 0 with no error means the engine knew the module already.
        if (!state.api.SymLoadModuleEx(state.process, nullptr, narrowFile, narrowBase,
                                       reinterpret_cast<DWORD64>(info.lpBaseOfDll), info.SizeOfImage, nullptr, 0) &&
            GetLastError() != ERROR_SUCCESS)
            return false;
    }
    return true;
}

bool CollectModuleRanges(WalkState& state)
{
    // Room for at least one element, so the request is never for zero bytes.
    if (!state.collected.Allocate(sizeof(MODULEINFO) * (state.moduleCount ? state.moduleCount : 1)))
        return false;
    for (uint32_t i = 0; i < state.moduleCount; ++i) {
        if (!state.calls.GetModuleInformation(state.process, state.modules[i], &state.collected.Get()[i],
                                              sizeof(MODULEINFO)))
            return false;
    }
    state.collectedCount = state.moduleCount;
    return true;
}

DWORD64 FindModuleBase(const WalkState& state, DWORD64 pc)
{
    // A 64-bit process has its modules registered with the symbol engine, which answers here. A
    // WOW64 process skips that registration, so its addresses are looked up in the module ranges
    // instead.
    if (!state.wow64)
        return state.api.SymGetModuleBase64(state.process, pc);
    if (state.record->entryCount >= 2) {
        const ValidationEntry* entries = ResultsEntries(state.record);
        for (uint32_t i = 0; i < state.record->entryCount; ++i) {
            // The end is exclusive: base 0x400000 with size 0x1000 covers 0x400000 to 0x400FFF.
            if (pc >= entries[i].moduleBase && pc < entries[i].moduleBase + entries[i].imageSize)
                return entries[i].moduleBase;
        }
        return 0;
    }
    // Reached for a record with a single entry, the case in which CheckThreadCallers collects the
    // ranges beforehand.
    for (uint32_t i = 0; i < state.collectedCount; ++i) {
        auto base = reinterpret_cast<DWORD64>(state.collected.Get()[i].lpBaseOfDll);
        if (pc >= base && pc < base + state.collected.Get()[i].SizeOfImage)
            return base;
    }
    return 0;
}

// The verdict on the module at `base`: from the record when it lists the modules, otherwise by
// judging the module's file now.
void ModuleVerdict(const WalkState& state, DWORD64 base, bool* verified, uint32_t* privileges)
{
    *verified = false;
    *privileges = 0;
    // A record of two or more entries already holds the verdicts, so no file is judged twice.
    // There, verified means that the entry's mask holds a privilege; the fresh judgement below
    // takes it from the status flags.
    if (state.record->entryCount >= 2) {
        const ValidationEntry* entries = ResultsEntries(state.record);
        for (uint32_t i = 0; i < state.record->entryCount; ++i) {
            if (entries[i].moduleBase == base) {
                *privileges = entries[i].privilegeMask;
                *verified = HoldsAnyPrivilege(*privileges);
                return;
            }
        }
        // A base that the record does not list stays unverified, which ends the walk in
        // JudgeFrame.
        return;
    }
    wchar_t name[kMappedNameUnits];
    auto module = reinterpret_cast<HMODULE>(base);
    if (!ReadMappedName(state.calls, state.process, module, name))
        return;
    HeapBlock<ValidationEntry> entry;
    if (!entry.Allocate(sizeof(ValidationEntry)))
        return;
    // Fields that the judgement never reaches then read as not verified and without privileges.
    ZeroMemory(entry.Get(), sizeof(ValidationEntry));
    JudgeModuleFile(state.calls, state.processId, module, name, *entry.Get(), 0);
    *verified = (entry.Get()->statusFlags & kStatusVerified) != 0;
    *privileges = entry.Get()->privilegeMask;
}

// One frame's judgement; false ends the walk. `counted` gains the frames of ZOV modules.
bool JudgeFrame(const WalkState& state, DWORD64 pc, DWORD64 returnAddress, JudgedModules& judged, int* counted)
{
    // Program counter 0 marks the end of the stack, and a frame that returns to its own address
    // would make no progress.
    if (pc == 0 || pc == returnAddress)
        return false;
    MEMORY_BASIC_INFORMATION region{};
    // A failed query is only traced and the frame is still judged by its module. Code outside an
    // image, such as generated code, ends the walk.
    if (state.calls.VirtualQueryEx(state.process, reinterpret_cast<LPCVOID>(pc), &region, sizeof region) == 0)
        Trace(TraceLevel::Info, L"caller check: no region at %I64x (%u)", pc, GetLastError());
    else if (region.Type != MEM_IMAGE)
        return false;
    // The page state goes to the trace only and has no influence on the verdict.
    if (state.api.QueryWorkingSetEx) {
        PSAPI_WORKING_SET_EX_INFORMATION page{};
        page.VirtualAddress = reinterpret_cast<PVOID>(pc);
        if (state.api.QueryWorkingSetEx(state.process, &page, sizeof page))
            Trace(TraceLevel::Verbose, L"caller check: page of %I64x valid %u shared %u", pc,
                  static_cast<unsigned>(page.VirtualAttributes.Valid),
                  static_cast<unsigned>(page.VirtualAttributes.Shared));
    }
    DWORD64 base = FindModuleBase(state, pc);
    if (base == 0)
        return false;
    // Further frames of a module already accepted pass without a new judgement and without
    // counting again, so the count rises once per module and not once per frame.
    if (judged.Contains(base))
        return true;
    bool verified = false;
    uint32_t privileges = 0;
    ModuleVerdict(state, base, &verified, &privileges);
    if (!verified)
        return false;
    // The first module with the privilege raises the count to 1 and the walk goes on; a second,
    // different one makes it 2 and ends the walk. False here means that enough was found, and the
    // caller tells this from a rejection by the count.
    if (HoldsPrivilege(privileges, kZovPrivilege) && ++*counted >= kCountedFramesWanted)
        return false;
    judged.Add(base);
    return true;
}

template <typename Frame>
void SetUpFrame(Frame& frame, DWORD64 pc, DWORD64 framePointer, DWORD64 stack)
{
    frame.AddrPC.Offset = pc;
    frame.AddrFrame.Offset = framePointer;
    frame.AddrStack.Offset = stack;
    // Flat mode makes the three offsets plain linear addresses, with no segment to apply.
    frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
}

// Walks the frames; false when the walker yields no frame (its last error stays).
bool WalkFrames(WalkState& state, HANDLE thread, int* counted)
{
    CONTEXT context{};
    WOW64_CONTEXT wowContext{};
    STACKFRAME64 frame{};
    STACKFRAME_EX extendedFrame{};
    DWORD machine = IMAGE_FILE_MACHINE_AMD64;
    void* contextRecord = &context;
    if (state.wow64) {
        machine = IMAGE_FILE_MACHINE_I386;
        wowContext.ContextFlags = 0x10007;
        // The thread's 32-bit registers are needed here, and GetThreadContext would give a 64-bit
        // caller the 64-bit ones. Without this entry point the walk fails before its first frame.
        if (!state.api.Wow64GetThreadContext || !state.api.Wow64GetThreadContext(thread, &wowContext))
            return false;
        SetUpFrame(frame, wowContext.Eip, wowContext.Ebp, wowContext.Esp);
        SetUpFrame(extendedFrame, wowContext.Eip, wowContext.Ebp, wowContext.Esp);
        contextRecord = &wowContext;
    } else {
        context.ContextFlags = 0x10000B;
        if (!state.calls.GetThreadContext(thread, &context))
            return false;
        // x64 code is unwound through function tables and the context record instead of a chain of
        // frame pointers, so the stack pointer fills both fields.
        SetUpFrame(frame, context.Rip, context.Rsp, context.Rsp);
    }
    // StackWalkEx reads the size to tell which form of the structure it was given, so it must be
    // set before the first call.
    extendedFrame.StackFrameSize = sizeof extendedFrame;
    // Only the 32-bit branch fills extendedFrame's addresses, so StackWalkEx is limited to WOW64
    // processes.
    bool extended = state.wow64 && state.api.StackWalkEx;
    JudgedModules judged;
    for (int i = 0; i < kMaxFrames; ++i) {
        BOOL walked = FALSE;
        DWORD64 pc = 0;
        DWORD64 returnAddress = 0;
        if (extended) {
            walked = state.api.StackWalkEx(machine, state.process, thread, &extendedFrame, contextRecord, nullptr,
                                           state.api.SymFunctionTableAccess64, state.api.SymGetModuleBase64, nullptr,
                                           0);
            pc = extendedFrame.AddrPC.Offset;
            returnAddress = extendedFrame.AddrReturn.Offset;
        } else {
            walked = state.api.StackWalk64(machine, state.process, thread, &frame, contextRecord, nullptr,
                                           state.api.SymFunctionTableAccess64, state.api.SymGetModuleBase64, nullptr);
            pc = frame.AddrPC.Offset;
            returnAddress = frame.AddrReturn.Offset;
        }
        // The walker also answers FALSE behind the outermost frame, with no error to tell the two
        // apart: only a walk that yields no frame at all has failed. Taking a later FALSE as a
        // failure would let a stack of unprivileged callers pass unmarked.
        if (!walked)
            return i > 0;
        // Leaving the loop counts as a finished walk, whether a frame was rejected or enough
        // modules were counted. The result lies in `counted`.
        if (!JudgeFrame(state, pc, returnAddress, judged, counted))
            break;
    }
    return true;
}

// The directory entry of the NT query; FileIdBothDirectoryInformation's layout.
struct DirectoryEntry {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
};
// The entry is read straight from the buffer the system fills, so the offsets must match.
// ShortName ends at offset 94, and 8-byte alignment puts FileId at 96; a different packing would
// read a wrong key.
static_assert(offsetof(DirectoryEntry, FileId) == 96);

// The folder of a path opened for the file queries, the name within it going to *fileName: a
// drive or UNC path as it stands, any other under "\\?\GLOBALROOT". Null with the last error.
HANDLE OpenFolderOf(const wchar_t* path, DWORD access, const wchar_t** fileName)
{
    // "\Device\HarddiskVolume3\dir\a.dll" opens "\\?\GLOBALROOT\Device\HarddiskVolume3\dir" and
    // returns "a.dll". The name points into `path`, so it lives as long as that text. A path
    // without a backslash, or with nothing behind the last one, is refused.
    const wchar_t* slash = FindLastUnit(path, kNoBound, L'\\');
    if (!slash || slash[1] == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    size_t folderUnits = static_cast<size_t>(slash - path);
    bool win32Path = (folderUnits > 1 && path[1] == L':') || (path[0] == L'\\' && path[1] == L'\\');
    const wchar_t* prefix = win32Path ? L"" : L"\\\\?\\GLOBALROOT";
    size_t prefixUnits = TextLength(prefix);
    HeapBlock<wchar_t> folder;
    // The two extra units are for the backslash a drive root gets back and for the terminator.
    if (!folder.Allocate((prefixUnits + folderUnits + 2) * sizeof(wchar_t))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    CopyBounded(folder.Get(), prefixUnits + 1, prefix);
    MoveUnits(folder.Get() + prefixUnits, path, folderUnits);
    // A drive's root keeps its backslash: "C:" alone names the current folder of that drive.
    size_t end = prefixUnits + folderUnits;
    // For "C:\a.dll" the part before the last backslash is "C:", 2 units long, and becomes "C:\".
    if (win32Path && folderUnits == 2)
        folder.Get()[end++] = L'\\';
    folder.Get()[end] = 0;
    *fileName = slash + 1;
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE directory = CreateFileW(folder.Get(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return directory == INVALID_HANDLE_VALUE ? nullptr : directory;
}

// The file with `fileKey` on the volume of the open `relativeTo`.
HANDLE OpenByFileKey(HANDLE relativeTo, uint64_t fileKey, DWORD access)
{
    FILE_ID_DESCRIPTOR id{};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = static_cast<LONGLONG>(fileKey);
    // A file id is unique within one volume only, so the handle in `relativeTo` decides which
    // volume is searched. Any open file or folder on it will do.
    HANDLE file = OpenFileById(relativeTo, &id, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, 0);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// The root of the path's volume: a drive path's first three characters, or the device path up
// to its third backslash under "\\?\GLOBALROOT".
HANDLE OpenVolumeRoot(const wchar_t* path)
{
    // The prefix takes 14 units and the path part at most MAX_PATH, which with the terminator
    // makes 275 of the 276 units.
    wchar_t root[MAX_PATH + 16] = {};
    if (path[0] && path[1] == L':' && path[2] == L'\\') {
        CopyBounded(root, 4, path);
    } else {
        const wchar_t* at = path;
        // For "\Device\HarddiskVolume3\dir\a.dll" the loop stops just past the third backslash,
        // after 24 units, which keeps the root's closing backslash.
        for (int slashes = 0; *at && slashes < 3; ++at) {
            if (*at == L'\\')
                ++slashes;
        }
        size_t units = static_cast<size_t>(at - path);
        // The zero test comes first because at[-1] would otherwise read before the start of the
        // text. A path that runs out before its third backslash is refused unless it ends in one.
        if (units == 0 || at[-1] != L'\\' || units > MAX_PATH) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        CopyBounded(root, sizeof root / sizeof root[0], L"\\\\?\\GLOBALROOT");
        AppendBounded(root, sizeof root / sizeof root[0], path, units);
    }
    HANDLE handle = CreateFileW(root, SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

void SetProcessWalkCalls(const ProcessWalkCalls* calls)
{
    if (calls) {
        // The copy is filled before the pointer to it is stored, so a table found through g_seams
        // is already complete.
        g_seamCopy = *calls;
        g_seams.store(&g_seamCopy);
    } else {
        g_seams.store(nullptr);
    }
}

BOOL EnumerateModulesBySnapshot(DWORD processId, HMODULE* modules, DWORD bytes, DWORD* needed)
{
    // TH32CS_SNAPMODULE32 adds the 32-bit modules when a 64-bit process takes the snapshot.
    // OwnedHandle turns the invalid handle of a failed call into null for the test below.
    OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, processId));
    if (!snapshot) {
        Trace(TraceLevel::Warning, L"process walk: no module snapshot of process %u (%u)", processId, GetLastError());
        return FALSE;
    }
    // As EnumProcessModulesEx answers: as many addresses as the buffer holds, and the size of them
    // all, so that a caller that stops growing its buffer still holds only real addresses.
    const DWORD capacity = bytes / sizeof(HMODULE);
    MODULEENTRY32W module{};
    // Module32FirstW fails unless the size is set beforehand.
    module.dwSize = sizeof module;
    DWORD count = 0;
    for (BOOL more = Module32FirstW(snapshot.Get(), &module); more; more = Module32NextW(snapshot.Get(), &module)) {
        // Counting goes on after the buffer is full: three modules with room for two write two
        // addresses and report the size of three.
        if (count < capacity)
            modules[count] = reinterpret_cast<HMODULE>(module.modBaseAddr);
        ++count;
    }
    *needed = count * sizeof(HMODULE);
    return TRUE;
}

// `id` names a thread when the caller check is asked for, and a process otherwise. *outStatus is
// read as well as written: its incoming value is where the AND over the module statuses starts, so
// a flag missing there cannot come from the modules' verdicts. On failure it keeps that value,
// while the privileges are 0 and the record is null once the argument test has passed. On success
// the caller owns the record.
BOOL WalkProcessModules(DWORD id, uint32_t* outPrivileges, uint32_t* outStatus,
                        ValidationResultsHeader** outRecord, uint32_t options)
{
    if (!outPrivileges || !outStatus || !outRecord) {
        Trace(TraceLevel::Error, L"process walk: an out argument is missing");
        return FALSE;
    }
    *outPrivileges = 0;
    *outRecord = nullptr;
    // Skipping the caller check is an answer only to a request for it, so the option alone is
    // refused.
    if ((options & kOptionZovSkipsCallerCheck) && !(options & kOptionCheckThreadCallers))
        return FALSE;
    const ProcessWalkCalls calls = Calls();
    const bool walkCallers = (options & kOptionCheckThreadCallers) != 0;
    GetProcessIdOfThreadFn processOfThread = Engine().GetProcessIdOfThread;
    if (walkCallers && !processOfThread) {
        Trace(TraceLevel::Warning, L"process walk: GetProcessIdOfThread is not bound");
        return FALSE;
    }
    // The walk reads the thread's registers later, hence THREAD_GET_CONTEXT. Without a caller
    // check the handle stays null and nothing is closed.
    OwnedHandle thread(walkCallers ? OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT, FALSE, id) : nullptr);
    DWORD processId = id;
    if (walkCallers) {
        if (!thread) {
            Trace(TraceLevel::Warning, L"process walk: thread %u not opened (%u)", id, GetLastError());
            return FALSE;
        }
        // The process is derived from the open thread handle, so the modules judged belong to the
        // same thread whose stack is walked.
        processId = processOfThread(thread.Get());
        if (processId == 0) {
            Trace(TraceLevel::Warning, L"process walk: no process of thread %u (%u)", id, GetLastError());
            return FALSE;
        }
    }
    // Listing modules and reading their mapped names needs both query and memory read access.
    OwnedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process) {
        Trace(TraceLevel::Warning, L"process walk: process %u not opened (%u)", processId, GetLastError());
        return FALSE;
    }
    // The privileges start from all ones but reach the caller only with the record: a failed
    // walk never reports them.
    Aggregate aggregate{kPrivilegeUndetermined, *outStatus};

    HeapBlock<HMODULE> modules;
    uint32_t count = 0;
    OwnedRecord record;
    // Read once: modules coming and going do not change it.
    const ImagePath imagePath(calls, process.Get());
    // Every turn lists the modules anew and replaces the record, but the aggregate lives outside
    // the loop. Verdicts from an abandoned pass therefore still count, and they can only narrow
    // the privileges further.
    for (int restarts = 0;; ++restarts) {
        if (!EnumerateModules(calls, process.Get(), processId, &modules, &count))
            return FALSE;
        // Nothing judged vouches for nothing: an empty list is as unreadable as a failed one.
        if (count == 0) {
            Trace(TraceLevel::Warning, L"process walk: process %u lists no module", processId);
            return FALSE;
        }
        if (!record.Allocate(count)) {
            Trace(TraceLevel::Error, L"process walk: no memory for a record of %u modules", count);
            return FALSE;
        }
        if (JudgeModules(calls, process.Get(), processId, modules.Get(), count, imagePath,
                         restarts < kMaxRestarts, record.Get(), aggregate, options))
            break;
        Trace(TraceLevel::Info, L"process walk: the modules of process %u changed, enumerating again", processId);
    }
    ValidationResultsHeader* header = record.Get();
    header->statusFlags = aggregate.status;
    header->privilegeMask = aggregate.Privileges();
    // Callers are examined only when the modules as a whole came out verified.
    bool checkCallers = walkCallers && (aggregate.status & kStatusVerified);
    const ValidationEntry& main = MainEntry(header);
    if (HonourZovPrivilege() && HoldsPrivilege(main.privilegeMask, kZovPrivilege)) {
        // The main image's own verdict stands for the process.
        header->statusFlags = main.statusFlags;
        header->privilegeMask = main.privilegeMask;
        checkCallers = false;
    }
    if (checkCallers &&
        !CheckThreadCallers(process.Get(), thread.Get(), processId, modules.Get(), count, header, options))
        Trace(TraceLevel::Warning, L"process walk: callers of thread %u not checked (%u)", id, GetLastError());
    *outPrivileges = header->privilegeMask;
    *outStatus = header->statusFlags;
    *outRecord = record.Release();
    return TRUE;
}

// Clears the privileges and the record before the engine is asked for, so a caller finds no old
// values when it is not ready. *outStatus is left alone because the walk takes its starting value
// from it.
BOOL ValidateProcessModules(DWORD id, uint32_t* outPrivileges, uint32_t* outStatus,
                            ValidationResultsHeader** outRecord, uint32_t options)
{
    if (outPrivileges)
        *outPrivileges = 0;
    if (outRecord)
        *outRecord = nullptr;
    // The walk reads the engine's entry points and judges with its trust table throughout.
    const EngineHold hold(EngineHold::Mode::kInitialisedOnly);
    // The hold lives until the function returns, so it covers the whole walk, the stack check
    // included.
    if (!hold.Ready()) {
        Trace(TraceLevel::Warning, L"process walk: the engine is not initialised");
        return FALSE;
    }
    return WalkProcessModules(id, outPrivileges, outStatus, outRecord, options);
}

// Adds its finding to the status flags of `record` and leaves the privileges as they are. TRUE
// means the check ran or was not needed, not that the callers passed; the flags tell that. The
// handles stay the caller's to close.
BOOL CheckThreadCallers(HANDLE process, HANDLE thread, DWORD processId, const HMODULE* modules,
                        uint32_t moduleCount, ValidationResultsHeader* record, uint32_t options)
{
    // When the privilege is honoured, the option or a record that already holds it settles the
    // matter before the stack is touched, and the flags stay unchanged.
    if (record && HonourZovPrivilege() &&
        ((options & kOptionZovSkipsCallerCheck) || HoldsPrivilege(record->privilegeMask, kZovPrivilege)))
        return TRUE;
    const ProcessWalkCalls calls = Calls();
    const StackWalkApi& api = WalkApi(calls);
    if (!api.available || !process || !thread || !modules || moduleCount == 0 || !record) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Declared before the walk and destroyed after it, so the engine session covers the module
    // loading and every frame. The early returns below close it too.
    SymbolSession symbols(api, process);
    if (!symbols.Open())
        return FALSE;
    BOOL wow64 = FALSE;
    // Without this entry point the process is taken as 64-bit, since the flag keeps its initial
    // FALSE.
    if (api.IsWow64Process && !api.IsWow64Process(process, &wow64))
        return FALSE;
    WalkState state{calls, api, process, processId, wow64 != FALSE, modules, moduleCount, record, {}, 0};
    // Prepares what FindModuleBase will ask: the symbol engine for a 64-bit process, collected
    // ranges for a WOW64 process with one recorded module. With two or more, the record already
    // holds the ranges.
    if (!state.wow64) {
        if (!LoadModulesForSymbols(state))
            return FALSE;
    } else if (record->entryCount == 1) {
        if (!CollectModuleRanges(state))
            return FALSE;
    }
    int counted = 0;
    if (!WalkFrames(state, thread, &counted))
        return FALSE;
    // A count of 2 adds the verified flag; 0 or 1 adds kCallersUnchecked. Flags already set are
    // kept, since the value is only ORed in.
    record->statusFlags |= counted >= kCountedFramesWanted ? kStatusVerified : kCallersUnchecked;
    return TRUE;
}

// Finds the file's id through its folder's listing, without opening the file itself. 0 stands for
// unknown on every failure, and JudgeModuleFile takes it as different from a nonzero module key.
uint64_t GetPathFileKey(const wchar_t* path)
{
    NtdllApi& ntdll = SystemNtdll();
    if (!ntdll.NtQueryDirectoryFile && !ntdll.Load())
        return 0;
    const wchar_t* fileName = nullptr;
    // FILE_LIST_DIRECTORY is the right the directory query needs.
    OwnedHandle directory(OpenFolderOf(path, SYNCHRONIZE | FILE_LIST_DIRECTORY, &fileName));
    if (!directory) {
        Trace(TraceLevel::Info, L"file key: folder of %s not opened (%u)", path, GetLastError());
        return 0;
    }
    UNICODE_STRING name{};
    // The length is in bytes and leaves out the terminator: "a.dll" gives 10.
    name.Length = static_cast<USHORT>(TextLength(fileName) * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    name.Buffer = const_cast<wchar_t*>(fileName);
    // The buffer is read as a DirectoryEntry with 64-bit members, hence the 8-byte alignment.
    alignas(8) uint8_t buffer[kDirectoryEntryBytes];
    IO_STATUS_BLOCK status{};
    // The name acts as the search filter; the first TRUE asks for a single entry and the second
    // starts the scan from the beginning. The handle was opened without overlapped mode, so the
    // call returns with the query complete.
    NTSTATUS result = ntdll.NtQueryDirectoryFile(directory.Get(), nullptr, nullptr, nullptr, &status, buffer,
                                                 sizeof buffer, kFileIdBothDirectoryInformation, TRUE, &name, TRUE);
    if (result < 0) {
        Trace(TraceLevel::Info, L"file key: no entry for %s (0x%08x)", path, static_cast<unsigned>(result));
        return 0;
    }
    return static_cast<uint64_t>(reinterpret_cast<const DirectoryEntry*>(buffer)->FileId.QuadPart);
}

BOOL IsModuleFileKeyConsistent(DWORD processId, uint64_t moduleBase, const wchar_t* path)
{
    // A zero key means the driver gave no answer, and that is no contradiction, so the path counts
    // as consistent.
    uint64_t moduleKey = GetModuleFileKey(processId, moduleBase);
    return moduleKey == 0 || moduleKey == GetPathFileKey(path);
}

std::unique_ptr<wchar_t[]> GetPathFromFileKey(const wchar_t* path, uint64_t fileKey)
{
    const wchar_t* fileName = nullptr;
    // The folder only picks the volume on which the key is looked up; the file found may lie in
    // another folder and bear another name.
    OwnedHandle directory(OpenFolderOf(path, SYNCHRONIZE, &fileName));
    OwnedHandle file(directory ? OpenByFileKey(directory.Get(), fileKey, SYNCHRONIZE) : nullptr);
    if (!file) {
        Trace(TraceLevel::Info, L"file key: no file of key 0x%llx beside %s (%u)",
              static_cast<unsigned long long>(fileKey), path, GetLastError());
        return nullptr;
    }
    DWORD units = MAX_PATH;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<wchar_t[]> name(new (std::nothrow) wchar_t[units]);
        if (!name)
            return nullptr;
        // VOLUME_NAME_NT returns the device form, such as "\Device\HarddiskVolume3\dir\a.dll",
        // which ValidateFileById passes to ResolveFilePath.
        DWORD written = GetFinalPathNameByHandleW(file.Get(), name.get(), units, VOLUME_NAME_NT);
        if (written == 0)
            break;
        // A path of 300 units makes the first try report 301. The second buffer then has 301
        // units, and the call returns 300, which is below the size and ends the loop.
        if (written < units)
            return name;
        // The reported size counts the terminator.
        units = written;
    }
    Trace(TraceLevel::Info, L"file key: no final path for %s (%u)", path, GetLastError());
    return nullptr;
}

// Judges the file that a key names, whatever now stands at `path`, by its signature blob. TRUE
// requires an accepted signer. Each failure returns FALSE with the entry's fields cleared or set
// to the reason found so far, and RefuseModule reads those flags.
BOOL ValidateFileById(const wchar_t* path, uint32_t length, uint64_t fileKey, ValidationEntry* entry,
                      uint32_t options)
{
    entry->fileKey = 0;
    entry->privilegeMask = 0;
    entry->statusFlags = 0;
    const LocalEngine& engine = Engine();
    if (!engine.trust)
        return FALSE;
    std::unique_ptr<wchar_t[]> resolved;
    DWORD code = ResolveFilePath(path, length, &resolved);
    if (code == kDriverRefusesFile) {
        entry->statusFlags = kStatusNotTrusted;
        entry->trustResult = static_cast<int32_t>(code);
        return FALSE;
    }
    std::unique_ptr<wchar_t[]> copy;
    if (code == 0 && !resolved) {
        // Success without a resolved path means that the given one can be used as it is. It comes
        // with a length, so a terminated copy is made for the calls that follow.
        copy.reset(new (std::nothrow) wchar_t[length + 1]);
        if (copy) {
            MoveUnits(copy.get(), path, length);
            copy[length] = 0;
        }
    }
    const wchar_t* filePath = resolved ? resolved.get() : copy.get();
    // Covers both a path that could not be resolved and a copy that found no memory.
    if (code != 0 || !filePath) {
        entry->statusFlags = kStatusUndetermined;
        return FALSE;
    }
    CopyBounded(entry->path, kTextUnits, filePath);
    if (TextLength(filePath) > MAX_PATH)
        return FALSE;
    // With kOptionSuppliedDigestOnly the file is never opened and its handle stays null; the
    // signature is then looked up by path and key alone.
    const bool readFile = !(options & kOptionSuppliedDigestOnly);
    // Opening by key needs a handle on the same volume, so the root is opened first and kept until
    // the function returns.
    OwnedHandle root(readFile ? OpenVolumeRoot(filePath) : nullptr);
    OwnedHandle file(root ? OpenByFileKey(root.Get(), fileKey, GENERIC_READ) : nullptr);
    if (readFile) {
        if (!file) {
            Trace(TraceLevel::Info, L"file key: %s not opened by key 0x%llx (%u)", filePath,
                  static_cast<unsigned long long>(fileKey), GetLastError());
            return FALSE;
        }
        // The hash itself is not asked for: only a file it cannot be computed for is judged here.
        std::unique_ptr<uint8_t[]> hash;
        DWORD hashLength = 0;
        if (!CalcCatalogHash(*engine.trust, file.Get(), &hash, &hashLength)) {
            // The error may be a plain Win32 code or one wrapped in an HRESULT: 0x800700C1 and 193
            // both have 0xC1 in the low word. Such a file is marked not trusted, while other hash
            // failures leave the status at 0.
            if ((GetLastError() & 0xFFFF) == ERROR_BAD_EXE_FORMAT) {
                entry->statusFlags = kStatusNotTrusted;
                entry->privilegeMask = 0;
            }
            return FALSE;
        }
    }
    // An embedded signature is not accepted under this policy, so the function ends without a
    // verdict before it reads one.
    if (options & kOptionDriverSigningPolicy)
        return FALSE;
    SignatureBlob blob;
    if (!GetSignatureBlob(file.Get(), filePath, TextLength(filePath), 0, fileKey, true, &blob))
        return FALSE;
    ParsedSignedData parsed;
    uint32_t parseCode = ParseCertificateTable(blob.bytes.get(), blob.size, true, &parsed);
    // The signer is verified only after a successful parse. The parsed data is released on the
    // next line in either case, ahead of all returns.
    BOOL judged = parseCode == 0 && VerifyEmbeddedSigner(*engine.trust, &parsed, entry, options, engine.cache);
    FreeParsedSignedData(&parsed);
    // Only an accepted signer vouches for the module; a rejected one is no verdict of trust.
    if (!judged || !(entry->statusFlags & kStatusVerified)) {
        Trace(TraceLevel::Info, L"file key: signer of %s not accepted (%u)", filePath, parseCode);
        return FALSE;
    }
    if (entry->privilegeMask != 0)
        MarkVerified(entry->statusFlags);
    return TRUE;
}

}  // namespace validation
