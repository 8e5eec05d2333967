/*
 * Implements a counted byte string on one heap block, which extend alone lengthens. An empty
 * string has a null buffer and length 0; otherwise a zero byte follows the last of the len bytes,
 * so text() serves C calls while lengths, searches and slices still cope with zero bytes inside.
 * Copies duplicate the bytes, so no two objects share a block. stringc and the scratch byte are
 * unsynchronized globals, so strings belong on one thread.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jstrings/jstrings.h"

int stringc = 0;

namespace {
unsigned char dummy = 0;
// What text() returns for every empty string, so callers must not write through that pointer: all
// empty strings would then read the change.
char emptytext[1] = {0};
char* const dummystr = emptytext;
}  // namespace

JString::JString() : buffer(nullptr), len(0) { stringc++; }

JString::JString(const JString& str) : buffer(nullptr), len(0) {
  stringc++;
  addbuffer(reinterpret_cast<const char*>(str.buffer), str.len);
}

JString::JString(const char* arr) : buffer(nullptr), len(0) {
  stringc++;
  if (arr) addbuffer(arr, static_cast<int>(strlen(arr)));
}

JString::JString(int value) : buffer(nullptr), len(0) {
  stringc++;
  *this << value;
}

JString::JString(char c) : buffer(nullptr), len(0) {
  stringc++;
  addbuffer(&c, 1);
}

JString::~JString() {
  clear();
  stringc--;
}

void JString::addbuffer(const char* text, int lent) { append(text, lent); }

bool JString::append(const char* text, int lent) {
  if (!text || lent <= 0) return true;
  // The source may lie inside our own block, which realloc can move.
  const bool inside = buffer && text >= reinterpret_cast<const char*>(buffer) &&
                      text < reinterpret_cast<const char*>(buffer) + len;
  const long offset = inside ? text - reinterpret_cast<const char*>(buffer) : 0;
  char* dest = extend(lent);
  if (!dest) return false;
  if (inside) {
    // The source is found again by its offset, since the old address may be stale. Appending "abc"
    // to itself has offset 0 and copies three bytes to position 3.
    memmove(dest, buffer + offset, static_cast<size_t>(lent));
  } else {
    memcpy(dest, text, static_cast<size_t>(lent));
  }
  return true;
}

char* JString::extend(int n) {
  // Subtracting from JSTRING_MAX keeps the test itself from overflowing, which len + n could.
  if (n <= 0 || n > JSTRING_MAX - len) return nullptr;
  // A null buffer makes realloc allocate afresh. On failure the old block stays valid, so buffer
  // is replaced only after the check.
  void* grown = realloc(buffer, static_cast<size_t>(len) + static_cast<size_t>(n) + 1);
  if (!grown) return nullptr;
  buffer = static_cast<unsigned char*>(grown);
  char* dest = reinterpret_cast<char*>(buffer) + len;
  len += n;
  buffer[len] = 0;
  return dest;
}

void JString::truncate(int n) {
  if (n < 0) n = 0;
  if (n >= len) return;
  // Length 0 frees the block, keeping the rule that an empty string has no buffer.
  if (n == 0) {
    clear();
    return;
  }
  len = n;
  buffer[len] = 0;
  // Giving the rest back may fail; the larger block then simply stays.
  void* shrunk = realloc(buffer, static_cast<size_t>(len) + 1);
  if (shrunk) buffer = static_cast<unsigned char*>(shrunk);
}

void JString::clear() {
  free(buffer);
  buffer = nullptr;
  len = 0;
}

char* JString::text() const { return buffer ? reinterpret_cast<char*>(buffer) : dummystr; }

char JString::charAt(int i) const {
  if (i < 0 || i >= len) return 0;
  return static_cast<char>(buffer[i]);
}

int JString::indexOf(char check) const {
  if (!buffer) return -1;
  const void* hit = memchr(buffer, static_cast<unsigned char>(check), static_cast<size_t>(len));
  return hit ? static_cast<int>(static_cast<const unsigned char*>(hit) - buffer) : -1;
}

int JString::indexOf(const JString& str) const {
  const int sublen = str.len;
  // An empty needle is never found, unlike with strstr. Past this line both buffers are non-null
  // and the last start worth trying is len - sublen.
  if (sublen == 0 || sublen > len) return -1;
  const unsigned char first = str.buffer[0];
  for (int i = 0; i <= len - sublen; i++) {
    if (buffer[i] == first &&
        memcmp(buffer + i + 1, str.buffer + 1, static_cast<size_t>(sublen - 1)) == 0) {
      return i;
    }
  }
  return -1;
}

JString JString::subJString(int begin) const { return subJString(begin, len); }

JString JString::subJString(int begin, int end) const {
  // The range is half open and clamped to the string: on "abcdef", (2, 4) gives "cd", (-1, 2)
  // gives "ab" and (4, 2) is empty.
  if (begin < 0) begin = 0;
  if (end > len) end = len;
  JString result;
  if (end > begin) result.addbuffer(reinterpret_cast<const char*>(buffer) + begin, end - begin);
  return result;
}

JString& JString::operator=(const JString& str) {
  // Assigning a string to itself would otherwise free the source before it is copied.
  if (this == &str) return *this;
  clear();
  addbuffer(reinterpret_cast<const char*>(str.buffer), str.len);
  return *this;
}

JString& JString::operator<<(const JString& str) {
  addbuffer(reinterpret_cast<const char*>(str.buffer), str.len);
  return *this;
}

JString& JString::operator<<(const char* text) {
  if (text) addbuffer(text, static_cast<int>(strlen(text)));
  return *this;
}

JString& JString::operator<<(int value) {
  char work[20];
  const int n = snprintf(work, sizeof work, "%d", value);
  addbuffer(work, n);
  return *this;
}

JString& JString::operator<<(char c) {
  addbuffer(&c, 1);
  return *this;
}

unsigned char& JString::operator[](int index) {
  if (index < 1 || index > len) return dummy;
  return buffer[index - 1];
}

unsigned char JString::operator[](int index) const {
  if (index < 1 || index > len) return dummy;
  return buffer[index - 1];
}

int JString::getSize() const { return static_cast<int>(sizeof(JString)) + len + 1; }

bool compstr(const char* s1, const char* s2) {
  // Null equals nothing, not even another null, so the != operators answer true for it.
  if (!s1 || !s2) return false;
  return strcmp(s1, s2) == 0;
}

bool operator==(const JString& s1, const JString& s2) { return compstr(s1.text(), s2.text()); }
bool operator==(const JString& s1, const char* s2) { return compstr(s1.text(), s2); }
bool operator==(const char* s1, const JString& s2) { return compstr(s1, s2.text()); }
bool operator!=(const JString& s1, const JString& s2) { return !compstr(s1.text(), s2.text()); }
bool operator!=(const JString& s1, const char* s2) { return !compstr(s1.text(), s2); }
bool operator!=(const char* s1, const JString& s2) { return !compstr(s1, s2.text()); }

// Orders by length first, so "b" is not greater than "aa". Equal lengths compare as signed bytes:
// 0xE9 counts as -23 and sorts below 'a'.
bool operator>(const JString& s1, const JString& s2) {
  if (s1.length() != s2.length()) return s1.length() > s2.length();
  for (int i = 0; i < s1.length(); i++) {
    const signed char a = static_cast<signed char>(s1.charAt(i));
    const signed char b = static_cast<signed char>(s2.charAt(i));
    if (a != b) return a > b;
  }
  return false;
}

bool SameBytes(const JString& a, const JString& b) {
  return a.length() == b.length() &&
         memcmp(a.text(), b.text(), static_cast<size_t>(a.length())) == 0;
}

JString operator+(const JString& str1, const JString& str2) {
  JString result(str1);
  result << str2;
  return result;
}

JString operator+(const JString& str1, const char* str2) {
  JString result(str1);
  result << str2;
  return result;
}

JString operator+(const JString& str1, int value) {
  JString result(str1);
  result << value;
  return result;
}

JString operator+(const JString& str1, char c) {
  JString result(str1);
  result << c;
  return result;
}

std::ostream& operator<<(std::ostream& out, const JString& str2) { return out << str2.text(); }
