/*
 * Looks for work files in the server directory and in cgi-bin and turns them into findings that
 * say what the server will do with them. CheckWorkFiles gathers them: some become findings at
 * once, others are stored in the CheckRun as transients or, under a live server, as a count of
 * temporary files. SettleTransients must run afterwards to turn those into findings or passes.
 * CheckRequestNames stands apart and adds its findings directly.
 */
#include "accountcheck/workfilecheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "accountcheck/filemodes.h"
#include "accountcheck/linestream.h"
#include "accountcheck/report.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/internal/readside.h"
#include "accountstore/limits.h"
#include "readside/headreader.h"

using accountstore::internal::ACCOUNT_LIST_FILE;
using accountstore::internal::CGI_PREFIX;
using accountstore::internal::CLAIMS_HELD_MAX;
using accountstore::internal::ClaimSlotName;
using accountstore::internal::ClaimWindowMs;
using accountstore::internal::IMPORT_CLAIMED_FILE;
using accountstore::internal::IMPORT_FILE;
using accountstore::internal::IMPORT_JOURNAL_FILE;
using accountstore::internal::InCgiBin;
using accountstore::internal::LIST_JOURNAL_FILE;
using accountstore::internal::LIST_JOURNAL_KEPT_PREFIX;
using accountstore::internal::NAMES_TEMP_PREFIX;
using accountstore::internal::NEW_ACCOUNT_REQUESTS;
using accountstore::internal::OpenRequestFile;
using accountstore::internal::RequestFiles;
using accountstore::internal::WARP_REQUESTS;

namespace {

std::string Lines(long n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

// Whether the file st describes has not changed after t.
bool UnchangedSince(const struct stat& st, const timespec& t) {
  // Compares the change time, which a rename or chmod also moves, not only a write. A time equal
  // to t still counts as unchanged.
  return st.st_ctim.tv_sec < t.tv_sec ||
         (st.st_ctim.tv_sec == t.tv_sec && st.st_ctim.tv_nsec <= t.tv_nsec);
}

// Temporary files in folder: in cgi-bin the web site may keep temporary
// files of its own, and only those of names.txt are the server's. Each
// goes into out unless since is given and it changed after it; the number
// seen is returned.
long FindTemps(const TempFolder& folder, const timespec* since, Findings* out) {
  // A folder that is missing or cannot be listed counts as holding no temporary files.
  DIR* dir = ServerDir::List(folder.dirfd);
  if (!dir) return 0;
  long seen = 0;
  while (const dirent* d = readdir(dir)) {
    struct stat st;
    // A name has to pass both tests, the folder's own prefix and IsTempName. An entry that
    // vanishes between readdir and Look is skipped as well.
    if (strncmp(d->d_name, folder.own, strlen(folder.own)) != 0 || !IsTempName(d->d_name) ||
        !ServerDir::Look(folder.dirfd, d->d_name, &st)) {
      continue;
    }
    if (since && !UnchangedSince(st, *since)) continue;
    seen++;
    if (out)
      out->Add(Kind::kTempFile, TempExample(folder, d->d_name, st), TempItem(folder, d->d_name));
  }
  closedir(dir);
  return seen;
}

// While a server runs they are only counted at first.
void FirstTemps(CheckRun* run, const TempFolder& folder) {
  if (!run->dir->live()) {
    FindTemps(folder, nullptr, &run->findings);
    return;
  }
  // The null out makes this a pure count. The folder is remembered so that SettleTransients can
  // scan it again and compare the two numbers.
  run->tempsseen += FindTemps(folder, nullptr, nullptr);
  run->tempfolders.push_back(folder);
}

// What a bulk import file's lines would add: lines read up to the first
// empty one, those that parse, and those whose name is taken already.
struct ImportLines {
  long lines = 0;
  long accounts = 0;
  long taken = 0;
  bool read = false;
  FileRefusal refusal = FileRefusal::kNone;
};

// Reads the file line by line without changing anything. When it cannot be opened or reading
// fails, read stays false and refusal holds the reason, so callers must test read before they use
// the counts.
ImportLines ReadImport(const CheckRun& run, const char* name) {
  ImportLines out;
  RegularFile file;
  if (!file.OpenAt(run.dir->fd(), name, ServerDir::OwnRules())) {
    out.refusal = file.refusal();
    return out;
  }
  // The head decides whether a line parses and gives its name.
  LineStream lines(&file, HEAD_READ_BYTES);
  std::string line;
  size_t length = 0;
  // An empty line ends the import even when more lines follow it.
  while (lines.Next(&line, &length) && length > 0) {
    out.lines++;
    TTempAccount* record = ParseAccountHead(line.data(), line.size());
    // A line that does not parse stays in lines but not in accounts, which is why the two numbers
    // can differ.
    if (!record) continue;
    out.accounts++;
    const std::string lower = LowerName(std::string(record->name.text(), record->name.length()));
    // Only names the run already knows count as taken; a name that occurs twice within the import
    // file is not noticed here.
    if (run.lowernames.count(lower)) out.taken++;
    // ParseAccountHead allocates the record and hands it over, so it is freed here.
    delete record;
  }
  out.read = !lines.failed();
  if (lines.failed()) out.refusal = file.refusal();
  return out;
}

// With 3 lines, 2 accounts and 1 taken this gives "the next start imports 2 accounts from its 3
// lines, 1 of them under names already taken".
std::string WhatImportAdds(const ImportLines& in) {
  std::string text = "the next start imports " + std::to_string(in.accounts) + " account" +
                     (in.accounts == 1 ? "" : "s") + " from its " + Lines(in.lines);
  if (in.taken > 0) text += ", " + std::to_string(in.taken) + " of them under names already taken";
  return text;
}

// Whether the list holds every entry that the journal names; the layout
// is the registry's: an entry count, then per entry its file number and
// its name, then the lines still to import.
bool JournalInList(const CheckRun& run, std::string* why) {
  // Every false return sets *why to a phrase that CheckBulkImport puts in brackets after its own
  // text; on true it is left alone.
  RegularFile file;
  JString bytes;
  if (!file.OpenAt(run.dir->fd(), IMPORT_JOURNAL_FILE, ServerDir::OwnRules()) ||
      !file.ReadWhole(&bytes)) {
    *why = std::string("its journal: ") + RefusalText(file.refusal());
    return false;
  }
  ByteCursor in(bytes);
  int count;
  if (!GetPacked3(&in, &count) || count <= 0) {
    *why = "its journal names no entry";
    return false;
  }
  // Indexes the list by file number, so each journal entry takes one look-up. If a number occurs
  // twice in the list, emplace keeps the first entry.
  std::unordered_map<int, std::string> byNumber;
  for (const ListEntry& e : run.entries) byNumber.emplace(e.number, e.name);
  for (int i = 0; i < count; i++) {
    int number;
    std::string_view name;
    if (!GetPacked3(&in, &number) || !GetPackedString(&in, &name)) {
      *why = "its journal is cut short";
      return false;
    }
    const auto it = byNumber.find(number);
    // Number and name must both match: a number that now belongs to another name means the entry
    // was not added.
    if (it == byNumber.end() || it->second != name) {
      *why = "the list lacks entries its journal names";
      return false;
    }
  }
  // The import lines after the entries are not read, since the entries alone decide.
  return true;
}

// Handles three states: a file waiting to be imported, one already claimed, with or without a
// journal, and a journal on its own. The waiting file is reported at once; the other two go in as
// transients, because a starting server may be passing through them.
void CheckBulkImport(CheckRun* run) {
  const int fd = run->dir->fd();
  struct stat st;
  if (ServerDir::Look(fd, IMPORT_FILE, &st)) {
    const ImportLines in = ReadImport(*run, IMPORT_FILE);
    run->findings.Add(Kind::kPendingImport,
                      Item{IMPORT_FILE, 0, "",
                           in.read ? WhatImportAdds(in)
                                   : std::string(RefusalText(in.refusal)) +
                                         "; the next start leaves it where it is"});
  }
  struct stat journal;
  const bool journaled = ServerDir::Look(fd, IMPORT_JOURNAL_FILE, &journal);
  if (ServerDir::Look(fd, IMPORT_CLAIMED_FILE, &st)) {
    std::string why;
    std::string text = "an import a start did not finish; ";
    // The journal is only read if it exists, so why has a text exactly when journaled is true and
    // this test fails. The last line of the other branch relies on that.
    if (journaled && JournalInList(*run, &why)) {
      text += "its lines are in the list, so the next start only removes it and its journal";
    } else {
      const ImportLines in = ReadImport(*run, IMPORT_CLAIMED_FILE);
      text += in.read ? WhatImportAdds(in)
                      : std::string(RefusalText(in.refusal)) + "; the next start leaves it";
      if (journaled) text += " (" + why + ")";
    }
    run->AddTransient(Kind::kPendingImport, Item{IMPORT_CLAIMED_FILE, 0, "", text}, fd,
                      IMPORT_CLAIMED_FILE, st);
  } else if (journaled) {
    run->AddTransient(
        Kind::kPendingImport,
        Item{IMPORT_JOURNAL_FILE, 0, "", "a journal without its import; the next start removes it"},
        fd, IMPORT_JOURNAL_FILE, journal);
  }
}

// claimed is named relative to the directory, below cgi-bin.
void CheckClaimed(CheckRun* run, const std::string& claimedrel, const std::string& progress) {
  // Without a cgi-bin this is -1 and Look finds no claimed file, so only a leftover progress file
  // can be reported.
  const int cgi = run->dir->cgibinfd();
  const char* claimed = InCgiBin(claimedrel.c_str());
  struct stat st, pst;
  const bool progressed = ServerDir::Look(run->dir->fd(), progress.c_str(), &pst);
  if (ServerDir::Look(cgi, claimed, &st)) {
    // A live server keeps a claim for a late writer until it has been
    // quiet for the window: that is no finding yet.
    const timespec now = Now();
    // The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s is 2 *
    // 1000 - 800 = 1200 ms.
    const long long agems = (static_cast<long long>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                            (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    if (run->dir->live() && agems < ClaimWindowMs()) {
      run->passed++;
      return;
    }
    RegularFile file;
    std::string text;
    if (!file.OpenAt(cgi, claimed, ServerDir::CgiRules(REQUEST_FILE_LIMIT))) {
      text += std::string(RefusalText(file.refusal())) + "; the server removes it unread";
    } else {
      LineStream lines(&file, 0);
      std::string line;
      size_t length = 0;
      // Runs through the file only for the line number at its end; unlike in ReadImport, an empty
      // line does not stop it.
      while (lines.Next(&line, &length)) {
      }
      text += Lines(lines.number()) + "; the server " +
              (progressed ? "goes on where " + progress + " says"
                          : std::string("applies them from the first"));
    }
    // st goes along so that SettleTransients can tell whether this is still the same, untouched
    // file.
    run->AddTransient(Kind::kClaimedRequest, Item{claimedrel, 0, "", text}, cgi, claimed, st);
  } else if (progressed) {
    run->AddTransient(
        Kind::kClaimedRequest,
        Item{progress, 0, "", "left by a claimed file that went; the server removes it"},
        run->dir->fd(), progress.c_str(), pst);
  }
}

// The password file that id is, named as findings name it; empty when it
// is none of them.
std::string PasswordFileAt(const CheckRun& run, const FileIdentity& id) {
  // Hard links to one file share device and inode, so comparing these finds the other name. The
  // linked account files come first, then the fixed names, then a scan of the directory for kept
  // list journals.
  const auto same = [&](const struct stat& st) {
    return st.st_dev == id.dev && st.st_ino == id.ino;
  };
  for (const CheckRun::Linked& linked : run.linkedaccounts) {
    if (linked.dev == id.dev && linked.ino == id.ino) return linked.rel;
  }
  const int fd = run.dir->fd();
  struct stat st;
  for (const char* rel : {ACCOUNT_LIST_FILE, LIST_JOURNAL_FILE, IMPORT_FILE, IMPORT_CLAIMED_FILE,
                          IMPORT_JOURNAL_FILE}) {
    if (ServerDir::Look(fd, rel, &st) && same(st)) return rel;
  }
  DIR* dir = ServerDir::List(fd);
  if (!dir) return std::string();
  std::string kept;
  while (const dirent* d = readdir(dir)) {
    if (strncmp(d->d_name, LIST_JOURNAL_KEPT_PREFIX, strlen(LIST_JOURNAL_KEPT_PREFIX)) == 0 &&
        ServerDir::Look(fd, d->d_name, &st) && same(st)) {
      kept = Escaped(d->d_name, PATH_SHOWN_MAX);
      break;
    }
  }
  closedir(dir);
  return kept;
}

// Device and inode catch a file replaced under the same name, size and modification time one that
// was written to.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

void CheckWorkFiles(CheckRun* run) {
  FirstTemps(run, TempFolder{run->dir->fd(), "", ""});
  FirstTemps(run, TempFolder{run->dir->cgibinfd(), CGI_PREFIX, InCgiBin(NAMES_TEMP_PREFIX)});
  CheckBulkImport(run);
  // Every claim a server may hold at once, under its numbered names.
  for (int slot = 0; slot < CLAIMS_HELD_MAX; slot++) {
    for (const RequestFiles& files : {NEW_ACCOUNT_REQUESTS, WARP_REQUESTS}) {
      CheckClaimed(run, ClaimSlotName(files.claimed, slot), ClaimSlotName(files.progress, slot));
    }
  }
}

void CheckRequestNames(CheckRun* run) {
  if (run->dir->cgibinfd() < 0) return;
  for (const RequestFiles& files : {NEW_ACCOUNT_REQUESTS, WARP_REQUESTS}) {
    RegularFile file;
    std::string why;
    // A request that opens under the server's rules, or is simply not there, needs no finding.
    if (OpenRequestFile(&file, run->dir->cgibinfd(), InCgiBin(files.request), &why) ||
        file.refusal() == FileRefusal::kNotFound) {
      continue;
    }
    // Only a refusal for extra links leads to the search; an empty result falls through to the
    // general finding below.
    const std::string linked = file.refusal() == FileRefusal::kLinkedElsewhere
                                   ? PasswordFileAt(*run, file.identity())
                                   : std::string();
    if (!linked.empty()) {
      run->findings.Add(Kind::kRequestLinked,
                        Item{files.request, 0, "",
                             "a hard link to " + linked +
                                 ": the web site can reach a password file; remove the link, "
                                 "and keep that file from cgi-bin's owner and group"});
      continue;
    }
    run->findings.Add(Kind::kRequestRefused,
                      Item{files.request, 0, "",
                           why + "; the server leaves it there and applies no request of this "
                                 "name until it is gone: remove it"});
  }
}

void SettleTransients(CheckRun* run, int waitms) {
  const bool live = run->dir->live();
  // The wait is spent only when a running server could still clear something away.
  if (live && (!run->transients.empty() || run->tempsseen > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitms));
  }
  for (Transient& t : run->transients) {
    struct stat now;
    // Without a live server the first half is false, so no second look is taken and every
    // transient is reported.
    if (live && !(ServerDir::Look(t.dirfd, t.name.c_str(), &now) && Unchanged(t.seen, now))) {
      run->passed++;
      continue;
    }
    run->findings.Add(t.kind, std::move(t.example), std::move(t.item));
  }
  run->transients.clear();
  if (run->tempsseen > 0) {
    // With 5 seen at first and 2 still unchanged since the run began, the 2 become findings and
    // the other 3 count as passed.
    long stayed = 0;
    for (const TempFolder& folder : run->tempfolders) {
      stayed += FindTemps(folder, &run->begun, &run->findings);
    }
    // A file can only have stayed unchanged if it was there at first.
    if (run->tempsseen > stayed) run->passed += run->tempsseen - stayed;
  }
  // Emptied together with the count, so that a second call would not report the same files again.
  run->tempfolders.clear();
  run->tempsseen = 0;
}
