// The web site appends request lines to files in cgi-bin without any lock.
// A request file is claimed, applied within a budget per call and removed
// by ClaimedFile; what is here is what the lines do. The account files of
// one call are written as one batch and synced together at its end.
#include <sys/types.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/claimedfile.h"
#include "accountstore/errorreport.h"
#include "accountstore/readonly.h"
#include "coreclasses/atomicbatch.h"

namespace {

const char NEW_CLAIMED[] = "cgi-bin/newaccounts.txt.claimed";
const char WARP_CLAIMED[] = "cgi-bin/warpaccounts.txt.claimed";

// A claimed file outlives a call: its descriptor, how far it is applied,
// and which refused files have been logged.
ClaimedFile& NewRequests() {
  static ClaimedFile file =
      ClaimedFile::Requests({"cgi-bin/newaccounts.txt", NEW_CLAIMED, "newaccounts.txt.progress"});
  return file;
}

ClaimedFile& WarpRequests() {
  static ClaimedFile file = ClaimedFile::Requests(
      {"cgi-bin/warpaccounts.txt", WARP_CLAIMED, "warpaccounts.txt.progress"});
  return file;
}

// Warp request actions.
const int WARP_RESET = 1;
const int WARP_TO_START = 2;
const int WARP_DISCONNECT = 3;

// Splits a request line "f1:...:fn": the first n - 1 fields end at a ':',
// the last is the rest of the line. False when a ':' is missing.
bool SplitRequest(ByteCursor line, std::string_view* fields, int n) {
  for (int i = 0; i + 1 < n; i++) {
    if (!GetUntil(&line, ':', &fields[i])) return false;
  }
  fields[n - 1] = line.rest();
  return true;
}

// A request field; false when its memory cannot be had.
bool Field(std::string_view bytes, JString* out) {
  return out->append(bytes.data(), static_cast<int>(bytes.size()));
}

// One ReadNewAccounts call. The set of lower-cased names answers as
// AccountExists does (the equality of JString ends at a zero byte), and
// is built once per call instead of walking the registry for every line.
// A new entry joins the registry at once, so later lines see its name;
// it is announced once its file is in place.
class NewAccountImport {
 public:
  explicit NewAccountImport(ErrorReport* report) : report_(report) {}

  LineOutcome Apply(const ClaimedLine& line) {
    std::string_view fields[2];
    if (!SplitRequest(line.text, fields, 2)) return LineOutcome::kApplied;
    JString name, password;
    if (!Field(fields[0], &name) || !Field(fields[1], &password)) return LineOutcome::kLater;
    // Could not be written to the account list.
    if (name.length() > PACKED_STRING_MAX || password.length() > PACKED_STRING_MAX) {
      PassOver(line.number, name, "name or password does not fit the account list");
      return LineOutcome::kApplied;
    }
    if (!picker_) Index();
    const std::string key = Key(name);
    if (taken_.count(key) > 0) return LineOutcome::kApplied;

    const int filenumber = picker_->Next();
    if (filenumber > ACCOUNT_NUMBER_MAX) {
      report_->Line(NEW_CLAIMED, line.number, "no account file number left; the request waits");
      return LineOutcome::kLater;
    }
    // A fresh record: never what an old file under this number holds.
    TTempAccount record;
    record.name = name;
    record.password = password;
    record.onlyload = false;
    record.adminlevel = 0;
    std::string text;
    if (!AppendAccountText(record, &text)) {
      PassOver(line.number, name, "the record cannot be stored");
      return LineOutcome::kApplied;
    }
    if (!batch_.Add(AccountFilePath(filenumber).text(), text.data(), static_cast<long>(text.size()),
                    PASSWORD_FILE_MODE)) {
      return LineOutcome::kLater;
    }

    TServerAccount* entry = new TServerAccount;
    entry->name = name;
    entry->password = password;
    entry->onlyload = false;
    entry->adminlevel = 0;
    entry->accountfilenumber = filenumber;
    accounts->Add(entry);
    taken_.insert(key);
    added_.emplace_back(entry, line.start);
    return LineOutcome::kApplied;
  }

  // The batch goes to disk; entries whose file did not get there are taken
  // back out, and their lines come again. The web site has already told
  // the players that their accounts exist, so the list is saved before the
  // claimed file may go; an earlier call whose save failed left its
  // entries unsaved too.
  off_t Settle(off_t start, off_t end) {
    const size_t placed = batch_.Commit();
    off_t kept = end;
    if (placed < added_.size()) kept = added_[placed].second;
    for (size_t i = added_.size(); i-- > placed;) {
      TServerAccount* entry = added_[i].first;
      accounts->Delete(accounts->count - 1);
      taken_.erase(Key(entry->name));
      delete entry;
    }
    added_.resize(placed);
    for (const auto& added : added_) Announce(added.first);
    if (!added_.empty()) unsaved_ = true;
    added_.clear();
    if (unsaved_) {
      // The lines are applied again; their names exist by then.
      if (!SaveAccounts()) return start;
      unsaved_ = false;
    }
    return kept;
  }

 private:
  static std::string Key(const JString& name) { return std::string(LowerCase(name).text()); }

  static void Announce(TServerAccount* entry) {
    const JString announcement = entry->GetJStringRepresentation();
    TList* clients = ServerFrame->remotecontrols;
    for (int i = 0; clients && i < clients->count; i++) {
      static_cast<TServerPlayer*>((*clients)[i])->SendData(MSG_ACCOUNT_ADDED, announcement);
    }
  }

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
  AtomicFileBatch batch_;
  // Entries of this call and the offsets of their lines.
  std::vector<std::pair<TServerAccount*, off_t>> added_;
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
  probe->status |= STATUS_WARPED;
  taccount->player = probe;
  taccount->Update();
  taccount->player = nullptr;
  delete probe;
}

// One ReadWarpAccounts call. The changed records of offline accounts are
// written as one batch; a second request for an account whose file is in
// the batch waits for the next call, which reads the file as changed.
class WarpImport {
 public:
  explicit WarpImport(ErrorReport* report) : report_(report) {}

  LineOutcome Apply(const ClaimedLine& line) {
    std::string_view fields[3];
    if (!SplitRequest(line.text, fields, 3)) return LineOutcome::kApplied;
    JString name, password, actiontext;
    if (!Field(fields[0], &name) || !Field(fields[1], &password) ||
        !Field(fields[2], &actiontext)) {
      return LineOutcome::kLater;
    }
    TServerAccount* account = GetAccount(name, password);
    if (!account || account->blocked) return LineOutcome::kApplied;
    const int action = strtoint(actiontext);
    if (action == WARP_DISCONNECT) {
      // A link to a player that is not in the game may be stale.
      TServerPlayer* player = account->player;
      account->player = nullptr;
      if (InGame(player)) delete player;
      return LineOutcome::kApplied;
    }
    if (action != WARP_RESET && action != WARP_TO_START) return LineOutcome::kApplied;
    return Change(account, action, line);
  }

  // A reset or a warp to the start: the changed record goes to the player
  // in the game, or to the batch of account files.
  LineOutcome Change(TServerAccount* account, int action, const ClaimedLine& line) {
    const bool online = InGame(account->player);
    if (!online && inbatch_.count(account->accountfilenumber) > 0) return LineOutcome::kLater;

    TTempAccount* taccount = account->LoadAccount();
    if (IsInJail(taccount)) {
      delete taccount;
      return LineOutcome::kApplied;
    }
    TJStringList* oldweapons = WeaponNames(taccount->weapons);
    if (action == WARP_RESET) {
      taccount->proplist = JString();
      taccount->actionflags->Clear();
      taccount->openedchests->Clear();
      taccount->weapons->Clear();
    } else {
      WarpToStart(taccount);
    }
    // Only a write that failed can succeed later; a record over the stored
    // limits never will, and keeping it would hold up every later request.
    LineOutcome outcome = LineOutcome::kApplied;
    std::string text;
    if (online) {
      account->player->ApplyAccountChange(taccount, oldweapons);
    } else if (!AppendAccountText(*taccount, &text)) {
      report_->Line(WARP_CLAIMED, line.number,
                    "account " + ErrorReport::Quoted(account->name) +
                        ": the changed record cannot be stored; passed over");
    } else if (batch_.Add(AccountFilePath(account->accountfilenumber).text(), text.data(),
                          static_cast<long>(text.size()), PASSWORD_FILE_MODE)) {
      inbatch_.insert(account->accountfilenumber);
      starts_.push_back(line.start);
    } else {
      outcome = LineOutcome::kLater;
    }
    delete oldweapons;
    delete taccount;
    return outcome;
  }

  // A line whose file did not get to disk, and every line after it, come
  // again; the lines before it are not applied twice.
  off_t Settle(off_t, off_t end) {
    const size_t placed = batch_.Commit();
    const off_t kept = placed < starts_.size() ? starts_[placed] : end;
    starts_.clear();
    inbatch_.clear();
    return kept;
  }

 private:
  ErrorReport* report_;
  AtomicFileBatch batch_;
  std::unordered_set<int> inbatch_;
  std::vector<off_t> starts_;  // the line of each file in the batch
};

}  // namespace

void ReadNewAccounts() {
  if (ReadOnlyMode::Get().on()) return;
  ErrorReport report;
  NewAccountImport import(&report);
  NewRequests().Run([&import](const ClaimedLine& line) { return import.Apply(line); },
                    [&import](off_t start, off_t end) { return import.Settle(start, end); },
                    &report);
}

void ReadWarpAccounts() {
  if (ReadOnlyMode::Get().on()) return;
  ErrorReport report;
  WarpImport import(&report);
  WarpRequests().Run([&import](const ClaimedLine& line) { return import.Apply(line); },
                     [&import](off_t start, off_t end) { return import.Settle(start, end); },
                     &report);
}
