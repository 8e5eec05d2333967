/*
 * Small helpers the checks share: they queue findings that may be a passing state, hash list
 * lines, fold names to lower case, and word places and temporary files for the report. A queued
 * Transient keeps the status seen at first, so that a later look can compare it with the file's
 * status then.
 */
#include "accountcheck/checkrun.h"

#include <cctype>
#include <cstring>
#include <functional>

#include "accountcheck/report.h"

void CheckRun::AddTransient(Kind kind, std::string example, Item item, int dirfd, const char* name,
                            const struct stat& st) {
  // The name is copied, but dirfd is kept as a bare number, so it must stay open until the second
  // look.
  transients.push_back(Transient{kind, std::move(example), std::move(item), dirfd, name, st});
}

void CheckRun::AddTransient(Kind kind, Item item, int dirfd, const char* name,
                            const struct stat& st) {
  std::string example = item.file + ": " + item.reason;
  AddTransient(kind, std::move(example), std::move(item), dirfd, name, st);
}

// std::hash may differ between library builds, so compare these values within one run and do not
// store them as KeyOf's are.
uint64_t LineHash(std::string_view saved) { return std::hash<std::string_view>()(saved); }

std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string WhereOf(long line, bool journal) {
  return (journal ? "journal record " : "line ") + std::to_string(line);
}

std::string WhereOf(const ListEntry& e) { return WhereOf(e.line, e.journal); }

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::string TempExample(const TempFolder& folder, const char* name, const struct stat& st) {
  return folder.prefix + Shown(name, strlen(name), PATH_SHOWN_MAX) + " (" +
         std::to_string(st.st_size) + " bytes)";
}

// The size is in TempExample alone: a reason goes into the baseline key, which would change as the
// file grew.
Item TempItem(const TempFolder& folder, const char* name) {
  return Item{folder.prefix + Escaped(name, PATH_SHOWN_MAX), 0, "",
              "a temporary file of an interrupted save"};
}
