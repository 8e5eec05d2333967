#include "accountstore/internal/newestbytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "accountstore/accountfiles.h"
#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/readonly.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/filesystem.h"

namespace accountstore::internal {

using coreclasses::internal::Fs;

namespace {

bool Exists(const JString& path) { return access(path.text(), F_OK) == 0; }

bool Missing(const JString& path) {
  struct stat st;
  return Fs().StatAt(AT_FDCWD, path.text(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

WriteQueue::Bytes NewestBytes::Of(int number) const {
  // Not owned: the mode keeps them.
  if (const std::string* kept = mode_->RecordOf(number)) {
    return WriteQueue::Bytes(WriteQueue::Bytes(), kept);
  }
  // The path is built only for a writer that may hold it.
  return writer_->running() ? writer_->Newest(writer_->dir().AccountFile(number).text()) : nullptr;
}

bool NewestBytes::Kept(int number) const { return mode_->RecordOf(number) != nullptr; }

bool NewestBytes::Taken(int number) const {
  const JString path = writer_->dir().AccountFile(number);
  return Exists(path) || writer_->Holds(path.text()) || Exists(path);
}

bool NewestBytes::Gone(int number) const {
  const JString path = writer_->dir().AccountFile(number);
  return Missing(path) && !writer_->Holds(path.text()) && Missing(path);
}

SaveOutcome NewestBytes::Store(TTempAccount* record, int number) {
  if (!mode_->on()) return SaveAccountText(writer_, record, writer_->dir().AccountFile(number));
  std::string text;
  if (!AppendAccountText(*record, &text)) return SaveOutcome::kUnstorable;
  mode_->KeepRecord(number, std::move(text));
  return SaveOutcome::kSaved;
}

}  // namespace accountstore::internal
