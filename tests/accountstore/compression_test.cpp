/*
 * Checks CompressBuf and DecompressBuf against zlib called directly. The helpers build repeatable
 * input and ask zlib for the expected bytes or error code, and the tests compare those with the
 * returned buffer and with testhost::errorlog. Failure shows as an empty result, so the length and
 * the log are checked together: a failed decompression logs one line while a ServerFrame exists, a
 * failed compression none.
 */
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "tests/testhost/testhost.h"

namespace {

using testhost::Bytes;
using testhost::J;
using namespace std::string_literals;

// The same n and seed give the same bytes on every run, so whether an input fits the buffer never
// varies.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 255);
  return s;
}

std::string ZlibCompress(const std::string& in, int level) {
  // compressBound is the worst case for this size, so compress2 cannot run out of room.
  std::vector<Bytef> out(compressBound(in.size()));
  uLongf len = out.size();
  if (compress2(out.data(), &len, reinterpret_cast<const Bytef*>(in.data()), in.size(), level) !=
      Z_OK) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

// What zlib itself reports for this input into a buffer of the given size.
int ZlibUncompressCode(const std::string& in, uLongf room, std::string* out) {
  std::vector<Bytef> buf(room);
  // In: the room in buf. Out: the bytes written.
  uLongf len = room;
  const int err =
      uncompress(buf.data(), &len, reinterpret_cast<const Bytef*>(in.data()), in.size());
  if (out) out->assign(reinterpret_cast<char*>(buf.data()), err == Z_OK ? len : 0);
  return err;
}

class CompressionTest : public StoreTest {};

TEST_F(CompressionTest, RoundTripsUpToTheBufferLimit) {
  std::string zeros(5000, '\0');
  // The s suffix keeps the embedded zero bytes; a plain literal would end after "a".
  std::string mixed = "a\0b\0\0c"s + std::string(300, 'q');
  std::string pattern;
  while (pattern.size() < 200000) pattern += "row " + std::to_string(pattern.size()) + "\n";
  // The last row overshoots, so this cuts to exactly 200000 bytes, a size that must still
  // round-trip; 200001 is refused below.
  pattern.resize(200000);
  const std::vector<std::string> inputs = {std::string(1, '\0'), "x", mixed, zeros, Random(1000, 1),
                                           // Incompressible, but its compressed form still fits.
                                           Random(199000, 2), pattern};
  for (const std::string& in : inputs) {
    const JString packed = CompressBuf(J(in));
    ASSERT_GT(packed.length(), 0) << in.size();
    // Exactly zlib's own default-level output, nothing around it.
    EXPECT_EQ(Bytes(packed), ZlibCompress(in, Z_DEFAULT_COMPRESSION)) << in.size();
    EXPECT_EQ(Bytes(DecompressBuf(packed)), in) << in.size();
  }
  EXPECT_TRUE(testhost::errorlog.empty());
}

TEST_F(CompressionTest, InteroperatesWithZlib) {
  const std::string in = "some text\0with zero bytes "s + Random(3000, 3) + std::string(4000, 'k');
  std::string unpacked;
  ASSERT_EQ(ZlibUncompressCode(Bytes(CompressBuf(J(in))), in.size() + 10, &unpacked), Z_OK);
  EXPECT_EQ(unpacked, in);
  for (int level : {1, 9}) EXPECT_EQ(Bytes(DecompressBuf(J(ZlibCompress(in, level)))), in);
  EXPECT_TRUE(testhost::errorlog.empty());
}

TEST_F(CompressionTest, EmptyInputGivesEmptyAndLogsNothing) {
  EXPECT_EQ(CompressBuf(JString()).length(), 0);
  EXPECT_EQ(DecompressBuf(JString()).length(), 0);
  EXPECT_TRUE(testhost::errorlog.empty());
}

TEST_F(CompressionTest, BadDataLogsOneLineWithZlibsCode) {
  const std::string good = ZlibCompress(std::string(10000, 'a') + Random(500, 4), 6);
  // Besides plain text, these are streams cut short: at half, inside the trailing checksum, and
  // after one byte, as 'x' (0x78) is a valid first header byte.
  const std::vector<std::string> bad = {"not zlib data at all", good.substr(0, good.size() / 2),
                                        good.substr(0, good.size() - 1), std::string(1, 'x')};
  for (const std::string& in : bad) {
    // Keeps the count of one line per input.
    testhost::errorlog.clear();
    const int code = ZlibUncompressCode(in, FILEBUF_SIZE, nullptr);
    ASSERT_LT(code, 0);
    EXPECT_EQ(DecompressBuf(J(in)).length(), 0);
    ASSERT_EQ(testhost::errorlog.size(), 1u) << in.size();
    EXPECT_EQ(testhost::errorlog[0], "Decompress error: " + std::to_string(code));
  }
  testhost::errorlog.clear();
  EXPECT_EQ(DecompressBuf("not zlib data at all").length(), 0);
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{"Decompress error: -3"});
}

TEST_F(CompressionTest, ExpansionOverTheLimitGivesTheBufferError) {
  // Equal bytes pack very small, so only the unpacked size can fail; -5 is Z_BUF_ERROR.
  const JString packed = J(ZlibCompress(std::string(200001, 'e'), 6));
  EXPECT_EQ(DecompressBuf(packed).length(), 0);
  EXPECT_EQ(testhost::errorlog, std::vector<std::string>{"Decompress error: -5"});
}

TEST_F(CompressionTest, RandomDataThatDoesNotFitGivesEmptyAndLogsNothing) {
  // Random bytes don't shrink and zlib adds its own framing, so the output exceeds 200000 bytes;
  // 199000 leaves room for that.
  EXPECT_EQ(CompressBuf(J(Random(200000, 5))).length(), 0);
  EXPECT_TRUE(testhost::errorlog.empty());
}

TEST_F(CompressionTest, DecompressErrorWithoutAFrameDoesNotCrash) {
  TServerFrame* frame = ServerFrame;
  ServerFrame = nullptr;
  const JString result = DecompressBuf("garbage");
  // Restored before the checks, so nothing later runs without a frame.
  ServerFrame = frame;
  EXPECT_EQ(result.length(), 0);
  EXPECT_TRUE(testhost::errorlog.empty());
}

}  // namespace
