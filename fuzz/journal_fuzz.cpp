// The list's journal read from arbitrary bytes (a tail torn or garbled
// anywhere): what is applied is the run of whole entry records after a
// head that names the list, as a reading by the format alone finds them;
// an append after it cuts the rest off, and the next load reads both.
#include <zlib.h>

#include <string>
#include <vector>

#include "accountstore/internal/listjournal.h"
#include "fuzz/fuzzhost.h"

using accountstore::internal::ListId;
using accountstore::internal::ListJournal;

namespace {

uint32_t Le(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint32_t Masked(const std::string& payload) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

// Whole records from the front, as (kind, bytes).
std::vector<std::string> Records(const std::string& in) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= in.size()) {
    const uint32_t n = Le(in, at);
    if (n == 0 || n > 1024 || n > in.size() - at - 8) break;
    const std::string payload = in.substr(at + 8, n);
    if (Le(in, at + 4) != Masked(payload)) break;
    out.push_back(payload);
    at += 8 + n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  const ListId list = ListId::Of("the list");
  std::string head;
  ListJournal::PutRecord(&head, 'L', std::string());  // replaced below
  // Half the inputs start with the head that names the list.
  std::string input(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] % 2 == 0) {
    std::string id;
    for (int i = 0; i < 8; i++) id.push_back(static_cast<char>((list.size >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; i++) id.push_back(static_cast<char>((list.tailcrc >> (8 * i)) & 0xff));
    head.clear();
    ListJournal::PutRecord(&head, 'L', id);
    input = head + input.substr(1);
  }
  const std::string path = fuzzhost::AppDir() + "accountslist.txt.journal";
  if (!fuzzhost::WriteFile("accountslist.txt.journal", input)) return 0;

  std::vector<std::string> expected;
  const std::vector<std::string> records = Records(input);
  const bool applies = !records.empty() && input.compare(0, head.size(), head) == 0 &&
                       records[0].size() == 13 && records[0][0] == 'L';
  for (size_t i = 1; applies && i < records.size() && records[i][0] == 'A'; i++) {
    expected.push_back(records[i].substr(1));
  }

  ListJournal journal;
  std::vector<std::string> lines;
  const ListJournal::Found found = journal.Load(path, list, true, &lines);
  FUZZ_CHECK((found == ListJournal::Found::kApplies) == applies);
  FUZZ_CHECK(lines == expected);
  if (!applies) return 0;
  FUZZ_CHECK(journal.Append({"appended"}));
  lines.clear();
  FUZZ_CHECK(journal.Load(path, list, false, &lines) == ListJournal::Found::kApplies);
  expected.push_back("appended");
  FUZZ_CHECK(lines == expected);
  return 0;
}
