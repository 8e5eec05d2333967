/*
 * Turns the command line into a CheckOptions in two passes: the first looks only for --json, the
 * second takes the arguments in order and stops at the first help, version or mistake. A mistake
 * comes back as kUsageError with its text, so the caller chooses the output and exit status.
 */
#include "accountcheck/options.h"

#include <cstdlib>

#include "accountcheck/findings.h"
#include "readside/headreader.h"

namespace {

// A usage error keeps --json wherever it stood, so that a collector still
// gets its document.
CheckOptions Refuse(CheckOptions o, const std::string& why) {
  o.action = CheckOptions::kUsageError;
  o.error = why;
  return o;
}

// A number from 1 to max, or -1.
long Number(const std::string& value, long max) {
  // strtol stops at the first character it can't use, so "8x" leaves *end at 'x' and gives -1. A
  // value too large for a long comes back as LONG_MAX, which the test against max refuses.
  char* end = nullptr;
  const long n = strtol(value.c_str(), &end, 10);
  return value.empty() || *end || n < 1 || n > max ? -1 : n;
}

}  // namespace

CheckOptions ParseCheckOptions(int argc, char** argv) {
  CheckOptions o;
  o.jobs = DefaultReaderJobs();
  o.examples = EXAMPLES_KEPT;
  // In "--jobs 0 --json" the second loop returns at the 0; without this pass json would still be
  // false there.
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--json") o.json = true;
  }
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
    // Whatever passes here takes a value, so the last else below can only be --examples.
    if (arg != "--dir" && arg != "--jobs" && arg != "--examples" && arg != "--baseline" &&
        arg != "--write-baseline") {
      return Refuse(o, "unknown argument " + arg);
    }
    if (i + 1 >= argc) return Refuse(o, arg + " needs a value");
    // Moves i past the value, so it is not read as an option. A repeated option keeps its last
    // value.
    const std::string value = argv[++i];
    if (arg == "--dir") {
      // An empty dir means the working directory, so an empty value would check that one unasked.
      if (value.empty()) return Refuse(o, "--dir needs a directory");
      o.dir = value;
    } else if (arg == "--baseline" || arg == "--write-baseline") {
      // Run takes an empty path as the option not given.
      if (value.empty()) return Refuse(o, arg + " needs a file");
      (arg == "--baseline" ? o.baseline : o.writebaseline) = value;
    } else if (arg == "--jobs") {
      const long jobs = Number(value, READER_JOBS_MAX);
      if (jobs < 0) {
        return Refuse(o, "--jobs takes a number from 1 to " + std::to_string(READER_JOBS_MAX));
      }
      o.jobs = static_cast<int>(jobs);
    } else {
      const long examples = Number(value, static_cast<long>(EXAMPLES_MAX));
      if (examples < 0) {
        return Refuse(o, "--examples takes a number from 1 to " + std::to_string(EXAMPLES_MAX));
      }
      o.examples = static_cast<size_t>(examples);
    }
  }
  return o;
}

void PrintCheckUsage(FILE* out) {
  // The three arguments must keep the order and types of %d, %zu and %zu.
  fprintf(out,
          "usage: accountcheck [--dir DIR] [--json] [--jobs N] [--examples N]\n"
          "                    [--baseline FILE] [--write-baseline FILE]\n"
          "  Checks a server directory (default: the working directory) and only reads it.\n"
          "  --dir DIR       the server's application directory\n"
          "  --json          one JSON document on standard output instead of the summary\n"
          "  --jobs N        read account files with N threads, 1 to %d (default: cores,\n"
          "                  at most 8)\n"
          "  --examples N    examples kept per kind, 1 to %zu (default %zu)\n"
          "  --baseline FILE count only the findings that FILE does not hold\n"
          "  --write-baseline FILE\n"
          "                  write this run's findings to FILE, for --baseline\n"
          "  --help          show this help\n"
          "  --version       show the version\n"
          "exit status: 0 healthy, 1 warnings only, 2 damage, 3 the check could not run\n",
          READER_JOBS_MAX, EXAMPLES_MAX, EXAMPLES_KEPT);
}
