// cgi-bin/names.txt: the taken names, lower-cased, for the web site.
#include <cctype>
#include <string>

#include "accountstore/accountfiles.h"
#include "accountstore/accountlist.h"
#include "accountstore/accountstore.h"
#include "accountstore/registry.h"
#include "coreclasses/atomicfile.h"

bool SaveAccountNames() {
  Registry& registry = Registry::Get();
  // Names missing from an unread list would be offered to newcomers.
  if (!registry.writable() || registry.listerror() != 0) return false;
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
  return WriteFileAtomically(AppPath("cgi-bin/names.txt").text(), text.data(),
                             static_cast<long>(text.size()), PUBLIC_FILE_MODE);
}
