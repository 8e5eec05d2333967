/*
 * Replaces the end of a file name with random characters, using the system's random bytes or, when
 * those cannot be had at once, a mix of clock, process id and attempt number. The same alphabet
 * serves to check a suffix character.
 */
#include "coreclasses/internal/tempsuffix.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace coreclasses::internal {

namespace {

const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const size_t kLetterCount = sizeof(kLetters) - 1;

}  // namespace

void FillTempSuffix(std::string* name, int attempt) {
  unsigned char random[TEMP_SUFFIX_LENGTH];
  ssize_t got = 0;
  do {
    got = getrandom(random, sizeof random, GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof random)) {
    // Early in boot: a name only has to differ from its neighbours, and
    // O_EXCL tells when it does not.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                        (static_cast<unsigned long>(getpid()) << 20) ^
                        (static_cast<unsigned long>(attempt) << 40);
    // Each step stirs the whole word and takes its top byte, because the low bits of such a
    // generator repeat soonest.
    for (unsigned char& r : random) {
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
      r = static_cast<unsigned char>(mix >> 56);
    }
  }
  // The name must already hold the suffix's room, or this subtraction wraps: ".tmpXXXXXX" has 10
  // bytes, so writing starts at 4.
  const size_t at = name->size() - TEMP_SUFFIX_LENGTH;
  for (size_t i = 0; i < TEMP_SUFFIX_LENGTH; i++) {
    (*name)[at + i] = kLetters[random[i] % kLetterCount];
  }
}

bool IsTempSuffixChar(char c) { return c != 0 && memchr(kLetters, c, kLetterCount) != nullptr; }

}  // namespace coreclasses::internal
