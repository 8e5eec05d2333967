// The web site appends request lines to files in cgi-bin without any lock.
// A request file is first renamed to a name the web site never writes, so
// lines appended from then on start a fresh request file, and only then is
// it read, applied and removed. A claimed file that is still there (a crash,
// or a request whose file could not be written) is finished before the
// next claim.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/errorreport.h"
#include "accountstore/readonly.h"

namespace {

// Applies one request line, numbered from 1 in the claimed file. False: it
// could not be applied, so the request must be kept; the line and
// everything after it are left unapplied.
using LineHandler = std::function<bool(const JString& line, int number)>;
// Runs once the claimed file has been read to its end, before it is
// removed. False keeps the file.
using Settler = std::function<bool()>;

const char NEW_REQUESTS[] = "cgi-bin/newaccounts.txt";
const char NEW_CLAIMED[] = "cgi-bin/newaccounts.txt.claimed";
const char WARP_REQUESTS[] = "cgi-bin/warpaccounts.txt";
const char WARP_CLAIMED[] = "cgi-bin/warpaccounts.txt.claimed";

long FileSize(const JString& path) {
  struct stat st;
  if (stat(path.text(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

// The reading rule of request files, from offset *applied: empty lines are
// skipped, except that one ending at the second-last byte or later stops
// the reading. When `settled` is false the file may still grow, so a last
// line without its line feed is left for a later pass. *applied ends after
// the last line dealt with, or at the start of the line that failed;
// *lines counts the lines before it.
bool ApplyLines(TStream* stream, int* applied, int* lines, bool settled,
                const LineHandler& handle) {
  stream->Position = *applied;
  while (true) {
    const int start = stream->Position;
    const JString line = readLine(stream);
    const int consumed = stream->Position - start;
    if (!settled && consumed > 0 && consumed == line.length()) break;  // no line feed yet
    if (line.length() == 0) {
      *applied = stream->Position;
      if (consumed > 0) ++*lines;
      if (stream->Position >= stream->Size - 1) break;
      continue;
    }
    if (!handle(line, *lines + 1)) return false;
    ++*lines;
    *applied = stream->Position;
  }
  return true;
}

// Whether some process still has the file open for writing, as far as the
// system tells: a read lease is refused exactly then. Where no lease can be
// had (the file has another owner, or the file system has no leases) the
// answer is no.
bool WriterHoldsFile(const JString& path) {
  const int fd = open(path.text(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = false;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    // Given back at once: only an open of the claimed name for writing
    // could break it, and nothing opens that name.
    fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    held = errno == EAGAIN;
  }
  close(fd);
  return held;
}

// How long one drain waits, in total, for writers that hold the claimed
// file open without having written yet.
const int WRITER_WAIT_MS = 200;

enum class DrainResult { kDone, kLineFailed, kUnread, kSettleFailed };

// Applies a claimed file until it stops growing: a web-site writer that
// opened the file just before the claim may still append to it. Then
// settles and removes it. On kLineFailed *failedat is the offset of the
// line that failed.
DrainResult DrainClaimed(const JString& path, const LineHandler& handle, const Settler& settle,
                         int* failedat) {
  int applied = 0;
  int lines = 0;
  int lastloaded = -1;
  int waitedms = 0;
  while (true) {
    TStream stream;
    stream.LoadFromFileWhole(path);
    // A load that brings nothing new ends the loop. One that could not
    // read the whole file (no descriptor, a read error) keeps it for later.
    const bool grew = stream.Size > lastloaded;
    lastloaded = stream.Size;
    if (!grew && FileSize(path) > stream.Size) return DrainResult::kUnread;
    if (applied > stream.Size) applied = stream.Size;
    const bool settled = !grew || FileSize(path) <= stream.Size;
    if (!ApplyLines(&stream, &applied, &lines, settled, handle)) {
      *failedat = applied;
      return DrainResult::kLineFailed;
    }
    if (!settled) continue;
    if (!settle()) return DrainResult::kSettleFailed;
    // Nobody can open the claimed file by name, so once no writer holds it
    // nothing more can arrive.
    while (waitedms < WRITER_WAIT_MS && FileSize(path) <= stream.Size && WriterHoldsFile(path)) {
      usleep(1000);
      waitedms++;
    }
    if (grew && FileSize(path) > stream.Size) continue;
    unlink(path.text());
    return DrainResult::kDone;
  }
}

// Finishes a claimed file left from before, then claims and applies the
// request file. `keep` is told about a line that failed and decides what
// stays of the claimed file.
void ProcessRequests(const char* requestrel, const char* claimedrel, const LineHandler& handle,
                     const Settler& settle, const std::function<void(const JString&, int)>& keep,
                     ErrorReport* report) {
  const JString request = ServerFrame->getDir() + requestrel;
  const JString claimed = ServerFrame->getDir() + claimedrel;
  auto finish = [&]() {
    int failedat = 0;
    const DrainResult result = DrainClaimed(claimed, handle, settle, &failedat);
    if (result == DrainResult::kLineFailed) keep(claimed, failedat);
    if (result == DrainResult::kUnread) report->File(claimedrel, "cannot be read whole; kept");
    return result == DrainResult::kDone;
  };
  if (PathExists(claimed) && !finish()) return;
  // An empty file is most likely one a web-site writer has just created
  // and not yet written to; it is left to that writer.
  if (FileSize(request) <= 0) return;
  if (rename(request.text(), claimed.text()) != 0) return;
  finish();
}

// One ReadNewAccounts call. The set of lower-cased names answers as
// AccountExists does (the equality of JString ends at a zero byte), and
// is built once per call instead of walking the registry for every line.
class NewAccountImport {
 public:
  explicit NewAccountImport(ErrorReport* report) : report_(report) {}

  bool Apply(const JString& line, int number) {
    const int colon = line.indexOf(':');
    if (colon < 0) return true;
    const JString name = line.subJString(0, colon);
    const JString password = line.subJString(colon + 1);
    // Could not be written to the account list (a zero byte would join the
    // list lines after it on the next load).
    if (name.length() > PACKED_STRING_MAX || password.length() > PACKED_STRING_MAX ||
        name.indexOf('\0') >= 0 || password.indexOf('\0') >= 0) {
      PassOver(number, name, "name or password does not fit the account list");
      return true;
    }
    if (!picker_) Index();
    const std::string key = Key(name);
    if (taken_.count(key) > 0) return true;

    const int filenumber = picker_->Next();
    if (filenumber > ACCOUNT_NUMBER_MAX) {
      report_->Line(NEW_CLAIMED, number, "no account file number left; the request waits");
      return false;
    }
    // A fresh record: never what an old file under this number holds.
    TTempAccount record;
    record.name = name;
    record.password = password;
    record.onlyload = false;
    record.adminlevel = 0;
    switch (SaveAccountFile(&record, AccountFilePath(filenumber))) {
      case SaveOutcome::kUnstorable:
        PassOver(number, name, "the record cannot be stored");
        return true;
      case SaveOutcome::kWriteFailed:
        return false;
      case SaveOutcome::kSaved:
        break;
    }

    TServerAccount* entry = new TServerAccount;
    entry->name = name;
    entry->password = password;
    entry->onlyload = false;
    entry->adminlevel = 0;
    entry->accountfilenumber = filenumber;
    accounts->Add(entry);
    taken_.insert(key);
    unsaved_ = true;

    const JString announcement = entry->GetJStringRepresentation();
    TList* clients = ServerFrame->remotecontrols;
    for (int i = 0; clients && i < clients->count; i++) {
      static_cast<TServerPlayer*>((*clients)[i])->SendData(50, announcement);
    }
    return true;
  }

  // The web site has already told the players that their accounts exist.
  // An earlier call whose save failed left its entries unsaved too.
  static bool Settle() {
    if (!unsaved_) return true;
    if (!SaveAccounts()) return false;
    unsaved_ = false;
    return true;
  }

 private:
  static std::string Key(const JString& name) { return std::string(LowerCase(name).text()); }

  void PassOver(int number, const JString& name, const char* why) {
    report_->Line(NEW_CLAIMED, number,
                  "new account " + ErrorReport::Quoted(name) + ": " + why + "; passed over");
  }

  void Index() {
    for (int i = 0; i < accounts->count; i++) {
      const TServerAccount* entry = static_cast<TServerAccount*>((*accounts)[i]);
      if (entry) taken_.insert(Key(entry->name));
    }
    picker_.emplace();
  }

  ErrorReport* report_;
  std::unordered_set<std::string> taken_;
  std::optional<AccountNumberPicker> picker_;
  static bool unsaved_;
};

bool NewAccountImport::unsaved_ = false;

TJStringList* WeaponNames(TJStringList* weaponlist) {
  TJStringList* names = new TJStringList;
  for (int i = 0; i < weaponlist->count; i++) names->Add(GetWeaponName((*weaponlist)[i]));
  return names;
}

bool InGame(TServerPlayer* player) {
  TList* players = ServerFrame->players;
  return player && players && players->indexOf(player) >= 0;
}

void WarpToStart(TTempAccount* taccount) {
  TServerPlayer* probe = new TServerPlayer(nullptr, 0);
  probe->SetProperties(taccount->proplist);
  probe->levelname = startlevel;
  probe->x = startx;
  probe->y = starty;
  probe->status |= 0x10;
  taccount->player = probe;
  taccount->Update();
  taccount->player = nullptr;
  delete probe;
}

bool ApplyWarpLine(const JString& line, int number, ErrorReport* report) {
  const int first = line.indexOf(':');
  if (first < 0) return true;
  const JString rest = line.subJString(first + 1);
  const int second = rest.indexOf(':');
  if (second < 0) return true;
  TServerAccount* account = GetAccount(line.subJString(0, first), rest.subJString(0, second));
  if (!account || account->blocked) return true;
  const int action = strtoint(rest.subJString(second + 1));

  if (action == 3) {
    // A link to a player that is not in the game may be stale.
    TServerPlayer* player = account->player;
    account->player = nullptr;
    if (InGame(player)) delete player;
    return true;
  }
  if (action != 1 && action != 2) return true;

  TTempAccount* taccount = account->LoadAccount();
  if (IsInJail(taccount)) {
    delete taccount;
    return true;
  }
  TJStringList* oldweapons = WeaponNames(taccount->weapons);
  if (action == 1) {
    taccount->proplist = JString();
    taccount->actionflags->Clear();
    taccount->openedchests->Clear();
    taccount->weapons->Clear();
  } else {
    WarpToStart(taccount);
  }
  // Only a write that failed can succeed later; a record over the stored
  // limits never will, and keeping it would hold up every later request.
  bool delivered = true;
  if (InGame(account->player)) {
    account->player->ApplyAccountChange(taccount, oldweapons);
  } else {
    switch (SaveAccountFile(taccount, AccountFilePath(account->accountfilenumber))) {
      case SaveOutcome::kUnstorable:
        report->Line(WARP_CLAIMED, number,
                     "account " + ErrorReport::Quoted(account->name) +
                         ": the changed record cannot be stored; passed over");
        break;
      case SaveOutcome::kWriteFailed:
        delivered = false;
        break;
      case SaveOutcome::kSaved:
        break;
    }
  }
  delete oldweapons;
  delete taccount;
  return delivered;
}

// Keeps what was not applied; the lines before it are not applied twice.
void KeepUnappliedWarps(const JString& claimed, int failedat) {
  TStream stream;
  stream.LoadFromFileWhole(claimed);
  TStream rest;
  rest.Write(stream.buf.subJString(failedat));
  rest.SaveToFile(claimed, PASSWORD_FILE_MODE);
}

}  // namespace

void ReadNewAccounts() {
  if (ReadOnlyMode::Get().on()) return;
  ErrorReport report;
  NewAccountImport import(&report);
  // After a failed line the claimed file stays whole: lines already applied
  // are skipped on the next call because their names exist.
  ProcessRequests(
      NEW_REQUESTS, NEW_CLAIMED,
      [&import](const JString& line, int number) { return import.Apply(line, number); },
      NewAccountImport::Settle, [](const JString&, int) {}, &report);
}

void ReadWarpAccounts() {
  if (ReadOnlyMode::Get().on()) return;
  ErrorReport report;
  ProcessRequests(
      WARP_REQUESTS, WARP_CLAIMED,
      [&report](const JString& line, int number) { return ApplyWarpLine(line, number, &report); },
      []() { return true; }, KeepUnappliedWarps, &report);
}
