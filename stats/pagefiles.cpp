#include "stats/pagefiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coreclasses/atomicfile.h"
#include "stats/rankingpage.h"

bool WriteToStdout(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (fwrite(text.data() + at, 1, end - at, stdout) != end - at || fflush(stdout) != 0) {
      return false;
    }
    at = end;
  }
  return true;
}

bool WritePageFile(const std::string& path, const std::string& text, std::string* error) {
  AtomicFileWriter file(path.c_str(), 0644, /*keepexisting=*/true);
  if (file.Write(text.data(), static_cast<long>(text.size())) && file.Commit()) return true;
  *error = path + ": " + (errno ? strerror(errno) : "cannot be written");
  return false;
}

bool WriteAllPages(const std::string& dir, const std::vector<Ranking*>& rankings,
                   std::string* error) {
  const time_t made = time(nullptr);
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  for (const Ranking* r : rankings) {
    if (!WritePageFile(base + PageFileName(r->statistic()), PageText(*r), error)) return false;
  }
  // Last, so that every page it links to is there.
  return WritePageFile(base + "index.html", IndexText(rankings, made), error);
}
