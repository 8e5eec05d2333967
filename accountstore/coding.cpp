/*
 * Turns integers and strings into bytes appended to a std::string, and reads them back from the
 * front of a ByteCursor. Packed integers add 32 to each group of bits, so values in range never
 * produce a zero byte or a line feed. Readers check before they skip, so a failed read leaves the
 * cursor where it was. The views handed out point into the caller's bytes and last only as long as
 * those do.
 */
#include "accountstore/coding.h"

#include "coreclasses/coreclasses.h"

void PutPacked1(std::string* dst, int value) { dst->push_back(static_cast<char>(value + 32)); }

namespace {

void Put7Bits(std::string* dst, int value, int shift) {
  dst->push_back(static_cast<char>(((value >> shift) & 127) + 32));
}

// Byte i of bytes that the caller has checked to be there, minus 32.
int Packed(std::string_view bytes, size_t i) { return static_cast<unsigned char>(bytes[i]) - 32; }

// Only peeks at the length byte, so that both string readers can still refuse without having moved
// the cursor.
bool GetPackedLength(ByteCursor* in, size_t* n) {
  int length;
  if (!PeekByte(*in, &length) || length < 32) return false;
  *n = static_cast<size_t>(length - 32);
  return true;
}

}  // namespace

void PutPacked2(std::string* dst, int value) {
  // 300 splits into 2 and 44, stored as bytes 34 and 76; GetPacked2 returns 2 * 128 + 44. This
  // byte is not masked to 7 bits, which lets it reach 223 + 32 = 255.
  dst->push_back(static_cast<char>((value >> 7) + 32));
  Put7Bits(dst, value, 0);
}

void PutPacked3(std::string* dst, int value) {
  Put7Bits(dst, value, 14);
  Put7Bits(dst, value, 7);
  Put7Bits(dst, value, 0);
}

void PutPacked4(std::string* dst, int value) {
  Put7Bits(dst, value, 21);
  PutPacked3(dst, value);
}

void PutBytes(std::string* dst, const JString& str) {
  dst->append(str.text(), static_cast<size_t>(str.length()));
}

void PutPackedString(std::string* dst, const JString& str) {
  // The length must not exceed PACKED_STRING_MAX: 224 + 32 would wrap to a zero byte, which reads
  // back as a negative length.
  PutPacked1(dst, str.length());
  PutBytes(dst, str);
}

bool PeekByte(const ByteCursor& in, int* value) {
  if (in.empty()) return false;
  *value = static_cast<unsigned char>(in.data()[0]);
  return true;
}

bool GetByte(ByteCursor* in, int* value) {
  if (!PeekByte(*in, value)) return false;
  in->Skip(1);
  return true;
}

bool GetPacked1(ByteCursor* in, int* value) {
  if (!GetByte(in, value)) return false;
  *value -= 32;
  return true;
}

bool GetPacked2(ByteCursor* in, int* value) {
  std::string_view b;
  if (!GetBytes(in, 2, &b)) return false;
  *value = Packed(b, 0) * 128 + Packed(b, 1);
  return true;
}

bool GetPacked3(ByteCursor* in, int* value) {
  std::string_view b;
  if (!GetBytes(in, 3, &b)) return false;
  *value = Packed(b, 0) * 16384 + Packed(b, 1) * 128 + Packed(b, 2);
  return true;
}

void PutFixed32(std::string* dst, uint32_t value) {
  for (int i = 0; i < 4; i++) dst->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void PutFixed64(std::string* dst, uint64_t value) {
  for (int i = 0; i < 8; i++) dst->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool GetFixed32(ByteCursor* in, uint32_t* value) {
  std::string_view b;
  if (!GetBytes(in, 4, &b)) return false;
  *value = 0;
  // From the highest byte down, since PutFixed32 writes the lowest first; the cast keeps bytes
  // above 127 from sign-extending over the others.
  for (int i = 3; i >= 0; i--)
    *value = (*value << 8) | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  return true;
}

bool GetBytes(ByteCursor* in, size_t n, std::string_view* result) {
  if (in->size() < n) return false;
  *result = GetBytesUpTo(in, n);
  return true;
}

std::string_view GetBytesUpTo(ByteCursor* in, size_t n) {
  const std::string_view taken = in->rest().substr(0, n);
  in->Skip(taken.size());
  return taken;
}

bool GetPackedString(ByteCursor* in, std::string_view* result) {
  size_t n;
  // GetPackedLength has seen at least one byte, so size() - 1, the bytes after the length byte,
  // cannot wrap.
  if (!GetPackedLength(in, &n) || in->size() - 1 < n) return false;
  in->Skip(1);
  *result = GetBytesUpTo(in, n);
  return true;
}

bool GetPackedStringUpTo(ByteCursor* in, std::string_view* result) {
  size_t n;
  if (!GetPackedLength(in, &n)) return false;
  in->Skip(1);
  *result = GetBytesUpTo(in, n);
  return true;
}

bool GetUntil(ByteCursor* in, char delimiter, std::string_view* field) {
  const size_t at = in->rest().find(delimiter);
  if (at == std::string_view::npos) return false;
  *field = in->rest().substr(0, at);
  in->Skip(at + 1);
  return true;
}

bool GetLine(ByteCursor* in, std::string_view* line) {
  if (in->empty()) return false;
  size_t next;
  *line = in->rest().substr(0, LineLength(in->data(), in->size(), &next));
  in->Skip(next);
  return true;
}

JString ToJString(std::string_view bytes) {
  JString result;
  result.addbuffer(bytes.data(), static_cast<int>(bytes.size()));
  return result;
}
