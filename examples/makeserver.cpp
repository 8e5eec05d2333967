// Writes a game server's application directory with the account store's
// own writers, so every file is valid by construction.
//
//   makeserver --dir D                        the bundled example server
//   makeserver --accounts N --seed S --dir D [--jobs J] [--long-lists]
//                                             N synthetic accounts; with
//                                             --long-lists, files of about
//                                             4 KB (longer weapon, flag
//                                             and chest lists)
//
// Both are deterministic: the same arguments give the same bytes (the
// number of jobs only changes how fast).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "accountstore/version.h"
#include "examples/rng.h"
#include "plainhost/plainhost.h"

namespace {

const char* const kSyllables[] = {"ka",  "ri",  "to",  "mo", "zel", "lin", "ga",  "non",
                                  "dra", "ven", "sha", "ru", "el",  "tor", "mi",  "ax",
                                  "bo",  "qui", "fen", "la", "dor", "is",  "wyn", "ko"};
const char* const kGuilds[] = {"Knights", "Moon", "Outlaws", "Healers", "Sea Dogs"};
const char* const kLevels[] = {"onlinestartlocal.quorl", "castle1.quorl", "cave2.quorl",
                               "forest3.quorl",          "desert.quorl",  "island4.quorl"};
const char* const kFlagWords[] = {"gotsword", "gotbow",     "metking",  "savedvillage", "foundkey",
                                  "quest",    "openedgate", "beatboss", "talkedtowitch"};

std::string Word(Rng* rng, int syllables) {
  std::string w;
  for (int i = 0; i < syllables; i++) w += rng->Pick(kSyllables);
  return w;
}

std::string Password(Rng* rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string p;
  const int n = rng->Range(6, 12);
  for (int i = 0; i < n; i++) p += kChars[rng->Next() % (sizeof(kChars) - 1)];
  return p;
}

// A weapon entry: name, type 0 (a GIF image), image name, definition.
JString WeaponEntry(const std::string& name, const std::string& image, const std::string& body) {
  std::string e;
  PutPackedString(&e, ToJString(name));
  PutPacked1(&e, 0);
  PutPackedString(&e, ToJString(image));
  e += body;
  return ToJString(e);
}

// What a player carries in its account: the name only.
JString ShortWeapon(const JString& entry) {
  std::string e;
  PutPackedString(&e, GetWeaponName(entry));
  return ToJString(e);
}

// Statistics of one player; the rest of the player keeps its defaults or
// gets plausible looks.
struct Stats {
  std::string nickname;
  int maxpower = 3;
  double power = 3.0;
  int rubins = 0;
  int darts = 5;
  int bombs = 10;
  int glovepower = 1;
  int bombpower = 1;
  int swordpower = 1;
  int shieldpower = 1;
  int kills = 0;
  int deaths = 0;
  int onlinesecs = 0;
  int alignment = 50;
};

Stats RandomStats(Rng* rng) {
  Stats s;
  s.maxpower = rng->Range(3, 20);
  s.power = rng->Range(1, s.maxpower * 2) / 2.0;
  s.rubins = rng->Chance(10) ? rng->Range(0, 2000000) : rng->Range(0, 20000);
  s.darts = rng->Range(0, 99);
  s.bombs = rng->Range(0, 99);
  s.glovepower = rng->Range(1, 3);
  s.bombpower = rng->Range(1, 3);
  s.swordpower = rng->Range(1, 4);
  s.shieldpower = rng->Range(1, 3);
  s.kills = rng->Chance(20) ? rng->Range(0, 5000) : rng->Range(0, 300);
  s.deaths = rng->Range(0, 400);
  s.onlinesecs = rng->Chance(10) ? rng->Range(0, 2000000) : rng->Range(0, 400000);
  s.alignment = rng->Range(0, 100);
  return s;
}

// The property list of a player with these statistics, encoded by the
// store itself (TTempAccount::Update and the player's GetProperty).
JString PropertyList(const Stats& s, Rng* rng) {
  TServerPlayer player;
  player.nickname = ToJString(s.nickname);
  player.maxpower = s.maxpower;
  player.power = s.power;
  player.rubins = s.rubins;
  player.darts = s.darts;
  player.bombscount = s.bombs;
  player.glovepower = s.glovepower;
  player.bombpower = s.bombpower;
  player.swordpower = s.swordpower;
  player.swordgif = ToJString("sword" + std::to_string(s.swordpower) + ".gif");
  player.shieldpower = s.shieldpower;
  player.shieldgif = ToJString("shield" + std::to_string(s.shieldpower) + ".gif");
  player.headgif = ToJString("head" + std::to_string(rng->Range(0, 40)) + ".gif");
  for (int i = 0; i < 5; i++) player.colors[i] = rng->Range(0, 19);
  player.x = rng->Range(2, 124) / 2.0;
  player.y = rng->Range(2, 124) / 2.0;
  player.levelname = rng->Pick(kLevels);
  player.magicpoints = rng->Range(0, 100);
  player.kills = s.kills;
  player.deaths = s.deaths;
  player.onlinesecs = s.onlinesecs;
  player.alignment = s.alignment;
  TTempAccount record;
  record.onlyload = false;
  record.adminlevel = 0;
  record.player = &player;
  record.Update();
  record.player = nullptr;
  return record.proplist;
}

TTempAccount* NewRecord(const std::string& name, const std::string& password,
                        const JString& proplist) {
  TTempAccount* record = new TTempAccount;
  record->name = ToJString(name);
  record->password = ToJString(password);
  record->proplist = proplist;
  record->onlyload = false;
  record->adminlevel = 0;
  return record;
}

void AddFlagsAndChests(TTempAccount* record, Rng* rng, int maxflags, int maxchests) {
  const int flags = rng->Range(0, maxflags);
  for (int i = 0; i < flags; i++) {
    record->actionflags->Add(ToJString(rng->Pick(kFlagWords) + std::to_string(i)));
  }
  const int chests = rng->Range(0, maxchests);
  for (int i = 0; i < chests; i++) {
    // One draw to a statement: the order in which a call's arguments are
    // made is the compiler's, and the bytes must not depend on it.
    const std::string level = rng->Pick(kLevels);
    const int y = rng->Range(0, 63);
    const int x = rng->Range(0, 63);
    record->openedchests->Add(ToJString(std::to_string(x) + ":" + std::to_string(y) + ":" + level));
  }
}

void AddWeapons(TTempAccount* record, Rng* rng, int maxweapons) {
  const int n = weapons->count == 0 ? 0 : rng->Range(0, maxweapons);
  std::vector<bool> taken(static_cast<size_t>(weapons->count), false);
  for (int i = 0; i < n && i < weapons->count; i++) {
    int w = rng->Range(0, weapons->count - 1);
    while (taken[static_cast<size_t>(w)]) w = (w + 1) % weapons->count;
    taken[static_cast<size_t>(w)] = true;
    record->weapons->Add(ShortWeapon((*weapons)[w]));
  }
}

bool MakeDirs(const std::string& dir) {
  for (const char* sub : {"", "accounts", "cgi-bin", "guilds"}) {
    const std::string path = dir + sub;
    if (mkdir(path.c_str(), 0775) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Refuses to mix with an existing server: new accounts would step around
// its files and the result would depend on what was there.
bool IsEmptyOrMissing(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT;
  bool empty = true;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(d);
  return empty;
}

// ---- The bundled example -------------------------------------------------

struct ShowcaseAccount {
  const char* name;
  const char* nickname;  // "" shows the account name
};

// Sixty accounts: enough that the cut at fifty shows on every statistic.
const ShowcaseAccount kShowcase[] = {
    {"aldric", "Aldric (Knights)"},
    {"brenna", "Brenna the Bold"},
    {"ghost", ""},
    {"archive", "Archived Hero"},
    {"dalia", "Dalia of the Dunes"},
    {"edrik", ""},
    {"fenna", "Fenna"},
    {"garrow", "Garrow (Sea Dogs)"},
    {"hollis", ""},
    {"isolde", "Old Isolde"},
    {"jarek", "Jarek"},
    {"kestra", ""},
    {"lunet", "Lunet"},
    {"morrow", "Morrow Rider"},
    {"nim", "Nim"},
    {"orla", ""},
    {"pell", "Pell"},
    {"quill", "Quill Kid"},
    {"rook", "Rook (Moon)"},
    {"sable", ""},
    {"super", "The Admin"},
    {"Super", "Super Fan"},
    {"tamsin", "Tamsin"},
    {"ulric", "Ulric"},
    {"salt", "Salt & Pepper"},
    {"vex", "Vex!"},
    {"wren", ""},
    {"xander", "Xander"},
    {"yara", "Yara"},
    {"zeph", "Zeph (Outlaws)"},
    {"ash", ""},
    {"bram", "Bram"},
    {"cinder", "Cinder"},
    {"dusk", ""},
    {"elowen", "Elowen the Elder"},
    {"flint", "Flint"},
    {"gale", ""},
    {"harrow", "Harrow"},
    {"ivo", "Ivo"},
    {"juno", ""},
    {"kai", "Kai (Healers)"},
    {"lark", "Lark"},
    {"mira", "Captain Mira"},
    {"nox", ""},
    {"odo", "Odo"},
    {"piper", "Piper"},
    {"quinn", ""},
    {"rhea", "Rhea"},
    {"sorrel", "Lady Sorrel"},
    {"thane", ""},
    {"umber", "Umber"},
    {"vale", "Vale"},
    {"wick", ""},
    {"yorick", "Yorick"},
    {"zinnia", "Zinnia"},
    {"alder", ""},
    {"brisk", "Brisk"},
    {"cobble", "Cobble the Witch"},
    {"dray", ""},
    {"newbie", "Newbie"},
};

// Fresh players with no kills yet. With 49 players above them, "ghost"
// (the entry whose account file is gone, ranked with the defaults) comes
// first in registry order and takes place 50; the others are cut.
const char* const kNoKills[] = {"ghost", "sable", "wren", "ash",   "gale",
                                "quinn", "wick",  "dray", "newbie"};

bool Contains(const char* const* list, size_t n, const std::string& name) {
  for (size_t i = 0; i < n; i++) {
    if (name == list[i]) return true;
  }
  return false;
}

// The modes an operator gives a server, whatever the umask: the files
// that hold passwords readable by the server's group at most, cgi-bin the
// web side's through the group, setgid so that its files keep the group.
bool SetOperatorModes(const std::string& dir) {
  if (chmod((dir + "accountslist.txt").c_str(), 0640) != 0 ||
      chmod((dir + "cgi-bin").c_str(), 02770) != 0) {
    return false;
  }
  for (int i = 0; i < accounts->count; i++) {
    const auto* entry = static_cast<TServerAccount*>((*accounts)[i]);
    const JString path = AccountFilePath(entry->accountfilenumber);
    if (chmod(path.text(), 0640) != 0 && errno != ENOENT) return false;
  }
  return true;
}

int Showcase(const std::string& dir) {
  Rng rng(20240601);
  AddWeapon(WeaponEntry("Fire Bow", "firebow", "//shoots fire arrows"));
  AddWeapon(WeaponEntry("Ice Rod", "icerod", "//freezes what it hits"));
  AddWeapon(WeaponEntry("Hookshot", "hookshot", "//pulls its holder across gaps"));
  AddWeapon(WeaponEntry("Boomerang", "boomerang", "//comes back"));

  const size_t n = sizeof(kShowcase) / sizeof(kShowcase[0]);
  const size_t nokills = sizeof(kNoKills) / sizeof(kNoKills[0]);
  std::string missing;
  for (size_t i = 0; i < n; i++) {
    const ShowcaseAccount& a = kShowcase[i];
    Stats s = RandomStats(&rng);
    s.nickname = a.nickname;
    const std::string name = a.name;
    s.kills = Contains(kNoKills, nokills, name) ? 0 : s.kills + 1;
    // Equal values keep registry order; these two tie on kills.
    if (name == "edrik" || name == "kestra") s.kills = 777;
    // Hidden however good they are.
    if (name == "super") s.kills = 99999;
    if (name == "archive") s.kills = 88888;
    if (name == "Super") s.kills = 4321;
    // Highap and Lowap tie on alignment and break ties by kills.
    if (name == "brenna" || name == "isolde" || name == "dalia") s.alignment = 100;
    if (name == "vex" || name == "harrow" || name == "dusk") s.alignment = 0;
    // Whole and half power show the padding.
    if (name == "aldric" || name == "zeph") {
      s.maxpower = 20;
      s.power = name == "aldric" ? 20.0 : 19.5;
    }

    const JString props = PropertyList(s, &rng);
    TTempAccount* record = NewRecord(name, Password(&rng), props);
    record->onlyload = name == "archive";
    record->adminlevel = name == "super" ? 3 : 0;
    AddFlagsAndChests(record, &rng, 12, 8);
    AddWeapons(record, &rng, 3);
    TServerAccount* entry = AddTempAccount(record);
    delete record;
    if (!entry) {
      fprintf(stderr, "makeserver: could not add %s\n", a.name);
      return 1;
    }
    if (name == "ghost") missing = std::string(AccountFilePath(entry->accountfilenumber).text());
  }
  if (!SaveAccounts() || !SaveAccountNames() || unlink(missing.c_str()) != 0 ||
      !SetOperatorModes(dir)) {
    fprintf(stderr, "makeserver: could not finish %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

// ---- Synthetic servers ---------------------------------------------------

const int kSyntheticWeapons = 40;

// Everything about account i comes from (seed, i) alone, so any process
// can build any account.
// What the account list holds of account i, from its own random stream so
// that the list is made without building the records again.
TTempAccount* SyntheticIdentity(uint64_t seed, int i) {
  Rng rng((seed * 0x100000001b3ULL + static_cast<uint64_t>(i)) * 2);
  const std::string name = Word(&rng, rng.Range(1, 3)) + std::to_string(i);
  TTempAccount* record = NewRecord(name, Password(&rng), JString());
  record->onlyload = rng.Chance(1);
  record->adminlevel = rng.Chance(1) ? rng.Range(1, 7) : 0;
  record->blocked = rng.Chance(1);
  return record;
}

// listscale: how many times longer than usual its lists may be.
TTempAccount* SyntheticRecord(uint64_t seed, int i, int listscale) {
  TTempAccount* record = SyntheticIdentity(seed, i);
  Rng rng((seed * 0x100000001b3ULL + static_cast<uint64_t>(i)) * 2 + 1);
  Stats s = RandomStats(&rng);
  if (rng.Chance(70)) {
    s.nickname = Word(&rng, rng.Range(1, 3));
    s.nickname[0] = static_cast<char>(s.nickname[0] - 'a' + 'A');
    if (rng.Chance(30)) s.nickname += std::string(" (") + rng.Pick(kGuilds) + ")";
  }
  record->proplist = PropertyList(s, &rng);
  AddFlagsAndChests(record, &rng, 50 * listscale, 30 * listscale);
  AddWeapons(record, &rng, 20 * listscale);
  return record;
}

// Writes the account files of every account i with i % jobs == job. The
// bytes come from the store's own account-text writer; they are not
// synced to disk one by one (SaveAccount would), since a generated server
// is scratch data and a sync per file would dominate the run.
bool WriteAccountFiles(uint64_t seed, int count, int jobs, int job, int listscale) {
  std::string text;
  for (int i = job; i < count; i += jobs) {
    TTempAccount* record = SyntheticRecord(seed, i, listscale);
    text.clear();
    const bool fits = AppendAccountText(*record, &text);
    delete record;
    if (!fits) return false;
    const JString path = AccountFilePath(i + 1);
    const int fd = open(path.text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PASSWORD_FILE_MODE);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !written) return false;
  }
  return true;
}

int Synthetic(int count, uint64_t seed, int jobs, int listscale) {
  for (int w = 0; w < kSyntheticWeapons; w++) {
    Rng rng(seed ^ (0xabcdef12345ULL + static_cast<uint64_t>(w)));
    const std::string name = "Weapon " + Word(&rng, 2) + std::to_string(w);
    const std::string last = Word(&rng, 6);
    const std::string first = Word(&rng, 8);
    AddWeapon(WeaponEntry(name, "weapon" + std::to_string(w), "//" + first + " " + last));
  }
  // The account files are independent of each other, so separate
  // processes can write them side by side.
  std::vector<pid_t> children;
  for (int job = 0; job < jobs; job++) {
    const pid_t pid = fork();
    if (pid < 0) {
      perror("makeserver: fork");
      return 1;
    }
    if (pid == 0) _exit(WriteAccountFiles(seed, count, jobs, job, listscale) ? 0 : 1);
    children.push_back(pid);
  }
  bool ok = true;
  for (const pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  if (!ok) {
    fprintf(stderr, "makeserver: could not write the account files\n");
    return 1;
  }
  for (int i = 0; i < count; i++) {
    TTempAccount* record = SyntheticIdentity(seed, i);
    TServerAccount* entry = new TServerAccount;
    entry->name = record->name;
    entry->password = record->password;
    entry->onlyload = record->onlyload;
    entry->adminlevel = record->adminlevel;
    entry->blocked = record->blocked;
    entry->accountfilenumber = i + 1;
    accounts->Add(entry);
    delete record;
  }
  if (!SaveAccounts() || !SaveAccountNames()) {
    fprintf(stderr, "makeserver: could not write the account list\n");
    return 1;
  }
  return 0;
}

void PrintUsage(FILE* out) {
  fprintf(out,
          "usage: makeserver --dir D                (the bundled example)\n"
          "       makeserver --accounts N --seed S --dir D [--jobs J] [--long-lists]\n"
          "       makeserver --help | --version\n"
          "Writes a server directory D, which must be empty or missing, with the\n"
          "store's own writers: the example, or N synthetic accounts (at most\n"
          "2000000) from seed S, their files written by J processes; with\n"
          "--long-lists, files of about 4 KB.\n");
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long count = -1;
  unsigned long long seed = 1;
  // Creating files in one directory serialises in the kernel beyond a few
  // writers; more jobs only add contention.
  long jobs = std::min(sysconf(_SC_NPROCESSORS_ONLN), 4L);
  int listscale = 1;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--long-lists") {
      listscale = 5;
      continue;
    }
    if (arg == "--help") {
      PrintUsage(stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    if (arg == "--version") {
      printf("makeserver %s\n", ACCOUNTSTORE_VERSION);
      return fflush(stdout) == 0 ? 0 : 1;
    }
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    char* end = nullptr;
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--accounts") {
      count = strtol(value, &end, 10);
      if (*end || count < 0 || count > 2000000) return Usage();
    } else if (arg == "--seed") {
      seed = strtoull(value, &end, 10);
      if (*end) return Usage();
    } else if (arg == "--jobs") {
      jobs = strtol(value, &end, 10);
      if (*end || jobs < 1) return Usage();
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();
  if (dir.back() != '/') dir += '/';
  if (!IsEmptyOrMissing(dir)) {
    fprintf(stderr, "makeserver: %s is not empty\n", dir.c_str());
    return 1;
  }
  if (!MakeDirs(dir)) {
    perror(("makeserver: " + dir).c_str());
    return 1;
  }
  plainhost::SetDir(dir);
  plainhost::Start();
  const int rc = count < 0 ? Showcase(dir)
                           : Synthetic(static_cast<int>(count), seed,
                                       static_cast<int>(jobs > 64 ? 64 : jobs), listscale);
  plainhost::ClearRegistry();
  return rc;
}
