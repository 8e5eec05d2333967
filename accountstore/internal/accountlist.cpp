#include "accountstore/internal/accountlist.h"

#include <cerrno>

#include "accountstore/accountfiles.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/errorreport.h"
#include "coreclasses/atomicfile.h"

namespace accountstore::internal {

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

// The list goes out in pieces of about this size: a million entries are
// tens of megabytes, and fresh memory for all of them costs more to touch
// than the disk takes to write them.
const size_t LIST_PIECE = 1 << 20;

}  // namespace

// Name, password, flags and file number; bytes after these are ignored.
TServerAccount* ParseListLine(ByteCursor line) {
  TServerAccount* e = new TServerAccount;  // takes an id even if rejected
  ListLineBytes fields;
  if (!GetListLine(line, &fields)) {
    delete e;
    return nullptr;
  }
  // Filled in place: a million list lines are read at every start.
  e->name.addbuffer(fields.name.data(), static_cast<int>(fields.name.size()));
  e->password.addbuffer(fields.password.data(), static_cast<int>(fields.password.size()));
  UnpackAccountFlags(fields.flags, &e->onlyload, &e->adminlevel, &e->blocked);
  e->player = nullptr;
  e->accountfilenumber = fields.number;
  accounts->Add(e);
  return e;
}

IoResult LoadServerFile(const StoreDir& dir, const char* rel, TStream* stream) {
  const int error = stream->LoadRegularFileWhole(dir.Path(rel));
  if (error == 0) return IoResult::Done();
  // The loader's errno for a file that is there but no regular file.
  if (error == EINVAL) return IoResult::NotRegular(IoOp::kRead, rel);
  return IoResult::Failed(IoOp::kRead, rel, error);
}

IoResult LoadRegistryFile(const StoreDir& dir, const char* rel, TStream* stream,
                          ErrorReport* report) {
  const IoResult loaded = LoadServerFile(dir, rel, stream);
  if (loaded.error == ENOENT) return IoResult::Done();
  if (!loaded) report->File(rel, std::string(Reason(loaded)) + "; never saved over");
  return loaded;
}

IoResult WriteAccountList(const StoreDir& dir, ListId* written, FileNumbers* numbers) {
  AtomicFileWriter file(dir.Path(ACCOUNT_LIST_FILE).text(), PasswordFileMode(dir.path()));
  ListTail tail;
  std::string text;
  text.reserve(LIST_PIECE + 2 * PACKED_STRING_MAX + 8);
  numbers->StartList();
  LineSeparator lines;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = Entry(i);
    if (!e) continue;
    // An entry that would read back as another one (a different file
    // number, a cut name) leaves the old list in place.
    if (!StorableEntry(*e)) return IoResult::Failed(IoOp::kWrite, ACCOUNT_LIST_FILE, 0);
    lines.Before(&text);
    PutListLine(&text, *e);
    numbers->InList(e->accountfilenumber);
    if (text.size() >= LIST_PIECE) {
      file.Write(text.data(), static_cast<long>(text.size()));
      tail.Add(text);
      text.clear();
    }
  }
  tail.Add(text);
  if (!file.Write(text.data(), static_cast<long>(text.size())) || !file.Commit()) {
    return IoResult::FromErrno(IoOp::kWrite, ACCOUNT_LIST_FILE);
  }
  numbers->ListSaved();
  *written = tail.id();
  return IoResult::Done();
}

}  // namespace accountstore::internal
