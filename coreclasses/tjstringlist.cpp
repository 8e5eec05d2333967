#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "coreclasses/coreclasses.h"

int cstringlist = 0;

TJStringList::TJStringList() : count(0), buf(nullptr), capacity(0) { cstringlist++; }

TJStringList::~TJStringList() {
  cstringlist--;
  Clear();
}

// Geometric growth, as in TList: appends stay O(1) amortised. False, with
// the list as it was, when the memory cannot be had.
bool TJStringList::Reserve(int needed) {
  if (needed <= capacity) return true;
  int grown = capacity < 8 ? 8 : capacity > INT_MAX / 2 ? INT_MAX : capacity * 2;
  if (grown < needed) grown = needed;
  void* block = realloc(buf, sizeof(JString*) * static_cast<size_t>(grown));
  if (!block) return false;
  buf = static_cast<JString**>(block);
  capacity = grown;
  return true;
}

// A copy that could not be made whole is not added: count tells the caller.
void TJStringList::Add(const JString& str) {
  if (!Reserve(count + 1)) return;
  JString* copy = new (std::nothrow) JString(str);
  if (!copy) return;
  if (copy->length() != str.length()) {
    delete copy;
    return;
  }
  buf[count++] = copy;
}

void TJStringList::Assign(TJStringList* list) {
  Clear();
  if (!list || list == this || !Reserve(list->count)) return;
  for (int i = 0; i < list->count; i++) Add(*list->buf[i]);
}

void TJStringList::Delete(int index) {
  if (index < 0 || index >= count) return;
  delete buf[index];
  memmove(buf + index, buf + index + 1, sizeof(JString*) * static_cast<size_t>(count - index - 1));
  count--;
  if (count == 0) Clear();
}

int TJStringList::indexOf(const JString& str) const {
  for (int i = 0; i < count; i++) {
    if (*buf[i] == str) return i;
  }
  return -1;
}

void TJStringList::Clear() {
  for (int i = 0; i < count; i++) delete buf[i];
  free(buf);
  buf = nullptr;
  capacity = 0;
  count = 0;
}

void TJStringList::SetCommaText(JString str) {
  Clear();
  // Walk an offset instead of cutting the front off the text each time.
  int start = 0;
  const int len = str.length();
  while (start < len) {
    int comma = -1;
    for (int i = start; i < len; i++) {
      if (str.charAt(i) == ',') {
        comma = i;
        break;
      }
    }
    if (comma < 0) break;
    Add(Trim(str.subJString(start, comma)));
    start = comma + 1;
    while (start < len && str.charAt(start) == ' ') start++;
  }
  if (start < len) Add(Trim(str.subJString(start, len)));
}

JString TJStringList::operator[](int index) const {
  if (index < 0 || index >= count) return JString();
  return *buf[index];
}

const JString* TJStringList::at(int index) const {
  if (index < 0 || index >= count) return nullptr;
  return buf[index];
}

int TJStringList::getSize() const {
  int size = static_cast<int>(sizeof(TJStringList));
  for (int i = 0; i < count; i++) size += buf[i]->getSize();
  return size;
}
