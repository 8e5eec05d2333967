#include "accountcheck/cannotrun.h"

#include <unistd.h>

void OutOfMemory() {
  static const char kMessage[] = "accountcheck: out of memory\n";
  if (write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
    // Nothing is left to tell it with; the status still does.
  }
  _exit(EXIT_CANNOT_RUN);
}
