// cgi-bin/names.txt: the taken names, lower-cased, for the web site.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/internal/recordedtemps.h"
#include "accountstore/internal/registry.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/store.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/filesystem.h"

using namespace accountstore::internal;

namespace {

IoResult SaveNames() {
  const Registry& registry = TheStore().registry();
  // Names missing from an unread list would be offered to newcomers.
  if (!registry.writable() || !registry.listfailure()) {
    return IoResult::Failed(IoOp::kWrite, NAMES_FILE, 0);
  }
  std::string text;
  LineSeparator lines;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
    if (!e) continue;
    lines.Before(&text);
    const char* p = e->name.text();
    for (int k = 0; k < e->name.length(); k++) {
      text.push_back(static_cast<char>(tolower(static_cast<unsigned char>(p[k]))));
    }
  }
  // The web site owns cgi-bin: its temporaries are found again through
  // the record, and everything here goes through this one descriptor
  // (cgi-bin itself may be a symlink of the operator's).
  const int dirfd = Fs().Open(ServerPath(CGI_DIR).text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return IoResult::FromErrno(IoOp::kWrite, NAMES_FILE);
  RecordedTemporaries temps(dirfd, InCgiBin(NAMES_TEMP_PREFIX), ServerPath(NAMES_TEMPORARIES_FILE));
  temps.Sweep();
  IoResult saved;
  std::string temp;
  if (!temps.Record(&temp)) {
    saved = IoResult::FromErrno(IoOp::kWrite, NAMES_TEMPORARIES_FILE);
  } else {
    {
      AtomicFileWriter file(dirfd, InCgiBin(NAMES_FILE), temp.c_str(), PUBLIC_FILE_MODE);
      if (!file.Write(text.data(), static_cast<long>(text.size())) || !file.Commit()) {
        saved = IoResult::FromErrno(IoOp::kWrite, NAMES_FILE);
      }
    }
    temps.Done(temp);
  }
  Fs().Close(dirfd);
  return saved;
}

}  // namespace

bool SaveAccountNames() { return SaveNames().ok(); }
