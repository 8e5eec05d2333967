// cgi-bin/names.txt: the taken names, lower-cased, for the web site.
#include <sys/stat.h>

#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/coding.h"
#include "accountstore/internal/namestext.h"
#include "accountstore/internal/registry.h"
#include "accountstore/internal/serverfiles.h"
#include "accountstore/internal/store.h"

using namespace accountstore::internal;

namespace {

IoResult SaveNames() {
  std::string text;
  LineSeparator lines;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
    if (!e) continue;
    lines.Before(&text);
    AppendLower(&text, e->name);
  }
  // Read as every synchronous write reads it; no thread of the store
  // makes files in this mode.
  const mode_t mask = umask(0);
  umask(mask);
  return WriteNamesFile(NamesFiles::Here(), text, PUBLIC_FILE_MODE & ~mask);
}

}  // namespace

bool SaveAccountNames() {
  Store& store = TheStore();
  Registry& registry = store.registry();
  // Names missing from an unread list would be offered to newcomers.
  if (!registry.writable() || !registry.listfailure()) return false;
  if (store.writer().running() && registry.namestext().started()) {
    // Entries the host appended since are named first.
    registry.Update();
    return store.writer().PutNames(NamesFiles::Here());
  }
  return SaveNames().ok();
}
