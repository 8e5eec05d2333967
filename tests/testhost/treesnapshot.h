// What a directory tree shows of itself, to tell that a run left it
// exactly as it was: nothing created, written, renamed or deleted.
#ifndef TESTS_TESTHOST_TREESNAPSHOT_H
#define TESTS_TESTHOST_TREESNAPSHOT_H

#include <map>
#include <string>
#include <vector>

namespace testhost {

// Path below the root ("" for the root itself) -> its inode, type, mode,
// size, modification and change times, and its bytes (regular files) or
// target (symbolic links). A create and delete in between shows in the
// times of the directory.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot SnapshotTree(const std::string& root);

// "new <path>", "gone <path>" and "changed <path>", in path order.
std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after);

}  // namespace testhost

#endif
