#include "accountcheck/findings.h"

#include <cstdio>

namespace {

// In the order of Kind.
const KindInfo kKinds[] = {
    {"list-unreadable", Severity::kDamage, "accountslist.txt cannot be read"},
    {"list-line", Severity::kDamage, "list lines that do not load"},
    {"journal-unreadable", Severity::kDamage, "accountslist.txt.journal cannot be read"},
    {"journal-line", Severity::kDamage, "journal records that do not load as list lines"},
    {"journal-stale", Severity::kWarning, "journals of another list, matched by content"},
    {"journal-torn", Severity::kWarning, "journals with bytes after their last whole record"},
    {"journal-pending", Severity::kWarning, "journals of changes the list does not hold yet"},
    {"journal-damaged", Severity::kDamage, "journals with bytes that hold no record, or too large"},
    {"journal-conflict", Severity::kDamage,
     "journal records whose number or name is another entry's, doubled, or matching no entry"},
    {"journal-kept", Severity::kWarning, "journal bytes a start kept for the operator"},
    {"entry-unsaveable", Severity::kDamage, "entries a save would refuse"},
    {"entry-rewritten", Severity::kWarning, "entries a save would write back differently"},
    {"duplicate-name", Severity::kWarning, "names taken twice ignoring case"},
    {"duplicate-number", Severity::kDamage, "file numbers used by two entries"},
    {"file-numbers-low", Severity::kWarning, "account file numbers running out"},
    {"account-missing", Severity::kWarning, "entries without an account file"},
    {"account-unreadable", Severity::kDamage, "account files that cannot be read"},
    {"account-unparsable", Severity::kDamage, "account files that do not parse"},
    {"account-wrong-name", Severity::kDamage, "account files holding another account's name"},
    {"orphan", Severity::kWarning, "account files that no entry uses"},
    {"temp-file", Severity::kWarning, "leftover temporary files of interrupted saves"},
    {"pending-import", Severity::kWarning, "pending bulk imports and their journals"},
    {"claimed-request", Severity::kWarning, "claimed request files and their progress files"},
    {"request-refused", Severity::kWarning,
     "request files the server refuses, and so every request of their name: remove them"},
    {"request-linked", Severity::kDamage,
     "request names that are hard links to password files: remove them"},
    {"world-readable", Severity::kWarning, "password files that every user can read"},
    {"web-readable", Severity::kDamage, "password files the web site can read or write"},
    {"shared-user", Severity::kWarning, "the web site and the server share a user"},
    {"foreign-owner", Severity::kWarning, "files not owned by the owner of accountslist.txt"},
    {"names-refused", Severity::kWarning, "cgi-bin/names.txt refused"},
    {"names-missing", Severity::kWarning, "names missing from cgi-bin/names.txt"},
    {"names-extra", Severity::kWarning, "names in cgi-bin/names.txt that no entry has"},
    {"weapons-unreadable", Severity::kDamage, "weapons.txt cannot be read"},
    {"weapon-line", Severity::kDamage, "weapons.txt lines that do not load"},
};
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == KIND_COUNT, "one entry per kind");

}  // namespace

const KindInfo& InfoOf(Kind kind) { return kKinds[static_cast<size_t>(kind)]; }

uint64_t KeyOf(Kind kind, const Item& item) {
  // FNV-1a: the same in every build, so a baseline outlives an upgrade.
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](const std::string& part) {
    for (const char c : part) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // A byte none of the texts holds, so that parts never run together.
    h = (h ^ 0xFFu) * 1099511628211ull;
  };
  mix(InfoOf(kind).id);
  mix(item.file);
  mix(item.name);
  mix(item.reason);
  return h;
}

bool Baseline::Take(uint64_t key) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = left_.find(key);
  if (it == left_.end() || it->second == 0) return false;
  it->second--;
  return true;
}

void Findings::Record(uint64_t key) {
  if (keys_.size() < BASELINE_KEYS_MAX) {
    keys_.push_back(key);
  } else {
    keysdropped_++;
  }
}

void Findings::Add(Kind kind, std::string example, Item item) {
  const size_t i = Index(kind);
  if (baseline_ || recording_) {
    const uint64_t key = KeyOf(kind, item);
    if (recording_) Record(key);
    if (baseline_ && baseline_->Take(key)) {
      accepted_[i]++;
      return;
    }
  }
  counts_[i]++;
  if (examples_[i].size() < kept_) {
    examples_[i].push_back(std::move(example));
    items_[i].push_back(std::move(item));
  }
}

void Findings::Add(Kind kind, Item item) {
  std::string example = item.file + ": " + item.reason;
  Add(kind, std::move(example), std::move(item));
}

void Findings::Merge(const Findings& other) {
  for (const uint64_t key : other.keys_) Record(key);
  keysdropped_ += other.keysdropped_;
  for (size_t i = 0; i < KIND_COUNT; i++) {
    accepted_[i] += other.accepted_[i];
    counts_[i] += other.counts_[i];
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

long Findings::Total(Severity severity) const {
  long total = 0;
  for (size_t i = 0; i < KIND_COUNT; i++) {
    if (kKinds[i].severity == severity) total += counts_[i];
  }
  return total;
}

int Findings::ExitStatus() const {
  if (Total(Severity::kDamage) > 0) return 2;
  return Total(Severity::kWarning) > 0 ? 1 : 0;
}

std::string Shown(const char* data, size_t size, size_t max) {
  return "\"" + Escaped(std::string(data, size), max) + "\"";
}

std::string Escaped(const std::string& s, size_t max) {
  const char* data = s.data();
  const size_t size = s.size();
  std::string out;
  for (size_t i = 0; i < size && i < max; i++) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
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
