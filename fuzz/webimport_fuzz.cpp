// ReadNewAccounts and ReadWarpAccounts over arbitrary request files. Bit 0
// of the first input byte picks the file (0: new accounts, 1: warps), the
// other bits where the rest is cut into the contents of two calls. New accounts are checked against
// the line rules, and after either import the saved registry loads back unchanged.
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "accountstore/accountstore.h"
#include "fuzz/fuzzhost.h"

namespace {

using fuzzhost::Bytes;

struct Entry {
  std::string name, password;
  int adminlevel;
  int number;
  bool operator==(const Entry& o) const {
    return name == o.name && password == o.password && adminlevel == o.adminlevel &&
           number == o.number;
  }
};

std::vector<Entry> Registry() {
  std::vector<Entry> out;
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* a = static_cast<TServerAccount*>((*accounts)[i]);
    out.push_back({Bytes(a->name), Bytes(a->password), a->adminlevel, a->accountfilenumber});
  }
  return out;
}

// Request files skip empty lines, but one that ends at the second-last
// byte or later ends the reading. A line feed ends every line (a carriage
// return before it is dropped); a line with a zero byte or of more than
// 65536 bytes before its line feed is dropped alone; the last line needs
// no line feed.
std::vector<std::string> RequestLines(const std::string& buf) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < buf.size()) {
    const size_t lf = buf.find('\n', pos);
    const size_t end = lf == std::string::npos ? buf.size() : lf + 1;
    std::string line = buf.substr(pos, (lf == std::string::npos ? buf.size() : lf) - pos);
    const bool toolong = line.size() > 65536;
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    pos = end;
    if (toolong || line.find('\0') != std::string::npos) continue;
    if (line.empty()) {
      if (pos + 1 >= buf.size()) break;
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// The imports until the claimed file is done with: each call applies a
// budget of lines.
void Import(bool warps) {
  const std::string claimed = fuzzhost::AppDir() +
                              (warps ? "cgi-bin/warpaccounts.txt" : "cgi-bin/newaccounts.txt") +
                              ".claimed";
  for (int calls = 0; calls < 100000; calls++) {
    if (warps) {
      ReadWarpAccounts();
    } else {
      ReadNewAccounts();
    }
    if (!FileExists(fuzzhost::J(claimed))) return;
  }
}

// AccountExists compares lower-cased C texts.
std::string Key(const std::string& name) {
  std::string key(name.c_str());
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// Two accounts to find: one with a record on disk, one without.
void AddAccounts() {
  TTempAccount record;
  record.name = "Ann";
  record.password = "pw";
  record.proplist = fuzzhost::J(std::string("\x34\x2elevel1.nw\x2f\x50", 12));
  record.actionflags->Add("flag");
  FUZZ_CHECK(AddTempAccount(&record) != nullptr);
  record.name = "Bob";
  record.adminlevel = 2;
  FUZZ_CHECK(AddTempAccount(&record) != nullptr);
  fuzzhost::RemoveFile("accounts/acc2.txt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzzhost::Reset();
  // A fresh start on an empty list: numbers the last input's list held
  // would otherwise stay in use, as they must for a list on disk.
  fuzzhost::RemoveFile("accountslist.txt");
  fuzzhost::RemoveFile("accountslist.txt.journal");
  LoadAccounts();
  AddAccounts();
  const bool warps = (data[0] & 1) != 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = warps ? "cgi-bin/warpaccounts.txt" : "cgi-bin/newaccounts.txt";
  const std::string dir = fuzzhost::AppDir();
  // Two calls, each on its part of the content: the second import adds to
  // the registry that the first one left.
  const size_t cut = (data[0] >> 1) * content.size() / 128;
  const std::string parts[2] = {content.substr(0, cut), content.substr(cut)};

  std::vector<Entry> expected = Registry();
  std::set<std::string> taken;
  for (const Entry& e : expected) taken.insert(Key(e.name));
  for (const std::string& part : parts) {
    FUZZ_CHECK(fuzzhost::WriteFile(file, part));
    if (warps) {
      Import(true);
      expected = Registry();
    } else {
      int number = expected.back().number;
      for (const std::string& line :
           part.empty() ? std::vector<std::string>() : RequestLines(part)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon), password = line.substr(colon + 1);
        // Names and passwords that a list line cannot hold are passed over.
        if (name.size() > 223 || password.size() > 223 ||
            (name + password).find('\0') != std::string::npos || !taken.insert(Key(name)).second) {
          continue;
        }
        expected.push_back({name, password, 0, ++number});
      }
      Import(false);
      FUZZ_CHECK(Registry() == expected);
    }
    // An empty request file is left for the web site to write.
    FUZZ_CHECK(FileExists(fuzzhost::J(dir + file)) == part.empty());
    FUZZ_CHECK(!FileExists(fuzzhost::J(dir + file + ".claimed")));
    fuzzhost::RemoveFile(file);
  }

  FUZZ_CHECK(SaveAccounts());
  fuzzhost::Reset();
  LoadAccounts();
  FUZZ_CHECK(Registry() == expected);
  for (int n = 1; n <= static_cast<int>(expected.size()); n++) {
    fuzzhost::RemoveFile("accounts/acc" + std::to_string(n) + ".txt");
  }
  return 0;
}
