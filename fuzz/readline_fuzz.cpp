// readLine over arbitrary stream content: every call moves forward, the
// lines and their terminators give back the stream byte for byte, and
// each line is the one the line rules give.
#include <string>

#include "coreclasses/coreclasses.h"
#include "fuzz/fuzzhost.h"
#include "fuzz/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TStream stream;
  stream.Write(fuzzhost::J(bytes));
  FUZZ_CHECK(stream.Size == static_cast<int>(size));
  stream.Position = 0;

  size_t refpos = 0;
  std::string rebuilt;
  while (stream.Position < stream.Size) {
    const int before = stream.Position;
    const std::string line = fuzzhost::Bytes(readLine(&stream));
    const int after = stream.Position;
    FUZZ_CHECK(after > before && after <= stream.Size);

    // What the call consumed is the line plus "", "\n" or "\r\n"; only the
    // last line of the stream has no terminator.
    const std::string consumed = bytes.substr(before, after - before);
    FUZZ_CHECK(consumed.compare(0, line.size(), line) == 0);
    const std::string term = consumed.substr(line.size());
    FUZZ_CHECK(term == "\n" || term == "\r\n" || (term.empty() && after == stream.Size));
    rebuilt += consumed;

    const std::string expected = reference::Line(bytes, &refpos);
    FUZZ_CHECK(line == expected);
    FUZZ_CHECK(static_cast<size_t>(after) == refpos);
  }
  FUZZ_CHECK(stream.Position == stream.Size);
  FUZZ_CHECK(rebuilt == bytes);
  // At the end the stream stays put and gives empty lines.
  FUZZ_CHECK(readLine(&stream).length() == 0 && stream.Position == stream.Size);
  FUZZ_CHECK(fuzzhost::Bytes(stream.toJString()) == bytes);
  return 0;
}
