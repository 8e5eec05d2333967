// The game server's own frame and player. The account store is compiled
// against this header (ACCOUNTSTORE_HOST_DIR names this folder), so its
// detached players have this layout too.
#ifndef GAMESERVER_HOST_H
#define GAMESERVER_HOST_H

#include <string>
#include <utility>
#include <vector>

#include "coreclasses/coreclasses.h"

class TServerAccount;
class TTempAccount;

class TServerFrame {
 public:
  explicit TServerFrame(std::string dir);
  ~TServerFrame();
  TServerFrame(const TServerFrame&) = delete;
  TServerFrame& operator=(const TServerFrame&) = delete;

  // What the store calls.
  JString getDir();
  void toerrorlog(JString line);

  TList* players;         // TServerPlayer*: exactly the players in the game
  TList* remotecontrols;  // TServerPlayer*: connected remote-control clients

  // The server's own.
  std::string appdir;  // ends with "/"
  std::vector<std::string> errorlog;
  long tick = 0;
};

class TServerPlayer {
 public:
  // The shared player code (accountstore::playerprops) defines these five;
  // it initialises the members below that have no initialiser here.
  explicit TServerPlayer(TSocket* socket = nullptr, int id = 0);
  ~TServerPlayer();
  TServerPlayer(const TServerPlayer&) = delete;
  TServerPlayer& operator=(const TServerPlayer&) = delete;
  void SetProperties(JString str);
  JString GetProperty(int index);
  JString GetCodedID();

  // The server defines these two.
  void SendData(int id, JString data);
  void ApplyAccountChange(TTempAccount* account, TJStringList* oldweapons);

  // The server's own state, first, so that a store built against another
  // header would misplace every field after it.
  std::vector<std::pair<int, std::string>> outbox;  // what SendData queued
  std::string chatlog;
  int changesapplied = 0;
  double idleseconds = 0;

  // Read and written by the store and the shared player code; in the order
  // of their property indexes rather than the default host.h's, which the
  // shared constructor allows.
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
  int carrynpc;
  JString apcounter;
  int magicpoints;
  int kills;
  int deaths;
  int onlinesecs;
  JString lastip;
  int udpport;
  int alignment;
  int pkcounter;
  TJStringList* actionflags;
  TJStringList* openedchests;
  TJStringList* myweapons;
  TSocket* socket;
};

bool LevelFileExists(const JString& name);

extern TServerFrame* ServerFrame;
extern TList* accounts;        // TServerAccount*
extern TJStringList* weapons;  // weapon entries
extern int caccounts;
extern int ctempaccounts;
extern JString startlevel;
extern double startx;
extern double starty;

#endif
