// The byte vocabulary of every stored format. Put* appends to a
// std::string. Get* reads from the front of a ByteCursor and consumes what
// it read; at the end of the bytes, or when the bytes do not hold what is
// asked for, it returns false and consumes nothing.
#ifndef ACCOUNTSTORE_CODING_H
#define ACCOUNTSTORE_CODING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jstrings/jstrings.h"

// Largest value of a one-byte packed length.
const int PACKED_STRING_MAX = 223;

// Writers: value + 32 per byte, most significant first.
void PutPacked1(std::string* dst, int value);
// The first byte carries everything above bit 6, so 0 to 28671 read back.
void PutPacked2(std::string* dst, int value);
// Bits 14-20, 7-13, 0-6 (and 21-27 first for four bytes), each plus 32.
void PutPacked3(std::string* dst, int value);
void PutPacked4(std::string* dst, int value);
// Little-endian fixed widths, for the frames of the list's journal.
void PutFixed32(std::string* dst, uint32_t value);
void PutFixed64(std::string* dst, uint64_t value);
// A one-byte packed length, then the bytes.
void PutPackedString(std::string* dst, const JString& str);
void PutBytes(std::string* dst, const JString& str);

// Lines joined by line feeds, none after the last: Before(out) goes
// before each line, also when the text is written out in pieces.
class LineSeparator {
 public:
  void Before(std::string* out) {
    if (started_) out->push_back('\n');
    started_ = true;
  }

 private:
  bool started_ = false;
};

// A read position over bytes that someone else owns.
class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(std::string_view bytes) : rest_(bytes) {}
  ByteCursor(const char* data, size_t size) : rest_(data, size) {}
  explicit ByteCursor(const JString& str) : rest_(str.text(), static_cast<size_t>(str.length())) {}

  size_t size() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  const char* data() const { return rest_.data(); }
  std::string_view rest() const { return rest_; }
  // Drops min(n, size()) bytes.
  void Skip(size_t n) { rest_.remove_prefix(n < rest_.size() ? n : rest_.size()); }

 private:
  std::string_view rest_;
};

// One byte as 0 to 255; PeekByte leaves it in place.
bool GetByte(ByteCursor* in, int* value);
bool PeekByte(const ByteCursor& in, int* value);
// Packed integers; bytes below 32 give negative values.
bool GetPacked1(ByteCursor* in, int* value);
bool GetPacked2(ByteCursor* in, int* value);
bool GetPacked3(ByteCursor* in, int* value);
bool GetFixed32(ByteCursor* in, uint32_t* value);
// Exactly n bytes.
bool GetBytes(ByteCursor* in, size_t n, std::string_view* result);
// Up to n bytes: as many as are left. Never fails.
std::string_view GetBytesUpTo(ByteCursor* in, size_t n);

// A one-byte packed length n, then n bytes. A length byte below 32 (a
// negative length) is not a string: false, nothing consumed. The two differ
// only in a length that runs past the end: GetPackedString stops there
// (false, nothing consumed), GetPackedStringUpTo takes what is there.
bool GetPackedString(ByteCursor* in, std::string_view* result);
bool GetPackedStringUpTo(ByteCursor* in, std::string_view* result);

// The bytes before the next `delimiter`, which is consumed too; false,
// nothing consumed, when no delimiter follows.
bool GetUntil(ByteCursor* in, char delimiter, std::string_view* field);

// The next line as readLine takes it (LineLength), without copying.
bool GetLine(ByteCursor* in, std::string_view* line);

// A byte string of exactly these bytes.
JString ToJString(std::string_view bytes);

#endif
