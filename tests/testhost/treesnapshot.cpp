/*
 * Flattens a directory tree into a map from relative path to one string of metadata and content,
 * then compares two such maps. Add recurses from the root and fills the single map that
 * SnapshotTree owns. TreeChanges compares the strings whole, so it tells that an entry differs,
 * not how.
 */
#include "tests/testhost/treesnapshot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testhost {

namespace {

// Nanoseconds are not zero-padded: 5 s and 7 ns gives "5.7", distinct from 70 ns, "5.70".
std::string Times(const timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

void Add(const std::string& root, const std::string& rel, TreeSnapshot* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  // lstat does not follow links, so a link to a parent directory cannot cause endless recursion.
  if (lstat(path.c_str(), &st) != 0) {
    (*out)[rel] = "unreadable";
    return;
  }
  // Access time is left out because reading the files here may alter it.
  std::string seen = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                     std::to_string(st.st_size) + " " + Times(st.st_mtim) + " " +
                     Times(st.st_ctim) + "\n";
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    seen += bytes.str();
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating null, so the length must come from n.
    if (n > 0) seen.append(target, static_cast<size_t>(n));
  }
  (*out)[rel] = seen;
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") Add(root, rel.empty() ? name : rel + "/" + name, out);
  }
  closedir(dir);
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string& root) {
  TreeSnapshot out;
  Add(root, "", &out);
  return out;
}

std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::vector<std::string> changes;
  for (const auto& b : before) {
    const auto a = after.find(b.first);
    if (a == after.end()) {
      changes.push_back("gone " + b.first);
    } else if (a->second != b.second) {
      changes.push_back("changed " + b.first);
    }
  }
  // Paths found only in after never come up in the loop over before.
  for (const auto& a : after) {
    if (before.count(a.first) == 0) changes.push_back("new " + a.first);
  }
  return changes;
}

}  // namespace testhost
