#include "accountstore/coding.h"

#include <cstring>

void PutPacked1(std::string* dst, int value) { dst->push_back(static_cast<char>(value + 32)); }

namespace {
void Put7Bits(std::string* dst, int value, int shift) {
  dst->push_back(static_cast<char>(((value >> shift) & 127) + 32));
}
}  // namespace

void PutPacked2(std::string* dst, int value) {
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

void PutBytes(std::string* dst, const JString& str) { dst->append(str.text(), str.length()); }

void PutPackedString(std::string* dst, const JString& str) {
  PutPacked1(dst, str.length());
  PutBytes(dst, str);
}

JString ByteCursor::take(long n) {
  JString result;
  const size_t before = size_;
  const char* start = data_;
  drop(n);
  result.addbuffer(start, static_cast<int>(before - size_));
  return result;
}

bool GetPackedString(ByteCursor* in, JString* result) {
  if (in->empty()) return false;
  const int n = DecodePacked1(in->peek());
  in->drop(1);
  *result = in->take(n);
  return true;
}

JString ToJString(const std::string& bytes) {
  JString result;
  result.addbuffer(bytes.data(), static_cast<int>(bytes.size()));
  return result;
}

ByteCursor NextLine(ByteCursor* in) {
  const char* start = in->data();
  const size_t rest = in->size();
  const char* lf = rest ? static_cast<const char*>(memchr(start, '\n', rest)) : nullptr;
  if (lf && memchr(start, 0, lf - start)) lf = nullptr;
  if (!lf) {
    in->drop(static_cast<long>(rest));
    return ByteCursor(start, rest);
  }
  size_t n = lf - start;
  if (n > 0 && start[n - 1] == '\r') n--;
  in->drop(lf - start + 1);
  return ByteCursor(start, n);
}
