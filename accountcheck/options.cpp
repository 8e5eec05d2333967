#include "accountcheck/options.h"

#include <cstdlib>

#include "stats/headreader.h"

namespace {

CheckOptions Refuse(const std::string& why) {
  CheckOptions o;
  o.action = CheckOptions::kUsageError;
  o.error = why;
  return o;
}

}  // namespace

CheckOptions ParseCheckOptions(int argc, char** argv) {
  CheckOptions o;
  o.jobs = DefaultReaderJobs();
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.action = CheckOptions::kHelp;
      return o;
    }
    if (arg == "--version") {
      o.action = CheckOptions::kVersion;
      return o;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg != "--dir" && arg != "--jobs") return Refuse("unknown argument " + arg);
    if (i + 1 >= argc) return Refuse(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--dir") {
      if (value.empty()) return Refuse("--dir needs a directory");
      o.dir = value;
      continue;
    }
    char* end = nullptr;
    const long jobs = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end || jobs < 1 || jobs > READER_JOBS_MAX) {
      return Refuse("--jobs takes a number from 1 to " + std::to_string(READER_JOBS_MAX));
    }
    o.jobs = static_cast<int>(jobs);
  }
  return o;
}

void PrintCheckUsage(FILE* out) {
  fprintf(out,
          "usage: accountcheck [--dir DIR] [--json] [--jobs N]\n"
          "  Checks a server directory (default: the working directory) and only reads it.\n"
          "  --dir DIR   the server's application directory\n"
          "  --json      one JSON document on standard output instead of the summary\n"
          "  --jobs N    read account files with N threads (default: cores, at most 8)\n"
          "  --help      show this help\n"
          "  --version   show the version\n"
          "exit status: 0 healthy, 1 warnings only, 2 damage, 3 the check could not run\n");
}
