#include <climits>
#include <cstdlib>
#include <cstring>

#include "coreclasses/coreclasses.h"

int clist = 0;

namespace {
void* dummy = nullptr;
}  // namespace

TList::TList() : count(0), buf(nullptr), capacity(0) { clist++; }

TList::~TList() {
  free(buf);
  clist--;
}

// The array grows geometrically so that building a list of n entries costs
// O(n); the visible state (count, order, released when empty) is unchanged.
// False, with the list as it was, when the memory cannot be had.
bool TList::Reserve(int needed) {
  if (needed <= capacity) return true;
  int grown = capacity < 8 ? 8 : capacity > INT_MAX / 2 ? INT_MAX : capacity * 2;
  if (grown < needed) grown = needed;
  void* block = realloc(buf, sizeof(void*) * static_cast<size_t>(grown));
  if (!block) return false;
  buf = static_cast<void**>(block);
  capacity = grown;
  return true;
}

void TList::Add(void* p) {
  if (!p || !Reserve(count + 1)) return;
  buf[count++] = p;
}

void TList::Insert(int index, void* p) {
  if (!p || index < 0 || index > count || !Reserve(count + 1)) return;
  memmove(buf + index + 1, buf + index, sizeof(void*) * static_cast<size_t>(count - index));
  buf[index] = p;
  count++;
}

void TList::Remove(void* p) {
  const int index = indexOf(p);
  if (index >= 0) Delete(index);
}

void TList::Delete(int index) {
  if (index < 0 || index >= count) return;
  memmove(buf + index, buf + index + 1, sizeof(void*) * static_cast<size_t>(count - index - 1));
  count--;
  if (count == 0) Clear();
}

int TList::indexOf(const void* p) const {
  for (int i = 0; i < count; i++) {
    if (buf[i] == p) return i;
  }
  return -1;
}

void TList::pack() {
  int kept = 0;
  for (int i = 0; i < count; i++) {
    if (buf[i]) buf[kept++] = buf[i];
  }
  count = kept;
  if (count == 0) Clear();
}

void TList::Clear() {
  free(buf);
  buf = nullptr;
  capacity = 0;
  count = 0;
}

void*& TList::operator[](int index) {
  if (index < 0 || index >= count) return dummy;
  return buf[index];
}

int TList::getSize() const {
  return static_cast<int>(sizeof(TList) + sizeof(void*) * static_cast<size_t>(count));
}
