// The persisted last execution times of the scheduled tasks: one row of tb_tasks per task name,
// the time as the decimal text of seconds since 1970.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Torvan::TVQEL::TaskStore {

// Every row; an empty time reads as -1 and a later row of the same name wins. False when the
// database could not be read (the map is then left empty).
bool Load(std::map<std::wstring, std::int64_t>& times);
// Update, and insert when no row changed.
bool Store(const std::wstring& name, std::int64_t time);
bool Delete(const std::wstring& name);

}  // namespace Torvan::TVQEL::TaskStore
