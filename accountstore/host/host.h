// What the account store needs from the program that links it, as this
// repository's own programs declare it. A game server with classes of its
// own puts its header of this name in a folder of its own and builds the
// store with ACCOUNTSTORE_HOST_DIR naming that folder: the store creates
// players itself, so it must be compiled against the server's layout.
// docs/integrating.md, "The host header", says who calls or reads each of these,
// when, and from which thread.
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

  int adminlevel;
  TServerAccount* account;
  JString accountname;
  JString nickname;
  int maxpower;
  double power;
  int rubins;
  int darts;
  int bombscount;
  int glovepower;
  int bombpower;
  int swordpower;
  JString swordgif;
  int shieldpower;
  JString shieldgif;
  JString shootgif;
  JString headgif;
  JString curchat;
  int* colors;
  int id;
  double x;
  double y;
  int spritenum;
  int status;
  int carrysprite;
  JString levelname;
  JString horsegif;
  int horsebushes;
  bool showeffect;
  int effectcolor;
  int pkcounter;
  int magicpoints;
  int kills;
  int deaths;
  int onlinesecs;
  int alignment;
  // Kept so that a decode and re-encode (warp, reset) loses nothing.
  int carrynpc;
  JString apcounter;  // the two raw value bytes of index 25
  JString lastip;     // the five raw value bytes of index 30
  int udpport;
  TJStringList* actionflags;
  TJStringList* openedchests;
  TJStringList* myweapons;
  TSocket* socket;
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
