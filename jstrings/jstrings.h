// Binary-safe value string and the free string, number and file-name
// helpers shared by every module.
#ifndef JSTRINGS_JSTRINGS_H
#define JSTRINGS_JSTRINGS_H

#include <ostream>

// Live JString objects; kept by every constructor and the destructor.
extern int stringc;

// The longest string: its length and the terminating zero byte fit an int.
const int JSTRING_MAX = 0x7ffffffe;

class JString {
 public:
  JString();
  JString(const JString& str);
  JString(const char* arr);
  JString(int value);
  JString(char c);
  ~JString();

  // Appends; when memory for the longer string cannot be had the string
  // stays as it was (append tells the caller so).
  void addbuffer(const char* text, int lent);
  // addbuffer that reports: false, with the string unchanged, when the
  // memory cannot be had or the length would pass JSTRING_MAX.
  bool append(const char* text, int lent);
  // Lengthens the string by n bytes for the caller to fill and returns
  // where they start; their value is unspecified until written. Null,
  // with the string unchanged, when n is not positive or memory cannot be
  // had. Valid until the string next changes.
  char* extend(int n);
  // Keeps the first n bytes; nothing happens when n is not below length().
  void truncate(int n);
  void clear();
  int length() const { return len; }
  char* text() const;
  char charAt(int i) const;
  int indexOf(char check) const;
  int indexOf(const JString& str) const;
  JString subJString(int begin) const;
  JString subJString(int begin, int end) const;

  JString& operator=(const JString& str);
  JString& operator<<(const JString& str);
  JString& operator<<(const char* text);
  JString& operator<<(int value);
  JString& operator<<(char c);

  // 1-based; out of range hands out the module's scratch byte.
  unsigned char& operator[](int index);
  unsigned char operator[](int index) const;

  int getSize() const;

 private:
  unsigned char* buffer;
  int len;
};

bool compstr(const char* s1, const char* s2);

bool operator==(const JString& s1, const JString& s2);
bool operator==(const JString& s1, const char* s2);
bool operator==(const char* s1, const JString& s2);
bool operator!=(const JString& s1, const JString& s2);
bool operator!=(const JString& s1, const char* s2);
bool operator!=(const char* s1, const JString& s2);
bool operator>(const JString& s1, const JString& s2);
// The same bytes; == compares the C texts, up to a zero byte.
bool SameBytes(const JString& a, const JString& b);

JString operator+(const JString& str1, const JString& str2);
JString operator+(const JString& str1, const char* str2);
JString operator+(const JString& str1, int value);
JString operator+(const JString& str1, char c);

std::ostream& operator<<(std::ostream& out, const JString& str2);

// Free functions; positions count from 1, 0 means "not found".
int Length(const JString& str);
int Pos(const JString& str1, const JString& str2);
JString Copy(const JString& str, int begin, int len);
int LastDelimiter(const JString& str1, const JString& str2);
JString LowerCase(const JString& str);
JString TrimLeft(const JString& str);
JString TrimRight(const JString& str);
JString Trim(const JString& str);
int strtoint(const JString& str);
double strtofloat(const JString& str);
JString floattostr(double value);
JString LowerCaseFilename(JString level);
bool FileExists(const JString& filename);
// Whether anything is at the name, without following a final symlink or
// opening it.
bool PathExists(const JString& path);
JString ExtractFilepath(const JString& str);

#endif
