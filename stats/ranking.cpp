#include "stats/ranking.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accountstore/accounttext.h"
#include "accountstore/internal/accountlist.h"
#include "accountstore/internal/readside.h"
#include "readside/headreader.h"
#include "readside/listreader.h"
#include "stats/statshost.h"

using accountstore::internal::AccountFileName;
using accountstore::internal::ACCOUNTS_DIR;
using accountstore::internal::ListLineBytes;
using accountstore::internal::NumbersOf;
using accountstore::internal::ParseListLine;
using accountstore::internal::PlayerNumbers;
using accountstore::internal::StoreKeepsRecord;

RankedAccount::~RankedAccount() {
  delete record_->player;
  delete record_;
}

bool Ranking::Takes(const TServerPlayer& player) const {
  // The list stays ordered, so an account that does not beat the last one
  // beats none.
  return sorted_.size() < static_cast<size_t>(RANKING_SIZE) ||
         RanksBefore(statistic_, player, sorted_.back()->player());
}

bool Ranking::Takes(const accountstore::internal::PlayerNumbers& numbers) const {
  return sorted_.size() < static_cast<size_t>(RANKING_SIZE) ||
         RanksBefore(statistic_, numbers, sorted_.back()->numbers());
}

void Ranking::Add(const std::shared_ptr<const RankedAccount>& account) {
  size_t place = 0;
  while (place < sorted_.size() &&
         !RanksBefore(statistic_, account->player(), sorted_[place]->player())) {
    place++;
  }
  sorted_.insert(sorted_.begin() + static_cast<long>(place), account);
  if (sorted_.size() > static_cast<size_t>(RANKING_SIZE)) sorted_.pop_back();
}

namespace {

TServerAccount* Entry(int i) { return static_cast<TServerAccount*>((*accounts)[i]); }

bool Ranked(const TServerAccount* entry) {
  return entry && !entry->onlyload && !(entry->name == "super");
}

// An account that a pending bulk import adds has no file yet: the store
// holds its record and gives it out itself.
bool HeldByStore(const TServerAccount* entry) { return StoreKeepsRecord(entry->accountfilenumber); }

// Enough for the workers to stay busy while the ranking catches up.
const size_t READ_WINDOW = 256;

// The server's accounts/ folder, closed with the object; none when it is
// missing, since then every account file is.
class AccountsDir {
 public:
  AccountsDir() : path_(std::string(applicationdir.text()) + ACCOUNTS_DIR) {
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error_ = fd_ < 0 && errno != ENOENT ? errno : 0;
  }
  ~AccountsDir() {
    if (fd_ >= 0) close(fd_);
  }
  AccountsDir(const AccountsDir&) = delete;
  AccountsDir& operator=(const AccountsDir&) = delete;

  int fd() const { return fd_; }
  // Why it could not be opened although it may be there; 0 if it could.
  int error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  int error_;
};

// Decodes the record's player and offers it to every ranking; a record
// that none of them keeps is destroyed at once.
void Rank(const std::vector<Ranking*>& rankings, TServerAccount* entry, TTempAccount* record) {
  TServerPlayer* player = new TServerPlayer;
  player->account = entry;
  player->SetProperties(record->proplist);
  record->player = player;
  std::shared_ptr<const RankedAccount> shared;
  for (Ranking* ranking : rankings) {
    if (!ranking->Takes(*player)) continue;
    if (!shared) shared = std::make_shared<const RankedAccount>(record);
    ranking->Add(shared);
  }
  if (!shared) {
    delete player;
    delete record;
  }
}

bool AnyTakes(const std::vector<Ranking*>& rankings, const PlayerNumbers& numbers) {
  for (const Ranking* ranking : rankings) {
    if (ranking->Takes(numbers)) return true;
  }
  return false;
}

}  // namespace

namespace {

// As Ranked judges the entry of the line: the name is compared as a C
// string.
bool RankedLine(const ListLineBytes& line) {
  bool onlyload, blocked;
  int adminlevel;
  UnpackAccountFlags(line.flags, &onlyload, &adminlevel, &blocked);
  return !onlyload && line.name.substr(0, line.name.find('\0')) != "super";
}

void DeleteAccounts() {
  for (int i = 0; i < accounts->count; i++) delete Entry(i);
  accounts->Clear();
}

// A file descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

enum class Listed { kRanked, kFailed, kStoreLoads };

// When the list is all that the read-only load takes entries from, its
// lines are read on a thread of their own and their heads as they come,
// and only an entry that some ranking keeps becomes a record in
// `accounts`. kStoreLoads, with `accounts` and rankings left empty, when
// only the store's load tells the entries.
Listed RankList(const std::vector<Ranking*>& rankings, int jobs, std::string* error) {
  const Fd server(open(applicationdir.text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (server.fd() < 0) return Listed::kStoreLoads;
  ListReader list;
  if (!list.Open(server.fd())) return Listed::kStoreLoads;
  const AccountsDir dir;
  const TServerPlayer defaults;
  const PlayerNumbers defaultnumbers = NumbersOf(defaults);
  HeadReader reader(dir.fd(), list.most(), jobs, READ_WINDOW, &defaultnumbers);
  if (!list.Start(&reader, RankedLine)) return Listed::kStoreLoads;
  // What went wrong counts only for a list read as the store reads it.
  const auto failed = [&](std::string why) {
    if (!list.Finish()) return Listed::kStoreLoads;
    *error = std::move(why);
    return Listed::kFailed;
  };
  HeadReader::Head head;
  while (reader.Next(&head)) {
    if (dir.error()) return failed(dir.path() + ": " + strerror(dir.error()));
    if (head.refusal != FileRefusal::kNone && head.refusal != FileRefusal::kNotFound) {
      return failed(AccountFileName(head.number) + ": " +
                    (head.error ? strerror(head.error) : RefusalText(head.refusal)));
    }
    if (!AnyTakes(rankings, *head.numbers)) continue;
    TServerAccount* entry = ParseListLine(ByteCursor(list.Line(head.tag)));
    Rank(rankings, entry, AccountHeadOf(*entry, head.data, head.size));
  }
  return list.Finish() ? Listed::kRanked : Listed::kStoreLoads;
}

// The entries as the store's read-only load gives them.
bool RankLoaded(const std::vector<Ranking*>& rankings, int jobs, std::string* error) {
  ServerFrame->FormCreate();
  // A list that is there but unread would rank nobody, and cron would
  // publish that empty page over a good one.
  if (const char* why = AccountListError()) {
    *error = std::string(AccountListErrorFile()) + ": " + why;
    return false;
  }
  std::vector<int> numbers;
  for (int i = 0; i < accounts->count; i++) {
    if (Ranked(Entry(i)) && !HeldByStore(Entry(i))) numbers.push_back(Entry(i)->accountfilenumber);
  }
  const AccountsDir dir;
  if (dir.error() && !numbers.empty()) {
    *error = dir.path() + ": " + strerror(dir.error());
    return false;
  }
  const TServerPlayer defaults;
  const PlayerNumbers defaultnumbers = NumbersOf(defaults);
  HeadReader reader(dir.fd(), numbers, jobs, READ_WINDOW, &defaultnumbers);
  for (int i = 0; i < accounts->count; i++) {
    TServerAccount* entry = Entry(i);
    if (!Ranked(entry)) continue;
    if (HeldByStore(entry)) {
      Rank(rankings, entry, LoadAccountHead(entry));
      continue;
    }
    const HeadReader::Head head = reader.Next();
    if (head.refusal != FileRefusal::kNone && head.refusal != FileRefusal::kNotFound) {
      *error = AccountFileName(entry->accountfilenumber) + ": " +
               (head.error ? strerror(head.error) : RefusalText(head.refusal));
      return false;
    }
    // Most accounts rank nowhere: the numbers the reader decoded show it
    // without a record or a player being made. An entry in the game would
    // rank with its player's own numbers when its file does not parse.
    if (!entry->player && !AnyTakes(rankings, *head.numbers)) continue;
    // The page shows only the name and what the property list holds, so
    // the flag, chest and weapon lists are not read.
    Rank(rankings, entry, AccountHeadOf(*entry, head.data, head.size));
  }
  return true;
}

}  // namespace

bool RankAccounts(const std::vector<Ranking*>& rankings, int jobs, std::string* error) {
  switch (RankList(rankings, jobs, error)) {
    case Listed::kRanked:
      return true;
    case Listed::kFailed:
      return false;
    case Listed::kStoreLoads:
      break;
  }
  for (Ranking* ranking : rankings) ranking->Clear();
  DeleteAccounts();
  return RankLoaded(rankings, jobs, error);
}
