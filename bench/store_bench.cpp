// The store operations that a game server's start, save and web import
// cost, each beside its floor: the least work that any implementation of
// the same result has to do. Every case runs once per repetition on data
// made here, in a scratch directory (--dir=D, default ./bench-scratch).
//
// Cases are named <Operation>/<N>; run.sh runs each alone in a process,
// beside its floor, and reads its time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accountstore/accountfiles.h"
#include "accountstore/accountstore.h"
#include "accountstore/accounttext.h"
#include "accountstore/coding.h"
#include "coreclasses/atomicfile.h"
#include "examples/rng.h"
#include "plainhost/plainhost.h"

namespace {

std::string scratch = "bench-scratch/";

const char* const kSyllables[] = {"ka",  "ri",  "to",  "mo", "zel", "lin", "ga",  "non",
                                  "dra", "ven", "sha", "ru", "el",  "tor", "mi",  "ax",
                                  "bo",  "qui", "fen", "la", "dor", "is",  "wyn", "ko"};

JString J(const std::string& s) { return ToJString(s); }

// A unique account name in the style players pick, and a password.
std::string Name(Rng* rng, const char* prefix, int i) {
  std::string name = prefix;
  const int n = rng->Range(1, 3);
  for (int k = 0; k < n; k++) name += kSyllables[rng->Next() % 24];
  return name + std::to_string(i);
}

std::string Password(Rng* rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string p;
  const int n = rng->Range(6, 12);
  for (int k = 0; k < n; k++) p += kChars[rng->Next() % (sizeof(kChars) - 1)];
  return p;
}

void FillWeapons() {
  weapons->Clear();
  Rng rng(7);
  for (int w = 0; w < 40; w++) {
    std::string e;
    PutPackedString(&e, J("Weapon " + Name(&rng, "", w)));
    PutPacked1(&e, 0);
    PutPackedString(&e, J("weapon" + std::to_string(w)));
    e += "//" + Name(&rng, "", w) + " " + Name(&rng, "", w);
    AddWeapon(J(e));
  }
}

// n entries numbered 1..n, a few of them only-load, admins or blocked.
void FillRegistry(int n) {
  plainhost::ClearRegistry();
  FillWeapons();
  Rng rng(static_cast<uint64_t>(n));
  for (int i = 0; i < n; i++) {
    TServerAccount* e = new TServerAccount;
    e->name = J(Name(&rng, "", i));
    e->password = J(Password(&rng));
    e->onlyload = rng.Range(1, 100) == 1;
    e->adminlevel = rng.Range(1, 100) == 1 ? rng.Range(1, 7) : 0;
    e->blocked = rng.Range(1, 100) == 1;
    e->accountfilenumber = i + 1;
    accounts->Add(e);
  }
}

bool MakeDir(const std::string& dir) {
  for (const char* sub : {"", "accounts", "cgi-bin"}) {
    const std::string path = dir + sub;
    if (mkdir(path.c_str(), 0775) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// A scratch application directory of its own for each case and size.
bool UseDir(const std::string& name, benchmark::State& state) {
  const std::string dir = scratch + name + "/";
  if (!MakeDir(dir)) {
    state.SkipWithError(("cannot create " + dir).c_str());
    return false;
  }
  plainhost::SetDir(dir);
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

// Writes back what earlier repetitions left (freed blocks of replaced and
// removed files), so that no repetition pays for the one before it.
void Settle() { sync(); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- Start: LoadAccounts against reading and splitting the list ----------

// Writes the list of n entries with the store's own writer, unless an
// earlier run has: the load is timed in processes of its own, whose heap
// must not hold the freed registry of the write.
bool PrepareList(int n, benchmark::State& state) {
  if (!UseDir("load-" + std::to_string(n), state)) return false;
  struct stat st;
  if (stat((plainhost::Dir() + "accountslist.txt").c_str(), &st) == 0 && st.st_size > 0) {
    return true;
  }
  FillRegistry(n);
  const bool saved = SaveAccounts();
  plainhost::ClearRegistry();
  if (!saved) {
    state.SkipWithError("cannot write the account list");
    return false;
  }
  return true;
}

void BM_LoadAccounts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!PrepareList(n, state)) return;
  for (auto _ : state) {
    plainhost::ClearRegistry();
    const auto start = std::chrono::steady_clock::now();
    LoadAccounts();
    state.SetIterationTime(Seconds(start));
    if (accounts->count != n) state.SkipWithError("the list did not load whole");
  }
  plainhost::ClearRegistry();
}

// The file read whole with the system calls the stream uses, each line
// then its own string.
void BM_LoadFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!PrepareList(n, state)) return;
  const std::string path = plainhost::Dir() + "accountslist.txt";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 0));
    long got = 0;
    if (size > 0 && lseek(fd, 0, SEEK_SET) == 0) {
      ssize_t r;
      while (got < size && (r = read(fd, buf.data() + got, size - got)) > 0) got += r;
    }
    if (fd >= 0) close(fd);
    const char* p = buf.data();
    const char* end = p + got;
    while (p < end) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', end - p));
      if (!lf) lf = end;
      lines.emplace_back(p, lf - p);
      p = lf + 1;
    }
    benchmark::DoNotOptimize(lines.data());
    state.SetIterationTime(Seconds(start));
    if (static_cast<int>(lines.size()) != n) state.SkipWithError("line count differs");
  }
}

// ---- Save: SaveAccounts against one atomic save of the same bytes --------

void BM_SaveAccounts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!UseDir("save-" + std::to_string(n), state)) return;
  FillRegistry(n);
  for (auto _ : state) {
    Settle();
    const auto start = std::chrono::steady_clock::now();
    const bool saved = SaveAccounts();
    state.SetIterationTime(Seconds(start));
    if (!saved) state.SkipWithError("SaveAccounts failed");
  }
  plainhost::ClearRegistry();
}

void BM_SaveFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!UseDir("save-" + std::to_string(n), state)) return;
  FillRegistry(n);
  const bool saved = SaveAccounts();
  plainhost::ClearRegistry();
  // Both files that SaveAccounts writes, as one.
  const std::string bytes = ReadWhole(plainhost::Dir() + "weapons.txt") +
                            ReadWhole(plainhost::Dir() + "accountslist.txt");
  const std::string path = plainhost::Dir() + "floor.txt";
  if (!saved || bytes.empty()) {
    state.SkipWithError("cannot make the bytes to save");
    return;
  }
  for (auto _ : state) {
    Settle();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = WriteFileAtomically(path.c_str(), bytes.data(), static_cast<long>(bytes.size()),
                                        PASSWORD_FILE_MODE);
    state.SetIterationTime(Seconds(start));
    if (!ok) state.SkipWithError("atomic write failed");
  }
}

// ---- Web import: ReadNewAccounts against its account-file writes ---------

struct NewAccountsCase {
  int registry;
  int lines;
  std::vector<std::string> names, passwords;
  std::string requests;  // the text of cgi-bin/newaccounts.txt
};

NewAccountsCase MakeNewAccounts(int registry, int lines) {
  NewAccountsCase c{registry, lines, {}, {}, {}};
  Rng rng(static_cast<uint64_t>(lines) * 31);
  for (int i = 0; i < lines; i++) {
    c.names.push_back(Name(&rng, "new", i));
    c.passwords.push_back(Password(&rng));
    c.requests += c.names.back() + ":" + c.passwords.back() + "\n";
  }
  return c;
}

// Removes what the previous repetition wrote and puts the registry back.
void ResetNewAccounts(const NewAccountsCase& c) {
  for (int i = 1; i <= c.lines; i++) unlink(AccountFilePath(c.registry + i).text());
  while (accounts->count > c.registry) {
    delete static_cast<TServerAccount*>((*accounts)[accounts->count - 1]);
    accounts->Delete(accounts->count - 1);
  }
}

void BM_ReadNewAccounts(benchmark::State& state) {
  const int registry = static_cast<int>(state.range(0));
  const int lines = static_cast<int>(state.range(1));
  if (!UseDir("new-" + std::to_string(registry), state)) return;
  const NewAccountsCase c = MakeNewAccounts(registry, lines);
  FillRegistry(registry);
  const std::string requests = plainhost::Dir() + "cgi-bin/newaccounts.txt";
  for (auto _ : state) {
    ResetNewAccounts(c);
    FILE* f = fopen(requests.c_str(), "wb");
    if (!f || fwrite(c.requests.data(), 1, c.requests.size(), f) != c.requests.size()) {
      state.SkipWithError("cannot write the request file");
    }
    if (f) fclose(f);
    Settle();
    // A call applies a budget of lines; the figure is the sum of the calls
    // a whole file takes, with the longest call beside it.
    double total = 0, longest = 0;
    int calls = 0;
    while (accounts->count < registry + lines && calls < 4 * lines) {
      const auto start = std::chrono::steady_clock::now();
      ReadNewAccounts();
      const double took = Seconds(start);
      total += took;
      longest = std::max(longest, took);
      calls++;
    }
    state.SetIterationTime(total);
    state.counters["calls"] = calls;
    state.counters["longest_call_ms"] = longest * 1000;
    if (accounts->count != registry + lines) state.SkipWithError("not every line was applied");
  }
  ResetNewAccounts(c);
  plainhost::ClearRegistry();
}

// The account files that the import writes, each in its own atomic save.
void BM_ReadNewFloor(benchmark::State& state) {
  const int registry = static_cast<int>(state.range(0));
  const int lines = static_cast<int>(state.range(1));
  if (!UseDir("new-" + std::to_string(registry), state)) return;
  const NewAccountsCase c = MakeNewAccounts(registry, lines);
  std::vector<std::string> paths, texts;
  for (int i = 0; i < lines; i++) {
    TTempAccount record;
    record.name = J(c.names[i]);
    record.password = J(c.passwords[i]);
    record.onlyload = false;
    record.adminlevel = 0;
    std::string text;
    AppendAccountText(record, &text);
    texts.push_back(text);
    paths.push_back(AccountFilePath(registry + 1 + i).text());
  }
  for (auto _ : state) {
    ResetNewAccounts(c);
    Settle();
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < lines; i++) {
      ok = WriteFileAtomically(paths[i].c_str(), texts[i].data(),
                               static_cast<long>(texts[i].size()), PASSWORD_FILE_MODE) &&
           ok;
    }
    state.SetIterationTime(Seconds(start));
    if (!ok) state.SkipWithError("atomic write failed");
  }
  ResetNewAccounts(c);
}

void Register() {
  const auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (const int n : {500000, 1000000}) {
    once(benchmark::RegisterBenchmark("LoadAccounts", BM_LoadAccounts)->Arg(n));
    once(benchmark::RegisterBenchmark("LoadFloor", BM_LoadFloor)->Arg(n));
    once(benchmark::RegisterBenchmark("SaveAccounts", BM_SaveAccounts)->Arg(n));
    once(benchmark::RegisterBenchmark("SaveFloor", BM_SaveFloor)->Arg(n));
  }
  for (const int n : {50000, 100000}) {
    once(benchmark::RegisterBenchmark("ReadNewAccounts", BM_ReadNewAccounts)->Args({n, n / 10}));
    once(benchmark::RegisterBenchmark("ReadNewFloor", BM_ReadNewFloor)->Args({n, n / 10}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      scratch = argv[i] + 6;
    } else {
      fprintf(stderr, "store_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (scratch.empty()) return 2;
  if (scratch.back() != '/') scratch += '/';
  if (mkdir(scratch.c_str(), 0775) != 0 && errno != EEXIST) {
    perror(scratch.c_str());
    return 1;
  }
  plainhost::Start();
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
