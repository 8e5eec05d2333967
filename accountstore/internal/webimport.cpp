// The web site appends request lines to files in cgi-bin without any lock.
// A request file is claimed, applied within a budget per call and removed
// by ClaimedFile; what is here is what the lines do. The account files of
// one call are written as one batch and synced together at its end.
#include "accountstore/internal/webimport.h"

#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/internal/accountwriter.h"
#include "accountstore/internal/claimedfile.h"
#include "accountstore/internal/errorreport.h"
#include "accountstore/internal/registry.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/internal/atomicbatch.h"

namespace accountstore::internal {

using coreclasses::internal::AtomicFileBatch;

namespace {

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

// A warp request's action: the number its text starts with, read as
// strtoint reads it, but none (0) outside an int, whose low bits strtoint
// would keep: 4294967298 is no warp.
int WarpAction(const JString& text) {
  if (text.length() == 0) return 0;
  errno = 0;
  const long value = strtol(text.text(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

// A request field; false when its memory cannot be had.
bool Field(std::string_view bytes, JString* out) {
  return out->append(bytes.data(), static_cast<int>(bytes.size()));
}

// One ReadNewAccounts call. A name is taken when AccountExists says so
// (the registry's index answers); a new entry joins the registry at once,
// so later lines see its name. The entries of a call reach the disk
// together in its settle step, and are announced once they are durable.
//
// With the writer the files and journal records go to it instead, and the
// claimed file moves on only in a later call, once the writer has made
// every registration handed to it durable; until then each call applies
// the lines again, and their names are taken by then.
class NewAccountImport : public RequestHandler {
 public:
  NewAccountImport(Registry* registry, AccountWriter* writer, ErrorReport* report)
      : registry_(registry), writer_(writer), report_(report), queueing_(writer->queueing()) {}

  LineOutcome Apply(const ClaimedLine& line) override {
    std::string_view fields[2];
    if (!SplitRequest(line.text, fields, 2)) return LineOutcome::kApplied;
    JString name, password;
    if (!Field(fields[0], &name) || !Field(fields[1], &password)) return LineOutcome::kLater;
    // Could not be written to the account list.
    if (name.length() > PACKED_STRING_MAX || password.length() > PACKED_STRING_MAX) {
      PassOver(line, name, "name or password does not fit the account list");
      return LineOutcome::kApplied;
    }
    if (registry_->Exists(name)) return LineOutcome::kApplied;

    const int filenumber = registry_->NextNumber();
    if (filenumber > ACCOUNT_NUMBER_MAX) {
      report_->Line(line.file, line.number, "no account file number left; the request waits");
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
      PassOver(line, name, "the record cannot be stored");
      return LineOutcome::kApplied;
    }
    if (queueing_) {
      const std::string path = writer_->dir().AccountFile(filenumber).text();
      // A full queue has logged why.
      if (!writer_->Put(path, std::move(text), PasswordFileMode(writer_->dir().path()))) {
        return LineOutcome::kLater;
      }
      paths_.push_back(path);
      added_.push_back(registry_->Append(record, filenumber));
      starts_.push_back(line.start);
      return LineOutcome::kApplied;
    }
    const IoResult written =
        batch_.Add(writer_->dir().AccountFile(filenumber).text(), text.data(),
                   static_cast<long>(text.size()), PasswordFileMode(writer_->dir().path()));
    if (!written.ok()) {
      report_->OutOfSpace(written.Named(AccountFileName(filenumber)), "the request waits");
      return LineOutcome::kLater;
    }

    added_.push_back(registry_->Append(record, filenumber));
    starts_.push_back(line.start);
    return LineOutcome::kApplied;
  }

  // The batch goes to disk; entries whose file did not get there are taken
  // back out, and their lines come again. The web site has already told
  // the players that their accounts exist, so the entries are made durable
  // (one journal record each, one sync) before the claimed file may move
  // on. If the journal cannot take them they go with their files; if the
  // list they wait for cannot be saved they stay. Either way the whole
  // call's lines come again.
  off_t Settle(off_t start, off_t end) override {
    if (queueing_) return Handed(start, end);
    Registry& registry = *registry_;
    // What failed for lack of space is logged.
    const size_t placed = batch_.Commit();
    off_t kept = end;
    if (placed < added_.size()) {
      kept = starts_[placed];
      report_->OutOfSpace(
          batch_.failure().Named(AccountFileName(added_[placed]->accountfilenumber)),
          "the request waits");
    }
    for (size_t i = added_.size(); i-- > placed;) registry.WithdrawLast();
    added_.resize(placed);
    IoResult failure;
    const Registry::Durable durable = registry.MakeDurable(added_, &failure);
    switch (durable) {
      case Registry::Durable::kDone:
        for (TServerAccount* entry : added_) Announce(entry);
        break;
      case Registry::Durable::kWithdraw:
        report_->OutOfSpace(failure, "the requests wait");
        for (size_t i = added_.size(); i-- > 0;) registry.WithdrawLast();
        kept = start;
        break;
      case Registry::Durable::kPending:
        report_->OutOfSpace(failure, "the requests are applied again");
        // The lines are applied again; their names exist by then.
        for (TServerAccount* entry : added_) Announce(entry);
        kept = start;
        break;
    }
    added_.clear();
    starts_.clear();
    return kept;
  }

 private:
  // The lines before this call's first new entry may move on once what
  // was handed over before is durable: a request file that keeps growing
  // still moves on.
  off_t Handed(off_t start, off_t end) {
    const bool before = !registry_->pending() && writer_->GroupsDurable();
    const off_t upto = before ? (starts_.empty() ? end : starts_.front()) : start;
    IoResult failure;
    const Registry::Durable durable = registry_->HandOver(added_, std::move(paths_), &failure);
    // A journal that cannot take them leaves a list save to every later
    // call, as without the writer; nothing is withdrawn.
    if (durable != Registry::Durable::kDone) {
      report_->OutOfSpace(failure, "the requests are applied again");
    }
    for (TServerAccount* entry : added_) Announce(entry);
    added_.clear();
    starts_.clear();
    paths_.clear();
    return upto;
  }

  static void Announce(TServerAccount* entry) {
    const JString announcement = entry->GetJStringRepresentation();
    TList* clients = ServerFrame->remotecontrols;
    for (int i = 0; clients && i < clients->count; i++) {
      static_cast<TServerPlayer*>((*clients)[i])->SendData(MSG_ACCOUNT_ADDED, announcement);
    }
  }

  void PassOver(const ClaimedLine& line, const JString& name, const char* why) {
    report_->Line(line.file, line.number,
                  "new account " + ErrorReport::Quoted(name) + ": " + why + "; passed over");
  }

  Registry* registry_;
  AccountWriter* writer_;
  ErrorReport* report_;
  const bool queueing_;
  AtomicFileBatch batch_;
  // Entries of this call, the last ones of `accounts`, and where their
  // lines start; with the writer, their files' paths.
  std::vector<TServerAccount*> added_;
  std::vector<off_t> starts_;
  std::vector<std::string> paths_;
};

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
//
// With the writer the changed records go to it, and each warped account's
// file is fenced: saves made after the warp wait until its request has
// moved on, in a later call once the writer has made the warps durable.
// Until then each call meets the lines again and passes over those it
// applied. `catchup` applies no new line: it only moves requests on.
class WarpImport : public RequestHandler {
 public:
  WarpImport(Registry* registry, AccountWriter* writer, AppliedWarps* applied, ErrorReport* report,
             bool catchup = false)
      : registry_(registry),
        writer_(writer),
        report_(report),
        queueing_(writer_->queueing()),
        catchup_(catchup),
        applied_(applied) {}

  LineOutcome Apply(const ClaimedLine& line) override {
    if (!queueing_) return ApplyLine(line);
    const AppliedWarps::Line key{line.file, line.claim, line.start, line.end};
    if (applied_->Has(key)) {
      seen_.push_back(key);
      return LineOutcome::kApplied;
    }
    if (catchup_) return LineOutcome::kLater;
    fenced_.clear();
    const LineOutcome outcome = ApplyLine(line);
    if (outcome == LineOutcome::kApplied) {
      applied_->Add(key, fenced_);
      seen_.push_back(key);
      if (firstnew_ < 0) firstnew_ = line.start;
    }
    return outcome;
  }

  // The fences of the lines whose requests moved on this call, to be
  // lifted once the call has saved their progress.
  std::vector<std::string>& released() { return released_; }

 private:
  LineOutcome ApplyLine(const ClaimedLine& line) {
    std::string_view fields[3];
    if (!SplitRequest(line.text, fields, 3)) return LineOutcome::kApplied;
    JString name, password, actiontext;
    if (!Field(fields[0], &name) || !Field(fields[1], &password) ||
        !Field(fields[2], &actiontext)) {
      return LineOutcome::kLater;
    }
    TServerAccount* account = registry_->Find(name, password);
    if (!account || account->blocked) return LineOutcome::kApplied;
    const int action = WarpAction(actiontext);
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
    const std::string path = writer_->dir().AccountFile(account->accountfilenumber).text();
    if (queueing_) {
      // One warp of an account at a time: a second would be held behind
      // the first one's fence.
      if (writer_->Fenced(path)) return LineOutcome::kLater;
    } else {
      if (!online && inbatch_.count(account->accountfilenumber) > 0) return LineOutcome::kLater;
      // This call writes at once; bytes the writer still holds for the
      // file could land after them.
      if (!online && writer_->Holds(path)) return LineOutcome::kLater;
    }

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
      // Before the change: whatever the player saves from now on waits.
      if (queueing_) Fence(path);
      account->player->ApplyAccountChange(taccount, oldweapons);
    } else if (!AppendAccountText(*taccount, &text)) {
      report_->Line(line.file, line.number,
                    "account " + ErrorReport::Quoted(account->name) +
                        ": the changed record cannot be stored; passed over");
    } else if (queueing_) {
      // A full queue has logged why.
      if (writer_->Put(path, std::move(text), PasswordFileMode(writer_->dir().path()))) {
        Fence(path);
        paths_.push_back(path);
      } else {
        outcome = LineOutcome::kLater;
      }
    } else if (const IoResult written =
                   batch_.Add(path.c_str(), text.data(), static_cast<long>(text.size()),
                              PasswordFileMode(writer_->dir().path()));
               written.ok()) {
      inbatch_.insert(account->accountfilenumber);
      starts_.push_back(line.start);
      numbers_.push_back(account->accountfilenumber);
    } else {
      report_->OutOfSpace(written.Named(AccountFileName(account->accountfilenumber)),
                          "the request waits");
      outcome = LineOutcome::kLater;
    }
    delete oldweapons;
    delete taccount;
    return outcome;
  }

  void Fence(const std::string& path) {
    writer_->Fence(path);
    fenced_ = path;
  }

 public:
  // A line whose file did not get to disk, and every line after it, come
  // again; the lines before it are not applied twice.
  off_t Settle(off_t start, off_t end) override {
    if (queueing_) return Handed(start, end);
    const size_t placed = batch_.Commit();
    off_t kept = end;
    if (placed < starts_.size()) {
      kept = starts_[placed];
      report_->OutOfSpace(batch_.failure().Named(AccountFileName(numbers_[placed])),
                          "the request waits");
    }
    starts_.clear();
    numbers_.clear();
    inbatch_.clear();
    return kept;
  }

 private:
  // The lines before this call's first new one move on once what was
  // handed over before is durable.
  off_t Handed(off_t start, off_t end) {
    const bool before = writer_->GroupsDurable();
    const off_t upto = before ? (firstnew_ < 0 ? end : firstnew_) : start;
    if (!paths_.empty()) writer_->Group(std::move(paths_));
    for (const AppliedWarps::Line& key : seen_) {
      if (key.start >= upto) continue;
      std::string fence;
      if (applied_->Take(key, &fence) && !fence.empty()) released_.push_back(fence);
    }
    seen_.clear();
    paths_.clear();
    firstnew_ = -1;
    return upto;
  }

  Registry* registry_;
  AccountWriter* writer_;
  ErrorReport* report_;
  const bool queueing_;
  const bool catchup_;
  AppliedWarps* applied_;
  // This claim's lines met, the first applied now, the files handed over,
  // the file the line being applied fenced.
  std::vector<AppliedWarps::Line> seen_;
  off_t firstnew_ = -1;
  std::vector<std::string> paths_;
  std::string fenced_;
  std::vector<std::string> released_;
  AtomicFileBatch batch_;
  std::unordered_set<int> inbatch_;
  // The line of each file in the batch, and the file's number.
  std::vector<off_t> starts_;
  std::vector<int> numbers_;
};

}  // namespace

bool AppliedWarps::Line::operator<(const Line& o) const {
  return std::tie(file, claim, start, end) < std::tie(o.file, o.claim, o.start, o.end);
}

bool AppliedWarps::Take(const Line& line, std::string* fence) {
  const auto it = fences_.find(line);
  if (it == fences_.end()) return false;
  *fence = std::move(it->second);
  fences_.erase(it);
  return true;
}

std::vector<std::string> AppliedWarps::LiftFences() {
  std::vector<std::string> lifted;
  for (auto& line : fences_) {
    if (!line.second.empty()) lifted.push_back(std::move(line.second));
    line.second.clear();
  }
  return lifted;
}

WebImport::WebImport(Registry* registry, AccountWriter* writer)
    : registry_(registry),
      writer_(writer),
      newrequests_(ClaimedFile::Requests(&writer->dir(), NEW_ACCOUNT_REQUESTS)),
      warprequests_(ClaimedFile::Requests(&writer->dir(), WARP_REQUESTS)) {}

void WebImport::ReadNew(ErrorReport* report) {
  writer_->Report(report);
  NewAccountImport import(registry_, writer_, report);
  newrequests_.Run(&import, report);
}

void WebImport::ReadWarps(ErrorReport* report) {
  writer_->Report(report);
  WarpImport import(registry_, writer_, &applied_, report);
  warprequests_.Run(&import, report);
  for (const std::string& path : import.released()) writer_->Unfence(path);
}

void WebImport::SettleWarps() {
  ErrorReport report;
  // Each pass moves one claim on, up to a call's budget.
  for (int pass = 0; pass < 4 * CLAIMS_HELD_MAX && !applied_.empty(); pass++) {
    const size_t before = applied_.size();
    WarpImport import(registry_, writer_, &applied_, &report, true);
    warprequests_.Run(&import, &report);
    for (const std::string& path : import.released()) writer_->Unfence(path);
    if (applied_.size() == before) break;
  }
  // What is left is of claims no longer there: their fences go.
  for (const std::string& path : applied_.LiftFences()) writer_->Unfence(path);
}

}  // namespace accountstore::internal
