#include "accountcheck/listcheck.h"

#include <cstring>
#include <string>
#include <vector>

#include "accountcheck/accountfilecheck.h"
#include "accountcheck/linestream.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/internal/readside.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::AccountFileName;
using accountstore::internal::GetListLine;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::ListId;
using accountstore::internal::ListLineBytes;
using accountstore::internal::ListTail;
using accountstore::internal::PutListLine;

namespace {

// Longer than any line the store reads anything from: two packed strings,
// the flags and the file number.
const size_t LIST_LINE_KEPT = 2 * (1 + PACKED_STRING_MAX) + 4 + 16;

// Why the store's parser refused a line that is not empty. The parser
// takes a field cut short as far as it goes, so the lengths are read
// here to tell a line cut inside a field from one that ends after it.
std::string Refusal(const std::string& line) {
  ByteCursor in(line.data(), line.size());
  for (const std::string field : {"name", "password"}) {
    int length = 0;
    if (!PeekByte(in, &length)) return "ends after the name";
    std::string_view bytes;
    if (!GetPackedString(&in, &bytes)) {
      if (length < 32) return "the " + field + "'s length byte is below 32";
      return "cut in the " + field + ": " + std::to_string(in.size() - 1) + " of its " +
             std::to_string(length - 32) + " bytes";
    }
    if (in.empty()) return "ends after the " + field;
  }
  return "too short for the flags and the file number";
}

// Why a save of the list, which refuses the whole list for one such
// entry, would refuse e; null when it would not.
const char* Unsaveable(const ListLineBytes& e) {
  if (e.name.find('\0') != std::string_view::npos) return "the name holds a zero byte";
  if (e.password.find('\0') != std::string_view::npos) return "the password holds a zero byte";
  if (e.number < 0 || e.number > ACCOUNT_NUMBER_MAX) return "its file number is out of range";
  return nullptr;
}

// A byte a save writes back as itself: a packed value from 0 to 127, or
// to max.
bool Packed7(char c, int max = 127) {
  const int v = static_cast<unsigned char>(c) - 32;
  return v >= 0 && v <= max;
}

// Whether a save surely writes the line read back as it was: every field
// read whole at its place, flag bits the store keeps only, a file number
// in its own bytes, and nothing after it. A line this passes by is
// compared with the save's own line.
bool KeptAsRead(const ListLineBytes& e, const std::string& line, size_t length) {
  const size_t name = e.name.size();
  const size_t password = e.password.size();
  return length == line.size() && line.size() == name + password + 6 &&
         line[0] == static_cast<char>(name + 32) &&
         line[name + 1] == static_cast<char>(password + 32) && Packed7(line[length - 4], 31) &&
         Packed7(line[length - 3]) && Packed7(line[length - 2]) && Packed7(line[length - 1]);
}

// The line a list save writes for e.
std::string Saved(const ListLineBytes& fields) {
  TServerAccount e;
  e.name = ToJString(fields.name);
  e.password = ToJString(fields.password);
  UnpackAccountFlags(fields.flags, &e.onlyload, &e.adminlevel, &e.blocked);
  e.accountfilenumber = fields.number;
  std::string saved;
  PutListLine(&saved, e);
  return saved;
}

// Where the line a save writes first differs from the line read.
std::string Rewritten(const ListLineBytes& e, const std::string& saved, const std::string& line,
                      size_t length) {
  size_t i = 0;
  while (i < saved.size() && i < line.size() && saved[i] == line[i]) i++;
  if (i == saved.size()) {
    return "the " + std::to_string(length - saved.size()) + " bytes after the file number go";
  }
  const size_t name_end = 1 + e.name.size();
  const size_t password_end = name_end + 1 + e.password.size();
  if (i < name_end) return "the name's length runs past the line end";
  if (i < password_end) return "the password's length runs past the line end";
  if (i == password_end) return "flag bits the store does not keep go";
  return "the file number is written otherwise";
}

}  // namespace

void CheckListLine(CheckRun* run, const std::string& line, size_t length, long number,
                   bool journal) {
  Findings* f = &run->findings;
  const char* const file = journal ? LIST_JOURNAL_FILE : ACCOUNT_LIST_FILE;
  ListLineBytes e;
  if (!GetListLine(ByteCursor(line.data(), line.size()), &e)) {
    const std::string why = Refusal(line);
    f->Add(journal ? Kind::kJournalLine : Kind::kListLine, WhereOf(number, journal) + ": " + why,
           Item{file, number, "", why});
    return;
  }
  const auto add = [&](Kind kind, const std::string& why, const std::string& example_why) {
    const std::string name(e.name);
    f->Add(kind, WhereOf(number, journal) + " " + Shown(name) + ": " + example_why,
           Item{file, number, Escaped(name, NAME_SHOWN_MAX), why});
  };
  // Most lines are as a save writes them: then they are its line.
  const char* const unsaveable = Unsaveable(e);
  const bool kept = !unsaveable && KeptAsRead(e, line, length);
  const std::string saved = kept ? std::string() : Saved(e);
  if (unsaveable) {
    add(Kind::kEntryUnsaveable, unsaveable, unsaveable);
  } else if (!kept && (saved.size() != length || line.compare(0, saved.size(), saved) != 0)) {
    const std::string why = Rewritten(e, saved, line, length);
    add(Kind::kEntryRewritten, why, why);
  }
  const auto named = run->lowernames.try_emplace(LowerName(e.name), run->entries.size());
  if (!named.second) {
    const ListEntry& first = run->entries[named.first->second];
    add(Kind::kDuplicateName, "taken ignoring case by " + Shown(first.name),
        "taken by " + WhereOf(first));
  }
  const auto numbered = run->numberowner.emplace(e.number, run->entries.size());
  if (!numbered.second) {
    run->sharednumbers.insert(e.number);
    const ListEntry& first = run->entries[numbered.first->second];
    const std::string file_of = AccountFileName(e.number) + " is ";
    const std::string why = "'s too; one of them reads another's file";
    add(Kind::kDuplicateNumber, file_of + Shown(first.name) + why,
        file_of + WhereOf(first) + " " + Shown(first.name) + why);
  }
  run->entries.push_back(ListEntry{
      std::string(e.name), e.number, number, journal, named.second, false,
      LineHash(kept ? std::string_view(line) : std::string_view(saved)), LineHash(e.password)});
}

void CheckList(CheckRun* run) {
  const char* const kList = ACCOUNT_LIST_FILE;
  RegularFile file;
  if (!file.OpenAt(run->dir->fd(), kList, ServerDir::OwnRules())) {
    // The server reads a list that is not there as an empty one.
    run->listread = file.refusal() == FileRefusal::kNotFound;
    run->listid = ListId::Of(std::string_view());
    if (!run->listread) {
      run->findings.Add(Kind::kListUnreadable,
                        Item{kList, 0, "",
                             std::string(RefusalText(file.refusal())) +
                                 "; the server starts without accounts and never saves over it"});
    }
    return;
  }
  run->listfound = true;
  struct stat st;
  if (fstat(file.fd(), &st) == 0) run->listowner = st.st_uid;
  // About one entry per 32 bytes, so the tables are not rebuilt as they grow.
  const size_t expected = static_cast<size_t>(file.size() / 32);
  run->entries.reserve(expected);
  run->lowernames.reserve(expected);
  run->numberowner.reserve(expected);
  {
    // The file numbers first, on their own, so that the heads of their
    // files are read, from the first line on, while the lines are
    // checked.
    // A line that holds an entry has at least four bytes.
    BeginHeadsAhead(run, static_cast<size_t>(file.size() / 4 + 1));
    LineStream ahead(&file, LIST_LINE_KEPT);
    std::string line;
    size_t length = 0;
    ListLineBytes fields;
    while (ahead.Next(&line, &length) && length > 0) {
      if (GetListLine(ByteCursor(line.data(), line.size()), &fields)) {
        HeadAhead(run, fields.number);
      }
    }
    HeadsAheadListed(run);
  }
  LineStream lines(&file, LIST_LINE_KEPT);
  ListTail tail;
  lines.Tally(&tail);
  std::string line;
  size_t length = 0;
  while (lines.Next(&line, &length)) {
    if (length == 0) {
      // The store stops at the first empty line.
      if (lines.more()) {
        const std::string why = "an empty line; no line after it is loaded";
        run->findings.Add(Kind::kListLine, WhereOf(lines.number(), false) + ": " + why,
                          Item{kList, lines.number(), "", why});
      }
      break;
    }
    CheckListLine(run, line, length, lines.number(), false);
  }
  if (lines.failed()) {
    run->findings.Add(Kind::kListUnreadable,
                      Item{kList, lines.number(), "",
                           std::string(RefusalText(file.refusal())) + " after line " +
                               std::to_string(lines.number())});
    return;
  }
  // The journal names the list by all its bytes, also those after an
  // empty line.
  run->listread = lines.ReadRest();
  if (run->listread) {
    run->listid = tail.id();
  } else {
    run->findings.Add(
        Kind::kListUnreadable,
        Item{kList, 0, "", std::string(RefusalText(file.refusal())) + " after its lines"});
  }
}

void CheckFileNumbers(CheckRun* run) {
  long used = 0;
  for (const auto& n : run->numberowner) {
    if (n.first >= 1 && n.first <= ACCOUNT_NUMBER_MAX) used++;
  }
  const long left = ACCOUNT_NUMBER_MAX - used;
  if (left * 10 >= ACCOUNT_NUMBER_MAX) return;
  run->findings.Add(Kind::kFileNumbersLow,
                    Item{ACCOUNT_LIST_FILE, 0, "",
                         std::to_string(left) + " of the " + std::to_string(ACCOUNT_NUMBER_MAX) +
                             " account file numbers are left, less than 10 %; each new "
                             "account takes one"});
}
