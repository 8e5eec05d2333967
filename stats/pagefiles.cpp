#include "stats/pagefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coreclasses/atomicfile.h"
#include "stats/options.h"
#include "stats/rankingpage.h"

namespace {

// The folder the pages go to, opened once. Its parent may belong to the
// web site's user, who could put a symlink in its place: the last
// component is never followed, and every page is created, renamed and
// synced through the descriptor.
class PageFolder {
 public:
  PageFolder() = default;
  ~PageFolder() {
    if (fd_ >= 0) close(fd_);
  }
  PageFolder(const PageFolder&) = delete;
  PageFolder& operator=(const PageFolder&) = delete;

  // create: a missing folder is made, one level, its parent as it is.
  bool Open(const std::string& dir, bool create, std::string* error) {
    // A trailing slash would make the kernel follow a final symlink.
    std::string at = dir;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    fd_ = open(at.c_str(), kFlags);
    if (fd_ < 0 && errno == ENOENT && create) return Create(at, error);
    if (fd_ >= 0) return true;
    Refused(at, errno, error);
    return false;
  }

  // Replaces name in the folder with text; shown is how messages name it.
  bool Write(const std::string& name, const std::string& shown, const std::string& text,
             std::string* error) {
    errno = 0;
    AtomicFileWriter file(fd_, name.c_str(), 0644, /*keepexisting=*/true);
    if (!file.Write(text.data(), static_cast<long>(text.size())) || !file.Commit()) {
      *error = shown + ": " + (errno ? strerror(errno) : "cannot be written");
      return false;
    }
    gid_t group;
    if (file.droppedgroup(&group)) {
      fprintf(stderr,
              STATS_PROGRAM
              ": warning: %s: the group %ld of the file it replaced cannot be given; "
              "the page has the default group and mode\n",
              shown.c_str(), static_cast<long>(group));
    }
    return true;
  }

 private:
  static const int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

  static void Refused(const std::string& at, int err, std::string* error) {
    struct stat st;
    if (lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      *error = at + ": a symbolic link, which is not followed; name the folder itself";
    } else {
      *error = at + ": " + strerror(err);
    }
  }

  // Made in its parent as opened, and opened there: whatever takes its
  // place meanwhile is never followed.
  bool Create(const std::string& at, std::string* error) {
    const size_t slash = at.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : at.substr(0, slash);
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    const int parentfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentfd < 0) {
      const int err = errno;
      *error = err == ENOENT ? at + ": missing, and so is its parent " + parent
                             : at + ": missing, and its parent " + parent + ": " + strerror(err);
      return false;
    }
    if (mkdirat(parentfd, name.c_str(), 0775) != 0 && errno != EEXIST) {
      *error = at + ": missing, and cannot be created: " + strerror(errno);
      close(parentfd);
      return false;
    }
    fd_ = openat(parentfd, name.c_str(), kFlags);
    const int err = errno;
    // The new folder's name is lasting only once its parent is synced.
    if (fd_ >= 0) fsync(parentfd);
    close(parentfd);
    if (fd_ >= 0) return true;
    Refused(at, err, error);
    return false;
  }

  int fd_ = -1;
};

}  // namespace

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
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    *error = path + ": names a folder, not a page file";
    return false;
  }
  PageFolder folder;
  return folder.Open(slash == std::string::npos ? "." : path.substr(0, slash + 1),
                     /*create=*/false, error) &&
         folder.Write(name, path, text, error);
}

bool WriteAllPages(const std::string& dir, const std::vector<Ranking*>& rankings, bool json,
                   time_t made, std::vector<std::string>* errors) {
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  PageFolder folder;
  std::string error;
  if (!folder.Open(dir, /*create=*/true, &error)) {
    errors->push_back(error);
    return false;
  }
  const auto write = [&](const std::string& name, const std::string& text) {
    if (!folder.Write(name, base + name, text, &error)) errors->push_back(error);
  };
  for (const Ranking* r : rankings) {
    write(PageFileName(r->statistic()), PageText(*r));
    if (json) write(JsonFileName(r->statistic()), JsonText(*r, made));
  }
  // Last, so that every page it links to is there, new or, where it could
  // not be replaced, old.
  write("index.html", IndexText(rankings, made));
  return errors->empty();
}
