#include "accountstore/accountfiles.h"

#include <unistd.h>

#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"

JString AccountFilePath(int number) {
  JString path = ServerFrame->getDir();
  path << "accounts/acc" << number << ".txt";
  return path;
}

namespace {

// The number the registry's current last entry asks for.
int Candidate() {
  if (accounts->count == 0) return 1;
  const TServerAccount* last = static_cast<TServerAccount*>((*accounts)[accounts->count - 1]);
  if (!last) return 1;
  return last->accountfilenumber < ACCOUNT_NUMBER_MAX ? last->accountfilenumber + 1
                                                      : ACCOUNT_NUMBER_MAX + 1;
}

void IndexFrom(int lowest, std::unordered_set<int>* used) {
  for (int i = 0; i < accounts->count; i++) {
    const TServerAccount* e = static_cast<TServerAccount*>((*accounts)[i]);
    if (e && e->accountfilenumber >= lowest) used->insert(e->accountfilenumber);
  }
}

// Any directory entry counts, even one that cannot be opened.
bool PathTaken(int number) { return access(AccountFilePath(number).text(), F_OK) == 0; }

}  // namespace

// Candidates only grow from the first one, so lower numbers need no index;
// in a list the system wrote itself nothing is indexed at all.
AccountNumberPicker::AccountNumberPicker() : lowest_(Candidate()) { IndexFrom(lowest_, &used_); }

int AccountNumberPicker::Next() {
  int n = Candidate();
  if (n < lowest_) {
    // Someone else appended an entry with a lower number since.
    lowest_ = n;
    used_.clear();
    IndexFrom(n, &used_);
  }
  while (n <= ACCOUNT_NUMBER_MAX && (used_.count(n) > 0 || PathTaken(n))) n++;
  used_.insert(n);
  return n;
}
