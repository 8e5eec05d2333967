// What a check found, grouped by kind: a count and the first few examples
// of each. Examples are built only from escaped names, file names,
// numbers and reasons, never from passwords or raw list bytes.
#ifndef ACCOUNTCHECK_FINDINGS_H
#define ACCOUNTCHECK_FINDINGS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

enum class Severity { kWarning, kDamage };

enum class Kind {
  kListUnreadable,
  kListLine,
  kJournalUnreadable,
  kJournalLine,
  kJournalStale,
  kJournalTorn,
  kJournalPending,
  kJournalDamaged,
  kJournalConflict,
  kJournalKept,
  kJournalUnapplied,
  kEntryUnsaveable,
  kEntryRewritten,
  kDuplicateName,
  kDuplicateNumber,
  kFileNumbersLow,
  kAccountMissing,
  kAccountUnreadable,
  kAccountUnparsable,
  kAccountWrongName,
  kPasswordDiffers,
  kOrphan,
  kListCut,
  kTempFile,
  kPendingImport,
  kClaimedRequest,
  kRequestRefused,
  kRequestLinked,
  kWorldReadable,
  kWebReadable,
  kSharedUser,
  kForeignOwner,
  kNamesRefused,
  kNamesMissing,
  kNamesExtra,
  kWeaponsUnreadable,
  kWeaponLine,
  kCount
};
const size_t KIND_COUNT = static_cast<size_t>(Kind::kCount);

struct KindInfo {
  const char* id;  // stable, for monitoring
  Severity severity;
  const char* title;
};
const KindInfo& InfoOf(Kind kind);

// Examples kept per kind unless --examples says otherwise; the rest are
// only counted.
const size_t EXAMPLES_KEPT = 5;
const size_t EXAMPLES_MAX = 1000;

// A finding as fields, for collectors: the file it is about as examples
// show it, its line or journal record (0: none), the entry's name escaped
// as Shown escapes it, without the quotes (empty: none), and why. Sizes and other lines stay in the
// example, out of the reason, so that a finding keeps its fields while
// the list grows and shifts.
struct Item {
  std::string file;
  long line = 0;
  std::string name;
  std::string reason;
};

// What identifies a finding from one run to the next: its kind, file,
// name and reason, never its line, so that entries added or removed above
// it do not make it new.
uint64_t KeyOf(Kind kind, const Item& item);

// The findings an operator accepted: how many of each key a baseline
// holds. The run's findings share it, also across threads.
class Baseline {
 public:
  void Put(uint64_t key) { left_[key]++; }
  // Whether one more finding of key is accepted; it is then used up.
  bool Take(uint64_t key);

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, long> left_;
};

// Keys a written baseline holds at most, so that memory stays bounded
// however many files are planted; the rest are new to the next run.
const size_t BASELINE_KEYS_MAX = 1000000;

class Findings {
 public:
  // baseline: the accepted findings, counted apart and never examples.
  // recording: the keys of all findings are kept for a new baseline.
  explicit Findings(size_t kept = EXAMPLES_KEPT, Baseline* baseline = nullptr,
                    bool recording = false)
      : kept_(kept), baseline_(baseline), recording_(recording) {}
  // An empty one with the same settings, for a check of its own.
  Findings Sibling() const { return Findings(kept_, baseline_, recording_); }

  void Add(Kind kind, std::string example, Item item);
  // One whose example is "FILE: reason".
  void Add(Kind kind, Item item);
  // Adds what other found, after what this one holds.
  void Merge(const Findings& other);

  size_t kept() const { return kept_; }
  long count(Kind kind) const { return counts_[Index(kind)]; }
  const std::vector<std::string>& examples(Kind kind) const { return examples_[Index(kind)]; }
  // The same findings as examples, as fields.
  const std::vector<Item>& items(Kind kind) const { return items_[Index(kind)]; }
  // Findings the baseline accepted.
  long accepted() const;
  // Every finding's key when recording (accepted ones too), up to
  // BASELINE_KEYS_MAX, and how many did not fit.
  const std::vector<uint64_t>& keys() const { return keys_; }
  long keysdropped() const { return keysdropped_; }
  long Total(Severity severity) const;
  long Total() const { return Total(Severity::kWarning) + Total(Severity::kDamage); }
  // 0 healthy, 1 warnings only, 2 damage.
  int ExitStatus() const;

 private:
  static size_t Index(Kind kind) { return static_cast<size_t>(kind); }

  void Record(uint64_t key);

  size_t kept_;
  Baseline* baseline_;
  bool recording_;
  std::vector<uint64_t> keys_;
  long keysdropped_ = 0;
  std::array<long, KIND_COUNT> accepted_{};
  std::array<long, KIND_COUNT> counts_{};
  std::array<std::vector<std::string>, KIND_COUNT> examples_;
  std::array<std::vector<Item>, KIND_COUNT> items_;
};

// Bytes as a finding shows them: in double quotes, at most 64 of them,
// with every byte outside printable ASCII, the backslash and the double
// quote as \xNN, so that any output of them is plain ASCII.
std::string Shown(const char* data, size_t size, size_t max = 64);
// The same without the quotes.
std::string Escaped(const std::string& s, size_t max);
// The bytes of a name that Shown shows.
const size_t NAME_SHOWN_MAX = 64;
inline std::string Shown(const std::string& s, size_t max = 64) {
  return Shown(s.data(), s.size(), max);
}

#endif
