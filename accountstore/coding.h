// Packed integers and packed strings: the byte encodings shared by every
// stored format. Put* appends to a std::string; Get* and the cursor read
// from the front of a byte range and never read past its end.
#ifndef ACCOUNTSTORE_CODING_H
#define ACCOUNTSTORE_CODING_H

#include <cstddef>
#include <string>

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
// A one-byte packed length, then the bytes.
void PutPackedString(std::string* dst, const JString& str);
void PutBytes(std::string* dst, const JString& str);

// Decoders of already-taken bytes (unsigned values 0 to 255).
inline int DecodePacked1(int b) { return b - 32; }
inline int DecodePacked2(int b1, int b2) { return (b1 - 32) * 128 + (b2 - 32); }
inline int DecodePacked3(int b1, int b2, int b3) {
  return (b1 - 32) * 16384 + (b2 - 32) * 128 + (b3 - 32);
}

// A read position over bytes that someone else owns.
class ByteCursor {
 public:
  ByteCursor(const char* data, size_t size) : data_(data), size_(size) {}
  explicit ByteCursor(const JString& str) : data_(str.text()), size_(str.length()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_; }
  // Byte i from the front as 0 to 255; -1 past the end.
  int peek(size_t i = 0) const { return i < size_ ? static_cast<unsigned char>(data_[i]) : -1; }
  // Drops min(n, size()) bytes; a negative n drops nothing.
  void drop(long n) {
    if (n <= 0) return;
    const size_t k = static_cast<size_t>(n) < size_ ? static_cast<size_t>(n) : size_;
    data_ += k;
    size_ -= k;
  }
  // Takes min(n, size()) bytes as a new string and drops them.
  JString take(long n);

 private:
  const char* data_;
  size_t size_;
};

// The next line as readLine returns it (LF or CR LF ends it; a zero byte
// before the LF makes the rest of the bytes one line), without copying.
ByteCursor NextLine(ByteCursor* in);

// Reads a one-byte packed length n, then takes n bytes (as many as are
// left). False when the cursor is empty.
bool GetPackedString(ByteCursor* in, JString* result);
// A byte string of exactly these bytes.
JString ToJString(const std::string& bytes);

#endif
