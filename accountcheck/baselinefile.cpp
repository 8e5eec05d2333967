/*
 * Turns finding keys into a text file and back. LoadBaseline checks the header, then puts one key
 * a line into the Baseline and stops at the first line that is no key; keys put before it stay
 * there. WriteBaseline sorts its own copy of the keys and writes the whole text at once. Both rely
 * on kHeader and KEY_DIGITS, so a change of format touches both.
 */
#include "accountcheck/baselinefile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "accountcheck/linestream.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/regularfile.h"

namespace {

const char kHeader[] = "accountcheck baseline 1";
const size_t KEY_DIGITS = 16;

}  // namespace

bool LoadBaseline(const std::string& path, Baseline* baseline, std::string* error) {
  FileRules rules;
  rules.follow_symlinks = false;
  // Each key takes 17 bytes with its newline; sizeof kHeader counts the terminating null, which
  // stands for the header's newline.
  rules.max_size = static_cast<off_t>((KEY_DIGITS + 1) * BASELINE_KEYS_MAX + sizeof kHeader + 1);
  RegularFile file;
  if (!file.Open(path.c_str(), rules)) {
    *error = path + ": " + RefusalText(file.refusal());
    return false;
  }
  LineStream lines(&file, sizeof kHeader);
  std::string line;
  size_t length = 0;
  if (!lines.Next(&line, &length) || line != kHeader) {
    *error = path + ": " +
             (lines.failed() ? RefusalText(file.refusal())
                             : "not a baseline that accountcheck --write-baseline wrote");
    return false;
  }
  while (lines.Next(&line, &length)) {
    // An empty line is accepted at the very end; anywhere else it fails as "not a key".
    if (length == 0 && !lines.more()) break;
    uint64_t key = 0;
    bool ok = length == KEY_DIGITS;
    for (size_t i = 0; ok && i < KEY_DIGITS; i++) {
      const char c = line[i];
      // Lower case alone passes, as PRIx64 writes it. A -1 spoils key, but ok is then false and
      // key goes unused.
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      ok = digit >= 0;
      key = key << 4 | static_cast<uint64_t>(digit);
    }
    if (!ok) {
      *error = path + " line " + std::to_string(lines.number()) + ": not a key";
      return false;
    }
    baseline->Put(key);
  }
  if (lines.failed()) {
    *error = path + ": " + RefusalText(file.refusal());
    return false;
  }
  return true;
}

bool WriteBaseline(const std::string& path, std::vector<uint64_t> keys, std::string* error) {
  std::sort(keys.begin(), keys.end());
  std::string text = std::string(kHeader) + "\n";
  text.reserve(text.size() + keys.size() * (KEY_DIGITS + 1));
  for (const uint64_t key : keys) {
    char hex[KEY_DIGITS + 2];
    snprintf(hex, sizeof hex, "%016" PRIx64 "\n", key);
    text += hex;
  }
  // Cleared so that a failure that sets no errno gives the plain text below, not an older error.
  errno = 0;
  AtomicFileWriter file(path.c_str(), 0644, /*keepexisting=*/true);
  if (!file.Write(text.data(), static_cast<long>(text.size())) || !file.Commit()) {
    *error = path + ": " + (errno ? strerror(errno) : "cannot be written");
    return false;
  }
  return true;
}
