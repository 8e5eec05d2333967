/*
 * Splits paths at the last slash or backslash and asks the file system whether a name is there;
 * both existence checks answer false for an empty name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jstrings/jstrings.h"

namespace {
const JString& separators() {
  static const JString seps("/\\");
  return seps;
}
}  // namespace

JString LowerCaseFilename(JString level) {
  // LastDelimiter counts from 1 and subJString from 0, so pos already points past the separator:
  // "a/B.TXT" gives 2, leaving "B.TXT".
  const int pos = LastDelimiter(separators(), level);
  if (pos > 0) level = level.subJString(pos, level.length());
  return LowerCase(level);
}

bool FileExists(const JString& filename) {
  if (filename.length() == 0) return false;
  // A FIFO without a writer would otherwise block the open for good.
  const int fd = open(filename.text(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool PathExists(const JString& path) {
  struct stat st;
  return path.length() > 0 && lstat(path.text(), &st) == 0;
}

JString ExtractFilepath(const JString& str) {
  return str.subJString(0, LastDelimiter(separators(), str));
}
