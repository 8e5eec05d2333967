#include "accountstore/accountstore.h"

bool LevelIsJail(const JString& str) {
  return str == "police2.quorl" || str == "police4.quorl" || str == "police5.quorl";
}

bool IsInJail(TTempAccount* taccount) {
  if (!taccount) return false;
  TServerPlayer probe(nullptr, 0);
  probe.SetProperties(taccount->proplist);
  // Stored level names may carry a directory and any letter case.
  return LevelIsJail(LowerCaseFilename(probe.levelname));
}
