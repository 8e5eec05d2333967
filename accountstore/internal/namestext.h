// The taken names of cgi-bin/names.txt, kept for the background writer:
// the game thread tells what changed (an entry named, an entry gone, all
// of them afresh), and the writer folds that into names of its own, in
// the order of the entries' ids (list order, as entries only join at the
// end), and builds the text from them. The game thread never walks the
// list after the start, and never touches what the writer holds.
#ifndef ACCOUNTSTORE_NAMESTEXT_H
#define ACCOUNTSTORE_NAMESTEXT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "accountstore/internal/mutex.h"
#include "accountstore/internal/writertask.h"
#include "coreclasses/internal/ioresult.h"
#include "jstrings/jstrings.h"

class TServerAccount;

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

class StoreDir;

// Where names.txt of dir is written.
struct NamesFiles {
  std::string cgidir;  // the web site's folder
  std::string record;  // the record of its temporaries
  static NamesFiles Of(const StoreDir& dir);
};

// The name lower-cased byte by byte, zero bytes and all, as names.txt
// holds it.
void AppendLower(std::string* out, const JString& name);
// names.txt replaced by text, through one descriptor of cgi-bin with the
// temporaries recorded; mode is less the umask already. For any thread.
IoResult WriteNamesFile(const NamesFiles& files, const std::string& text, mode_t mode);

class NamesText {
 public:
  NamesText() = default;
  NamesText(const NamesText&) = delete;
  NamesText& operator=(const NamesText&) = delete;

  // The game thread's. Every entry of `accounts` afresh; from now on the
  // changes below are kept.
  void Start();
  // Nothing is kept any more, and what the writer held goes; only once
  // the writer's thread has ended.
  void Stop();
  bool started() const { return started_; }
  // The entry is in the list under its name: joined, or seen again.
  void Named(const TServerAccount& entry);
  // The host changed the name of the entry with this id.
  void NameChanged(int id, const JString& name);
  void Went(int id);
  // The index starts afresh: every entry is named again after this.
  void Restarted();

  // The writer's: the changes so far folded in, so that they never pile
  // up between saves; then the text as SaveAccountNames writes it.
  void Fold();
  std::string Text();
  // The writer's task of names.txt: Fold, then Text written below its
  // directory, and Stop.
  WriterTask Task();
  // Changes not folded in yet.
  size_t waiting();

 private:
  // Each name's id and place in its bytes, by id.
  struct Name {
    int id;
    uint32_t size;
    size_t at;
  };
  // A change; the names of kNamed follow one another in changebytes_.
  struct Change {
    bool named;  // else gone
    int id;
    uint32_t size;
  };
  // Everything before goes: the writer starts again from these.
  void Reset(std::vector<Name> names, std::string bytes);
  // The writer's: one name folded in.
  void Put(int id, const char* name, size_t size);

  bool started_ = false;  // the game thread's

  Mutex mu_;
  bool reset_ GUARDED_BY(mu_) = false;
  std::vector<Name> resetnames_ GUARDED_BY(mu_);
  std::string resetbytes_ GUARDED_BY(mu_);
  std::vector<Change> changes_ GUARDED_BY(mu_);
  std::string changebytes_ GUARDED_BY(mu_);

  // The writer's alone.
  std::vector<Name> names_;
  std::string bytes_;
  size_t dead_ = 0;  // bytes of names gone or renamed
};

}  // namespace accountstore::internal

#endif
