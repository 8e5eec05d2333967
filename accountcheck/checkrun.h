// What the checks share: the directory, the entries the list check read,
// the findings, and the findings that may be a passing state of a live
// server, held back until they have been looked at again.
#ifndef ACCOUNTCHECK_CHECKRUN_H
#define ACCOUNTCHECK_CHECKRUN_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accountcheck/findings.h"
#include "accountcheck/serverdir.h"
#include "accountstore/internal/readside.h"

// One loaded list line; its password is kept only as a hash.
struct ListEntry {
  std::string name;
  int number;
  long line;       // or the journal record that holds it
  bool journal;    // it comes from accountslist.txt.journal
  bool firstname;  // no earlier entry has this name ignoring case
  bool listed;     // cgi-bin/names.txt has its name
  // A hash of the line a list save writes for it (LineHash): the
  // journal's drops and changes name the entry they apply to so.
  uint64_t saved;
  // LineHash of its password, to compare with its account file's.
  uint64_t password;
};

// Of the bytes a list save writes for an entry (PutListLine).
uint64_t LineHash(std::string_view saved);

// A finding about a file that a running server creates and removes by
// itself; reported only if the file is still there, unchanged, later.
struct Transient {
  Kind kind;
  std::string example;
  Item item;
  int dirfd;
  std::string name;
  struct stat seen;
};

// The wall clock, as the file system stamps a change.
timespec Now();

// A folder where the store's atomic writers leave temporary files. Anyone
// who can write there can leave any number of them, so while a server runs
// they are only counted, and the folder is looked through again after the
// wait; a file counts then if its status has not changed since the run
// began (a rename or link changes it too), which needs no memory per file.
struct TempFolder {
  int dirfd;
  const char* prefix;  // how its files are shown: "", "accounts/", "cgi-bin/"
  const char* own;     // the server's are those whose names start with it
};

// The temp-file finding of name below folder, which st describes.
std::string TempExample(const TempFolder& folder, const char* name, const struct stat& st);
Item TempItem(const TempFolder& folder, const char* name);

// The heads of the list's account files, read while the list is checked
// (accountfilecheck.h).
class HeadsAhead;
struct EndHeadsAhead {
  void operator()(HeadsAhead* heads) const;
};

struct CheckRun {
  ServerDir* dir = nullptr;
  int jobs = 1;
  Findings findings;

  // From the list check.
  bool listfound = false;
  uid_t listowner = 0;
  // The list was read whole (or is not there), and what a journal that
  // extends it names.
  bool listread = false;
  accountstore::internal::ListId listid;
  std::vector<ListEntry> entries;
  // LowerCase of each name -> the index in entries of the first entry
  // that has it.
  std::unordered_map<std::string, size_t> lowernames;
  // Each file number -> the index in entries of the first entry that has
  // it.
  std::unordered_map<int, size_t> numberowner;
  // Numbers of more than one entry: all but one of them read a file that
  // is not theirs, which that finding already tells.
  std::unordered_set<int> sharednumbers;
  // Started by the list check once it knows the list's file numbers.
  std::unique_ptr<HeadsAhead, EndHeadsAhead> headsahead;

  std::vector<Transient> transients;
  // Folders to look through again while a server runs, and the temporary
  // files seen there at first.
  std::vector<TempFolder> tempfolders;
  long tempsseen = 0;
  timespec begun = Now();
  // Account files of more than one link, from the folder's look: a
  // request name linked to one is a password file the web site reaches.
  struct Linked {
    dev_t dev;
    ino_t ino;
    std::string rel;
  };
  std::vector<Linked> linkedaccounts;
  long passed = 0;  // transients that went or changed when looked at again
  long accountfiles = 0;

  // A finding about dirfd/name, which st describes.
  void AddTransient(Kind kind, std::string example, Item item, int dirfd, const char* name,
                    const struct stat& st);
  // One whose example is "FILE: reason".
  void AddTransient(Kind kind, Item item, int dirfd, const char* name, const struct stat& st);
};

// What the server's LowerCase makes of a name.
std::string LowerName(std::string_view name);

// "line N" or "journal record N".
std::string WhereOf(const ListEntry& e);
std::string WhereOf(long line, bool journal);

#endif
