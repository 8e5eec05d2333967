// The default host.h with the shared player fields declared in the
// reverse order: the shared player code must build against any order
// under a server's warnings (tests/CMakeLists.txt, reorderedplayer).
#ifndef ACCOUNTSTORE_HOST_H
#define ACCOUNTSTORE_HOST_H

#include "coreclasses/coreclasses.h"

class TServerAccount;
class TTempAccount;

class TServerFrame {
 public:
  // host: constructor, destructor and the operations. The store never
  // calls FormCreate; the stats program's frame loads the registry in it.
  TServerFrame();
  ~TServerFrame();
  TServerFrame(const TServerFrame&) = delete;
  TServerFrame& operator=(const TServerFrame&) = delete;

  // The application directory, ending in "/".
  JString getDir();
  void toerrorlog(JString line);
  void FormCreate();

  TList* players;         // TServerPlayer*: exactly the players in the game
  TList* remotecontrols;  // TServerPlayer*: connected remote-control clients
};

class TServerPlayer {
 public:
  // Shared (player property code, target playerprops): constructor,
  // destructor, SetProperties, GetProperty and GetCodedID, which only
  // GetProperty calls. The destructor takes the player out of the
  // frame's lists, which is what "leaving the game" means to the store.
  explicit TServerPlayer(TSocket* socket = nullptr, int id = 0);
  ~TServerPlayer();
  TServerPlayer(const TServerPlayer&) = delete;
  TServerPlayer& operator=(const TServerPlayer&) = delete;

  void SetProperties(JString str);
  // The value bytes of property index (0 to 32) as they follow its index
  // byte in a property list; empty for any other index.
  JString GetProperty(int index);
  JString GetCodedID();

  // host
  void SendData(int id, JString data);
  void ApplyAccountChange(TTempAccount* account, TJStringList* oldweapons);

  TSocket* socket;
  TJStringList* myweapons;
  TJStringList* openedchests;
  TJStringList* actionflags;
  int udpport;
  JString lastip;
  JString apcounter;
  int carrynpc;
  int alignment;
  int onlinesecs;
  int deaths;
  int kills;
  int magicpoints;
  int pkcounter;
  int effectcolor;
  bool showeffect;
  int horsebushes;
  JString horsegif;
  JString levelname;
  int carrysprite;
  int status;
  int spritenum;
  double y;
  double x;
  int id;
  int* colors;
  JString curchat;
  JString headgif;
  JString shootgif;
  JString shieldgif;
  int shieldpower;
  JString swordgif;
  int swordpower;
  int bombpower;
  int glovepower;
  int bombscount;
  int darts;
  int rubins;
  double power;
  int maxpower;
  JString nickname;
  JString accountname;
  TServerAccount* account;
  int adminlevel;
};

// host: true when the named level or image file is available to the game.
bool LevelFileExists(const JString& name);

// host globals
extern TServerFrame* ServerFrame;
// The registry. The host may read it, append entries, remove them (Delete)
// or null their slots; the store notices those by itself, cheaply, at its
// next call. Anything else (changing an entry's name in place, putting
// another entry into a slot, inserting or reordering entries) must be
// followed by AccountsChanged() before the next store call, or look-ups
// may answer from the old names.
extern TList* accounts;        // TServerAccount*
extern TJStringList* weapons;  // weapon entries
extern int caccounts;
extern int ctempaccounts;
extern JString startlevel;
extern double startx;
extern double starty;

#endif
