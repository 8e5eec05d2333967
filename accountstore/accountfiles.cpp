#include "accountstore/accountfiles.h"

#include "accountstore/accountstore.h"

JString AccountFilePath(int number) {
  JString path = ServerFrame->getDir();
  path << "accounts/acc" << number << ".txt";
  return path;
}
