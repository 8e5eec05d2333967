/*
 * Collects what the checks find, sorted by kind, and derives the exit status from it. Add makes a
 * key of the finding when a baseline is in use or being recorded, and a key the baseline still
 * holds moves the finding from the counts to the accepted ones. Counts cover every finding that
 * was not accepted, while examples and items stop at kept_ for each kind. Separately filled
 * Findings are joined with Merge, and Shown and Escaped make file content printable for the texts.
 */
#include "accountcheck/findings.h"

#include <cstdio>

namespace {

// In the order of Kind.
const KindInfo kKinds[] = {
    {"list-unreadable", Severity::kDamage,
     "accountslist.txt cannot be read: make it a readable file, or restore it from a backup"},
    {"list-line", Severity::kDamage, "list lines that do not load: restore the list from a backup"},
    {"journal-unreadable", Severity::kDamage,
     "accountslist.txt.journal cannot be read, so the list is never saved: make it a readable "
     "file, or move it aside"},
    {"journal-line", Severity::kDamage,
     "journal records that do not load as list lines: a start skips them and keeps the journal; "
     "look at it"},
    {"journal-stale", Severity::kWarning,
     "journals of another list, matched by content: the next start removes them"},
    {"journal-torn", Severity::kWarning,
     "journals with bytes after their last whole record: the next append cuts them off"},
    {"journal-pending", Severity::kWarning,
     "journals of changes the list does not hold yet: the next start folds them in"},
    {"journal-damaged", Severity::kDamage,
     "journals with bytes that hold no record, or too large: a start keeps them; look at them"},
    {"journal-conflict", Severity::kDamage,
     "journal records whose number or name is another entry's, doubled, or matching no entry: a "
     "start skips them and keeps the journal; look at it"},
    {"journal-kept", Severity::kWarning,
     "journal bytes a start kept for the operator: look at them, then remove them"},
    {"journal-unapplied", Severity::kWarning,
     "drops and changes of another list's journal that a start never applies: it keeps them; "
     "redo by hand those still wanted"},
    {"entry-unsaveable", Severity::kDamage,
     "entries a save would refuse, so no list save succeeds: restore the list from a backup"},
    {"entry-rewritten", Severity::kWarning,
     "entries a save would write back differently: the next save writes them so"},
    {"duplicate-name", Severity::kWarning,
     "names taken twice ignoring case: rename or remove all but one"},
    {"duplicate-number", Severity::kDamage,
     "file numbers used by two entries: restore the list from a backup"},
    {"file-numbers-low", Severity::kWarning,
     "account file numbers running out: delete old accounts to free some"},
    {"account-missing", Severity::kWarning,
     "entries without an account file, which have the player defaults: restore the files from a "
     "backup if they held more"},
    {"account-unreadable", Severity::kDamage,
     "account files that cannot be read: make them readable files, or restore them from a "
     "backup"},
    {"account-unparsable", Severity::kDamage,
     "account files that do not parse: restore them from a backup"},
    {"account-wrong-name", Severity::kDamage,
     "account files holding another account's name: restore them, or the list, from a backup"},
    {"password-differs", Severity::kWarning,
     "account files whose password is not their list line's: logins use the list's; set the one "
     "the player should have"},
    {"orphan", Severity::kWarning,
     "account files that no entry uses: remove them, or restore the entries that used them"},
    {"list-cut-short", Severity::kDamage, "a list that looks cut short: restore it from a backup"},
    {"temp-file", Severity::kWarning,
     "leftover temporary files of interrupted saves: remove them; the real files are whole"},
    {"pending-import", Severity::kWarning,
     "pending bulk imports and their journals: the next start finishes them"},
    {"claimed-request", Severity::kWarning,
     "claimed request files and their progress files: the server finishes them"},
    {"request-refused", Severity::kWarning,
     "request files the server refuses, and so every request of their name: remove them"},
    {"request-linked", Severity::kDamage,
     "request names that are hard links to password files: remove them"},
    {"world-readable", Severity::kWarning,
     "password files that every user can read: chmod them 0600"},
    {"web-readable", Severity::kDamage,
     "password files the web site can read or write: chmod them 0600, or give them a group of "
     "the server's alone"},
    {"shared-user", Severity::kWarning,
     "the web site and the server share a user, so the site can read every password: run it as "
     "a user of its own"},
    {"foreign-owner", Severity::kWarning,
     "files not owned by the owner of accountslist.txt: chown them to the server's user"},
    {"names-refused", Severity::kWarning,
     "cgi-bin/names.txt refused: the server's next names save replaces it"},
    {"names-missing", Severity::kWarning,
     "names missing from cgi-bin/names.txt: the server's next names save lists them"},
    {"names-extra", Severity::kWarning,
     "names in cgi-bin/names.txt that no entry has: the server's next names save drops them"},
    {"weapons-unreadable", Severity::kDamage,
     "weapons.txt cannot be read: make it a readable file, or restore it from a backup"},
    {"weapon-line", Severity::kDamage,
     "weapons.txt lines that do not load: restore it from a backup"},
};
// Catches a missing or surplus row, but not two rows swapped; the order must be kept by hand,
// since InfoOf indexes by the value of Kind.
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == KIND_COUNT, "one entry per kind");

}  // namespace

const KindInfo& InfoOf(Kind kind) { return kKinds[static_cast<size_t>(kind)]; }

// Identifies a finding across runs by kind, file, name and reason. The item's line number is left
// out, so a finding keeps its key when lines above it come or go.
uint64_t KeyOf(Kind kind, const Item& item) {
  // FNV-1a: the same in every build, so a baseline outlives an upgrade.
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](const std::string& part) {
    for (const char c : part) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // A byte none of the texts holds, so that parts never run together.
    h = (h ^ 0xFFu) * 1099511628211ull;
  };
  // The id and the wording of a reason are part of the key: changing either makes findings
  // accepted in existing baselines show up again.
  mix(InfoOf(kind).id);
  mix(item.file);
  mix(item.name);
  mix(item.reason);
  return h;
}

// Uses up one acceptance of key. With a key stored twice, two findings are accepted and a third is
// reported, so a baseline does not hide new findings that look like old ones. The lock covers both
// lookup and decrement, or two threads could spend the same acceptance.
bool Baseline::Take(uint64_t key) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = left_.find(key);
  if (it == left_.end() || it->second == 0) return false;
  it->second--;
  return true;
}

// Keeps the key list within what LoadBaseline's size limit admits, and counts the keys beyond it
// instead of losing them silently.
void Findings::Record(uint64_t key) {
  if (keys_.size() < BASELINE_KEYS_MAX) {
    keys_.push_back(key);
  } else {
    keysdropped_++;
  }
}

// Counts the finding, or accepts it by the baseline. An accepted finding leaves no example and
// does not affect the exit status.
void Findings::Add(Kind kind, std::string example, Item item) {
  const size_t i = Index(kind);
  if (baseline_ || recording_) {
    const uint64_t key = KeyOf(kind, item);
    // Recorded before the baseline is asked, so that a baseline written by a run that also reads
    // one still holds the findings accepted before.
    if (recording_) Record(key);
    if (baseline_ && baseline_->Take(key)) {
      accepted_[i]++;
      return;
    }
  }
  counts_[i]++;
  // Examples and items grow together, so the same index in both means the same finding; Merge
  // depends on this.
  if (examples_[i].size() < kept_) {
    examples_[i].push_back(std::move(example));
    items_[i].push_back(std::move(item));
  }
}

void Findings::Add(Kind kind, Item item) {
  // Built in a statement of its own, because item is moved from in the call below.
  std::string example = item.file + ": " + item.reason;
  Add(kind, std::move(example), std::move(item));
}

// Adds the results of other, which have already been held against the baseline: asking it again
// would use up acceptances twice. The order of merging decides which examples are kept.
void Findings::Merge(const Findings& other) {
  // Goes through Record so that the limit holds for the joined list too; keys that other had
  // already dropped are added on the next line.
  for (const uint64_t key : other.keys_) Record(key);
  keysdropped_ += other.keysdropped_;
  for (size_t i = 0; i < KIND_COUNT; i++) {
    accepted_[i] += other.accepted_[i];
    counts_[i] += other.counts_[i];
    // With kept_ at 3, two examples here and three in other, one is taken and the rest remain as
    // part of the count.
    for (size_t k = 0; k < other.examples_[i].size() && examples_[i].size() < kept_; k++) {
      examples_[i].push_back(other.examples_[i][k]);
      items_[i].push_back(other.items_[i][k]);
    }
  }
}

long Findings::accepted() const {
  long total = 0;
  for (const long n : accepted_) total += n;
  return total;
}

// Sums the findings of one severity, without the accepted ones, which Add keeps out of counts_.
long Findings::Total(Severity severity) const {
  long total = 0;
  for (size_t i = 0; i < KIND_COUNT; i++) {
    if (kKinds[i].severity == severity) total += counts_[i];
  }
  return total;
}

// Damage outranks warnings: one damage and ten warnings give 2, warnings alone 1, nothing or only
// accepted findings 0. Status 3 is EXIT_CANNOT_RUN, so it must not be used here.
int Findings::ExitStatus() const {
  if (Total(Severity::kDamage) > 0) return 2;
  return Total(Severity::kWarning) > 0 ? 1 : 0;
}

// Takes a size, so data may hold null bytes and need not end with one. max limits the bytes read,
// not the quotes or escapes added.
std::string Shown(const char* data, size_t size, size_t max) {
  return "\"" + Escaped(std::string(data, size), max) + "\"";
}

// Makes s printable ASCII, reading at most max bytes of it. The three bytes "a", newline, "b" with
// a max of 2 become a\x0A... : the newline is escaped, the third byte is cut and the dots tell so.
// Since an escape takes four characters, the result can reach four times max plus the dots.
std::string Escaped(const std::string& s, size_t max) {
  const char* data = s.data();
  const size_t size = s.size();
  std::string out;
  for (size_t i = 0; i < size && i < max; i++) {
    // As a signed char, a byte from 128 up would be negative and print as more than two hex
    // digits.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // Backslash and quote are escaped as well, so that a literal \x0A in the input differs from an
    // escaped newline and Shown's closing quote stays unambiguous.
    if (c < 32 || c > 126 || c == '\\' || c == '"') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (size > max) out += "...";
  return out;
}
