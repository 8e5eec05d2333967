// accountbackup [--dir DIR] BACKUP: a copy of the accounts a server
// directory stores, taken while the server runs, in the new folder
// BACKUP. The copy is one state of the store (CopyStore), which the
// store's own start then folds into a list without a journal, and whose
// cgi-bin/names.txt the store writes: a stopped server's directory that
// accountcheck finds as healthy as the original. It is made beside BACKUP
// and renamed there once synced; nothing is written in DIR.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "accountbackup/storecopy.h"
#include "accountstore/accountstore.h"
#include "accountstore/internal/readside.h"
#include "accountstore/version.h"
#include "plainhost/plainhost.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::AccountFileNumber;
using accountstore::internal::ACCOUNTS_DIR;
using accountstore::internal::CGI_DIR;
using accountstore::internal::DIR_LOCK_FILE;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::NAMES_FILE;
using accountstore::internal::NAMES_TEMPORARIES_FILE;

namespace {

const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage: accountbackup [--dir DIR] BACKUP\n"
          "       accountbackup --help | --version\n"
          "Copies the accounts of the server directory DIR (default: the working\n"
          "directory), while its server runs, into the new folder BACKUP outside it:\n"
          "accountslist.txt, accounts/, weapons.txt and cgi-bin/names.txt as a\n"
          "stopped server would leave them, with everything saved before the copy\n"
          "began. Nothing is written in DIR.\n"
          "exit status: 0 copied, 1 no copy made, 2 usage error\n");
}

int Usage(const char* why) {
  fprintf(stderr, "accountbackup: %s\n", why);
  PrintUsage(stderr);
  return EXIT_USAGE;
}

int Fail(const std::string& why) {
  fprintf(stderr, "accountbackup: %s\n", why.c_str());
  return EXIT_FAILED;
}

void LogLine(const JString& line) {
  fprintf(stderr, "accountbackup: the copy: %.*s\n", line.length(), line.text());
}

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder open at fd is dir or below it, by the folders
// themselves, whatever links the paths went through.
bool Inside(int fd, const struct stat& dir) {
  int at = dup(fd);
  for (int depth = 0; at >= 0 && depth < 4096; depth++) {
    struct stat here, up;
    const int parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool looked = fstat(at, &here) == 0 && parent >= 0 && fstat(parent, &up) == 0;
    close(at);
    at = parent;
    if (!looked) break;
    if (Same(here, dir)) {
      close(at);
      return true;
    }
    if (Same(here, up)) {
      close(at);
      return false;
    }
  }
  if (at >= 0) close(at);
  // Not known: taken as inside, so nothing is written there.
  return true;
}

// Removes name below dirfd and everything in it, through descriptors.
void RemoveAt(int dirfd, const char* name) {
  if (unlinkat(dirfd, name, 0) == 0 || errno != EISDIR) return;
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* folder = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!folder) {
    if (fd >= 0) close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* d = readdir(folder)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  }
  for (const std::string& n : names) RemoveAt(fd, n.c_str());
  closedir(folder);
  unlinkat(dirfd, name, AT_REMOVEDIR);
}

// The folder being made, removed unless it was renamed into place.
class Making {
 public:
  Making(int parentfd, std::string name) : parentfd_(parentfd), name_(std::move(name)) {}
  ~Making() {
    if (!done_) RemoveAt(parentfd_, name_.c_str());
  }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;
  void Done() { done_ = true; }

 private:
  int parentfd_;
  std::string name_;
  bool done_ = false;
};

// The files of the accounts folder that no entry of the folded list uses:
// an earlier round's, or a journal's of another list that a start did not
// take in.
bool DropUnused(const std::string& dir) {
  std::set<int> used;
  for (int i = 0; i < accounts->count; i++) {
    const auto* e = static_cast<const TServerAccount*>((*accounts)[i]);
    if (e) used.insert(e->accountfilenumber);
  }
  const int fd = open((dir + ACCOUNTS_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!folder) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::vector<std::string> unused;
  while (const dirent* d = readdir(folder)) {
    const int number = AccountFileNumber(d->d_name);
    if (number >= 0 && !used.count(number)) unused.push_back(d->d_name);
  }
  bool ok = true;
  for (const std::string& name : unused) ok = unlinkat(fd, name.c_str(), 0) == 0 && ok;
  closedir(folder);
  return ok;
}

// What the store wrote in the copy, and its folders, take the permission
// bits of their originals and, run by root, their owners, so that the
// copy is the server's still (the copied files have both already).
bool LikeOriginals(int dirfd, const struct stat& dir, const std::string& to) {
  for (const char* rel : {ACCOUNT_LIST_FILE, ACCOUNTS_DIR, CGI_DIR, NAMES_FILE, "."}) {
    const std::string path = to + rel;
    struct stat of;
    const bool there = fstatat(dirfd, rel, &of, 0) == 0;
    if (there && chmod(path.c_str(), of.st_mode & 0777) != 0 && errno != ENOENT) return false;
    if (!there) of = dir;
    if (geteuid() == 0 && lchown(path.c_str(), of.st_uid, of.st_gid) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return true;
}

struct Options {
  std::string dir;
  std::string backup;
};

int Run(const Options& o) {
  const std::string from = o.dir.empty() ? "./" : (o.dir.back() == '/' ? o.dir : o.dir + "/");
  const int dirfd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat dir;
  if (dirfd < 0 || fstat(dirfd, &dir) != 0) return Fail(from + ": " + strerror(errno));
  struct stat st;
  if (fstatat(dirfd, ACCOUNT_LIST_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      fstatat(dirfd, LIST_JOURNAL_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(from + ": no accountslist.txt and no journal here; no accounts to copy");
  }

  std::string backup = o.backup;
  while (backup.size() > 1 && backup.back() == '/') backup.pop_back();
  const size_t slash = backup.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : backup.substr(0, slash));
  const std::string base = slash == std::string::npos ? backup : backup.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return Usage("BACKUP names no new folder");
  const int parentfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentfd < 0) return Fail(parent + ": " + strerror(errno));
  if (fstatat(parentfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(backup + ": is there already; a backup goes to a new folder");
  }
  if (Inside(parentfd, dir)) {
    return Fail(backup + ": inside " + from + ", where nothing is ever written");
  }

  std::string temp = parent + "/" + base + ".tmpXXXXXX";
  if (!mkdtemp(&temp[0])) return Fail(temp + ": " + strerror(errno));
  const std::string tempname = temp.substr(temp.rfind('/') + 1);
  Making making(parentfd, tempname);
  const std::string to = temp + "/";
  const int cgimode = fstatat(dirfd, CGI_DIR, &st, 0) == 0 ? st.st_mode & 0777 : 0770;
  if (mkdir((to + CGI_DIR).c_str(), static_cast<mode_t>(cgimode)) != 0) {
    return Fail(to + CGI_DIR + ": " + strerror(errno));
  }

  StoreCopy copy;
  std::string error;
  if (!CopyStore(from, to, &copy, &error)) return Fail(error);

  // A start on the copy: the journal is folded into the list, as the
  // server's next start would, and names.txt written from it.
  plainhost::onerror = LogLine;
  plainhost::SetDir(to);
  plainhost::Start();
  LoadAccounts();
  if (!AccountsWritable() || AccountListError()) {
    return Fail("the copy could not be loaded: " +
                std::string(AccountListError() ? AccountListError() : "not writable"));
  }
  if (!DropUnused(to)) return Fail(to + ACCOUNTS_DIR + ": " + strerror(errno));
  if (!SaveAccountNames()) return Fail("the copy's cgi-bin/names.txt could not be written");
  const int entries = accounts->count;
  plainhost::ClearRegistry();
  for (const char* own : {DIR_LOCK_FILE, NAMES_TEMPORARIES_FILE}) {
    if (unlink((to + own).c_str()) != 0 && errno != ENOENT) {
      return Fail(to + own + ": " + strerror(errno));
    }
  }

  if (!LikeOriginals(dirfd, dir, to)) return Fail(to + ": " + strerror(errno));
  const int tempfd = open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tempfd < 0 || syncfs(tempfd) != 0) {
    return Fail(temp + ": " + strerror(errno));
  }
  close(tempfd);
  // Never over a folder made there meanwhile.
  if (renameat2(parentfd, tempname.c_str(), parentfd, base.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Fail(backup + ": " + strerror(errno));
    if (fstatat(parentfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(backup + ": made by another meanwhile");
    }
    if (renameat(parentfd, tempname.c_str(), parentfd, base.c_str()) != 0) {
      return Fail(backup + ": " + strerror(errno));
    }
  }
  making.Done();
  if (fsync(parentfd) != 0 && errno != EINVAL) return Fail(parent + ": " + strerror(errno));
  printf("%s: %d accounts, %ld account files%s\n", backup.c_str(), entries, copy.accountfiles,
         copy.missing > 0 ? (", " + std::to_string(copy.missing) + " named but not there").c_str()
                          : "");
  if (copy.misnamed > 0) {
    fprintf(stderr, "accountbackup: %ld account files hold another name than their entry's\n",
            copy.misnamed);
  }
  return fflush(stdout) == 0 ? 0 : EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return fflush(stdout) == 0 ? 0 : EXIT_FAILED;
    }
    if (arg == "--version") {
      printf("accountbackup %s\n", ACCOUNTSTORE_VERSION);
      return fflush(stdout) == 0 ? 0 : EXIT_FAILED;
    }
    if (arg == "--dir") {
      if (i + 1 >= argc || !*argv[i + 1]) return Usage("--dir needs a directory");
      o.dir = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("unknown argument " + arg).c_str());
    } else if (o.backup.empty() && !arg.empty()) {
      o.backup = arg;
    } else {
      return Usage("more than one BACKUP");
    }
  }
  if (o.backup.empty()) return Usage("BACKUP is missing");
  return Run(o);
}
