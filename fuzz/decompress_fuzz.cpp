// DecompressBuf over arbitrary bytes, against zlib itself with the same
// 200,000-byte limit, and CompressBuf of the same bytes back through it.
#include <zlib.h>

#include <string>

#include "accountstore/accountstore.h"
#include "fuzz/fuzzhost.h"

namespace {

// Also the size of out, so zlib can report a full buffer but cannot write past it.
const uLongf kLimit = 200000;
Bytef out[kLimit];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::Reset();
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string got = fuzzhost::Bytes(DecompressBuf(fuzzhost::J(input)));
  // Empty input must give empty text with no log line, whereas uncompress would return an error
  // for it, so zlib is not asked.
  if (size == 0) {
    FUZZ_CHECK(got.empty() && fuzzhost::errorlines == 0);
  } else {
    uLongf len = kLimit;
    const int err = uncompress(out, &len, data, size);
    if (err != Z_OK) {
      FUZZ_CHECK(got.empty() && fuzzhost::errorlines == 1);
      // The log line carries zlib's own code: the input "abc" has no valid zlib header, so
      // uncompress returns -3 and the text must be "Decompress error: -3".
      FUZZ_CHECK(fuzzhost::lasterror == "Decompress error: " + std::to_string(err));
    } else {
      FUZZ_CHECK(fuzzhost::errorlines == 0);
      FUZZ_CHECK(got == std::string(reinterpret_cast<const char*>(out), len));
    }
  }

  // The first half may have logged an error, and the checks below count from zero.
  fuzzhost::errorlines = 0;
  const std::string packed = fuzzhost::Bytes(CompressBuf(fuzzhost::J(input)));
  FUZZ_CHECK(fuzzhost::errorlines == 0);
  if (size == 0) {
    FUZZ_CHECK(packed.empty());
    return 0;
  }
  uLongf len = kLimit;
  FUZZ_CHECK(compress(out, &len, data, size) == Z_OK);
  FUZZ_CHECK(packed == std::string(reinterpret_cast<const char*>(out), len));
  FUZZ_CHECK(fuzzhost::Bytes(DecompressBuf(fuzzhost::J(packed))) == input);
  FUZZ_CHECK(fuzzhost::errorlines == 0);
  return 0;
}
