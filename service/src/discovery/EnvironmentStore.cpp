/*
 * Reads and writes the environment text in tb_environment and turns it into the discovery URL and
 * the built-in service list. A stored text passes IsValid, then NamesForEnvironment splits it into
 * infix and top-level domain, and DiscoveryUrlFor joins these into the URL. The results live in
 * one process-wide PreparedNames under its mutex, and BuildDiscoveryUrl fills it only after a
 * successful read. Once the URL is kept, a later Set does not change it in the running process.
 */
#include "discovery/EnvironmentStore.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <qel/BuildConfig.h>

#include <mutex>
#include <sstream>
#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kDefaultEnvironment = L".";

bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(Constants::TB_ENVIRONMENT), false, true, L"", false, true);
}

// Pieces between the dots as a line reader gives them: a trailing "." adds no empty piece and an
// empty text has none.
std::vector<std::wstring> SplitAtDots(const std::wstring& text) {
    std::vector<std::wstring> pieces;
    std::wistringstream stream(text);
    std::wstring piece;
    while (std::getline(stream, piece, L'.')) pieces.push_back(piece);
    return pieces;
}

bool IsLabelCharacter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-';
}

// The names made of the stored environment on the first discovery, kept for the process.
struct PreparedNames {
    // Recursive because DefaultServiceList calls BuildDiscoveryUrl, which calls
    // ApplyEnvironmentToDefaultList, and each of them locks it again on the same thread.
    std::recursive_mutex mutex;
    bool urlBuilt = false;
    std::wstring url;
    bool listApplied = false;
    std::wstring list;
};

PreparedNames& Prepared() {
    static PreparedNames names;
    return names;
}

}  // namespace

bool EnvironmentStore::Get(std::wstring& env) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"SELECT env from tb_environment")) return false;
    env.clear();
    // A table without rows leaves env empty and still counts as success, so callers can tell
    // "nothing stored" from "could not be read".
    if (statement.Step()) statement.GetText(0, env);
    return true;
}

bool EnvironmentStore::GetOrDot(std::wstring& env) {
    if (!Get(env)) return false;
    if (env.empty()) env = kDefaultEnvironment;
    return true;
}

bool EnvironmentStore::IsDefault(const std::wstring& env) { return env == kDefaultEnvironment; }

bool EnvironmentStore::GetPrefix(std::wstring& prefix) {
    std::wstring env;
    if (!Get(env)) return false;
    // Cleared before the early exits below, so a return of true without a usable label hands back
    // an empty prefix.
    prefix.clear();
    if (env.empty() || IsDefault(env)) return true;
    if (!IsValid(env)) {
        QELLOG_ERROR(L"Torvan::TVQEL::EnvironmentStore::GetPrefix",
                     L"The stored environment is no environment name; using the default environment");
        return true;
    }
    // For "test.net" the pieces are "test" and "net", and the prefix is "test".
    const auto pieces = SplitAtDots(env);
    if (!pieces.empty()) prefix = pieces.front();
    return true;
}

bool EnvironmentStore::Set(std::wstring env) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::EnvironmentStore::Set";
    if (env.empty()) env = kDefaultEnvironment;
    if (!IsValid(env)) {
        QELLOG_ERROR(kMethod, L"Refusing environment '%s': only letters, digits, '-' and '.' between labels",
                     env.c_str());
        return false;
    }
    // The default is stored as ".", not as an empty text, so choosing it also blocks every later
    // Set. A failed read refuses too, because an existing environment could otherwise be
    // overwritten.
    std::wstring stored;
    if (!Get(stored) || !stored.empty()) return false;
    CTvQELDatabase db;
    if (!Open(db)) return false;
    int changes = 0;
    // An existing row with an empty env is filled in place; with no row, changes stays 0 and the
    // insert below adds one.
    if (!db.ExecuteBound(L"UPDATE tb_environment SET env=?", {env}, &changes)) return false;
    if (changes > 0) return true;
    return db.ExecuteBound(L"INSERT INTO tb_environment (env) VALUES(?)", {env});
}

bool EnvironmentStore::IsValid(const std::wstring& env) {
    if (IsDefault(env)) return true;
    std::wstring labels = env;
    // Only one trailing dot is dropped: "a.b." is checked as "a.b", while "a.." becomes "a." and
    // fails at the end because no label follows the dot.
    if (!labels.empty() && labels.back() == L'.') labels.pop_back();
    if (labels.empty()) return false;
    bool labelStarted = false;
    for (wchar_t c : labels) {
        if (c == L'.') {
            if (!labelStarted) return false;  // a leading "." or two in a row
            labelStarted = false;
            continue;
        }
        if (!IsLabelCharacter(c)) return false;
        labelStarted = true;
    }
    return labelStarted;
}

EnvironmentNames NamesForEnvironment(const std::wstring& env) {
    EnvironmentNames names;
    if (EnvironmentStore::IsDefault(env)) {
        names.infix = env;
    } else {
        const auto pieces = SplitAtDots(env);
        // "a.b" gives infix ".a." and top-level domain "b"; "a" gives ".a." and the default
        // domain; pieces after the second are ignored. An empty text has no pieces, so the infix
        // stays empty.
        names.infix = !pieces.empty() && !pieces[0].empty() ? L"." + pieces[0] + L"." : env;
        if (pieces.size() > 1 && !pieces[1].empty()) names.topLevelDomain = pieces[1];
    }
    if (names.topLevelDomain.empty()) names.topLevelDomain = Constants::kDefaultTopLevelDomain;
    return names;
}

std::wstring DiscoveryUrlFor(const EnvironmentNames& names) {
    return std::wstring(L"https://") + BuildConfig::kDiscoveryHostLabel + names.infix + BuildConfig::kCloudDomain +
           L"." + names.topLevelDomain + L"/applicationurls";
}

EnvironmentNames ReadEnvironmentNames(bool* read) {
    std::wstring env;
    const bool queried = EnvironmentStore::GetOrDot(env);
    if (read) *read = queried;
    if (!queried) {
        env.clear();
    } else if (!EnvironmentStore::IsValid(env)) {
        // Stored before names were checked; the device still has to reach the cloud.
        QELLOG_ERROR(L"Torvan::TVQEL::BuildDiscoveryUrl",
                     L"The stored environment is no environment name; using the default environment");
        env = kDefaultEnvironment;
    }
    return NamesForEnvironment(env);
}

std::wstring BuildDiscoveryUrl() {
    PreparedNames& prepared = Prepared();
    std::lock_guard<std::recursive_mutex> lock(prepared.mutex);
    if (prepared.urlBuilt) return prepared.url;
    bool read = false;
    const EnvironmentNames names = ReadEnvironmentNames(&read);
    if (!read) {
        // Kept, the names of an unread table would fail every discovery until the next start.
        QELLOG_WARN(L"Torvan::TVQEL::BuildDiscoveryUrl",
                    L"The environment could not be read; it is read again at the next discovery");
        return DiscoveryUrlFor(names);
    }
    // Reached only when the table was read. The list is applied under the same lock, so the URL
    // and the list come from the same environment.
    prepared.url = DiscoveryUrlFor(names);
    prepared.urlBuilt = true;
    ApplyEnvironmentToDefaultList(names.infix);
    return prepared.url;
}

void ApplyEnvironmentToDefaultList(const std::wstring& infix) {
    PreparedNames& prepared = Prepared();
    std::lock_guard<std::recursive_mutex> lock(prepared.mutex);
    prepared.list = stringutils::ReplaceAll(Constants::BuiltInServiceDiscoveryList(), L"%s", infix);
    prepared.listApplied = true;
}

std::wstring DefaultServiceList() {
    PreparedNames& prepared = Prepared();
    std::lock_guard<std::recursive_mutex> lock(prepared.mutex);
    if (!prepared.listApplied) BuildDiscoveryUrl();
    // Still unset when the table could not be read: the list is then made with an empty infix for
    // this call only and is not kept.
    if (!prepared.listApplied)
        return stringutils::ReplaceAll(Constants::BuiltInServiceDiscoveryList(), L"%s", NamesForEnvironment(L"").infix);
    return prepared.list;
}

}  // namespace Torvan::TVQEL
