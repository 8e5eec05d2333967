// The journal beside the account list, LIST_JOURNAL_FILE: new entries
// made durable without rewriting the whole list. It is a sequence of
// records, each a 4-byte length and a 4-byte masked CRC-32 of its payload
// (both little-endian), then the payload: a kind byte and its bytes. The
// first record, 'L', names the list the journal extends: that list's size
// and the CRC-32 of its last 64 KB (8 + 4 bytes). Each later record holds
// list lines as accountslist.txt holds them: 'A' one entry appended, 'D'
// the line of an entry that went, as last saved, and 'C' an entry's line
// as last saved followed by its line now (each line ends itself).
//
// It is read as a stream, in bounded memory. Bytes where no record holds
// (a length or checksum that does not) are a torn tail when no whole record
// follows them: a crash cut an append short, and the next append cuts the
// file back. With whole records after them they are damage: reading goes
// on at the next offset where a record holds. An entry record holds no
// zero byte after its frame, and every length the reader takes has two, so
// the bytes of a name or password never pass for a record.
//
// A journal that names another list than the one on disk was left by a
// crash between a list save and the journal's removal, or was restored
// beside another version of the list: its entries are matched with the
// list's by content (FoldOf), and its drops and changes are never applied
// (FoldOfChange): an old backup's records must not unblock an account or
// bring back an old password.
#ifndef ACCOUNTSTORE_LISTJOURNAL_H
#define ACCOUNTSTORE_LISTJOURNAL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accountstore/accounttext.h"
#include "accountstore/internal/serverfiles.h"
#include "coreclasses/atomicfile.h"
#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

using coreclasses::internal::IoOp;
using coreclasses::internal::IoResult;

// The kinds of the records after the head.
const char JOURNAL_ADDED = 'A';
const char JOURNAL_DROPPED = 'D';
const char JOURNAL_CHANGED = 'C';

// The longest record the store writes: the frame, the kind byte and the
// longest list line.
const off_t JOURNAL_ENTRY_RECORD_MAX = 8 + 1 + 2 * (1 + PACKED_STRING_MAX) + 1 + 3;
// Entry records come at most one per file number, with one torn record
// after them; the writer's drops and changes go into a rewritten list long
// before they add up to as much (LIST_COMPACT_FLOOR). One larger is no
// journal the store wrote, and is never read.
const off_t LIST_JOURNAL_LIMIT = 8 + 1 + 12 + (ACCOUNT_NUMBER_MAX + 2) * JOURNAL_ENTRY_RECORD_MAX;

// What the journal knows of the list it extends.
struct ListId {
  uint64_t size = 0;
  uint32_t tailcrc = 0;

  // Of the list's bytes as they were read or written.
  static ListId Of(std::string_view bytes);
  bool operator==(const ListId& other) const {
    return size == other.size && tailcrc == other.tailcrc;
  }
};

// The bytes of the list as they go out in pieces, for the ListId of what
// was written.
class ListTail {
 public:
  void Add(std::string_view piece);
  ListId id() const;

 private:
  uint64_t size_ = 0;
  std::string tail_;
};

// What a read of the journal found besides its entry records. Records
// are numbered from 1, after the head (from the start when there is none).
struct JournalScan {
  enum class Head {
    kThisList,   // the first record names the list on disk
    kOtherList,  // it names another
    kMissing,    // no record that names a list at offset 0
  };
  Head head = Head::kMissing;
  off_t size = 0;    // as opened
  long records = 0;  // records of the kinds above, given to the caller
  // Whole records of no such kind: a second head, a kind this program
  // does not know.
  long others = 0;
  off_t firstother = -1;
  // Stretches of bytes that hold no record, with whole records after them.
  long stretches = 0;
  off_t firststretch = -1;
  off_t firststretchbytes = 0;
  long afterfirststretch = 0;  // whole records after the first stretch
  // Where the last whole record ends: the rest is a torn tail.
  off_t whole_end = 0;
  // Where the scan for the next whole record gave up (bounded by
  // JOURNAL_RESYNC_CRC_BYTES); -1 when it never did. Nothing after it was
  // read.
  off_t unscanned = -1;

  // Bytes that were not written so: the journal's bytes are to be kept.
  bool damaged() const {
    return (head == Head::kMissing && size > 0) || others > 0 || stretches > 0 || unscanned >= 0;
  }

  // The counts above, as the reader meets what they count.
  void Entry() {
    records++;
    if (stretches > 0) afterfirststretch++;
  }
  void Other(off_t at) {
    if (others++ == 0) firstother = at;
    if (stretches > 0) afterfirststretch++;
  }
  void Stretch(off_t at, off_t bytes) {
    if (stretches++ > 0) return;
    firststretch = at;
    firststretchbytes = bytes;
  }
};

// Told by the reader of what it meets as it meets it: the records after
// the head and the damage between them.
class JournalReporter {
 public:
  virtual ~JournalReporter() = default;
  // A record of one of the kinds above: its kind, its bytes (for 'A' and
  // 'D' a list line, for 'C' two: SplitChange), its number, and its offset
  // in the file.
  virtual void Entry(char kind, std::string_view bytes, long record, off_t offset) = 0;
  // A whole record of no such kind: a second head, a kind this program
  // does not know.
  virtual void Other(long record, off_t offset) = 0;
  // Bytes that hold no record, with a whole record after them.
  virtual void Stretch(off_t offset, off_t bytes) = 0;
  // The scan for the next whole record gave up here, bounded by
  // JOURNAL_RESYNC_CRC_BYTES: nothing after it is read.
  virtual void Unscanned(off_t offset) = 0;
};

// The bytes that checksums may cover in the scans past damage, in one
// read: a damaged journal of any content costs at most this much more
// than a whole one.
const long JOURNAL_RESYNC_CRC_BYTES = 64L << 20;

class ListJournal {
 public:
  ListJournal() = default;
  ~ListJournal();
  ListJournal(const ListJournal&) = delete;
  ListJournal& operator=(const ListJournal&) = delete;

  enum class Found {
    kNone,        // no journal
    kRead,        // read: scan() tells what it holds
    kTooLarge,    // above LIST_JOURNAL_LIMIT: not read at all
    kUnreadable,  // there, but could not be read (failure())
  };
  // A record of one of the kinds above: its kind, its bytes (for 'A' and
  // 'D' a list line, for 'C' two: SplitChange), its number, and its offset
  // in the file.
  using Entry = std::function<void(char kind, std::string_view bytes, long record, off_t offset)>;
  // Forgets the journal of before, then reads the one at path, giving each
  // such record to `entry` as it is met. When writable, a journal that
  // extends the list and holds no damage stays open for appending; any
  // other stays as it is, and nothing is appended until Remove.
  Found Load(const std::string& path, const ListId& list, bool writable, const Entry& entry);
  // The same, telling a reporter what it meets: scan() then tells only its
  // head, its size and where its whole records end.
  Found Load(const std::string& path, const ListId& list, bool writable, JournalReporter* reporter);
  const JournalScan& scan() const { return scan_; }
  // Why the last Load or Remove did not do as asked, named by its path.
  const IoResult& failure() const { return failure_; }

  // The journal that is to extend this list, none on disk yet: after a
  // list save, or a load that found none. Load, Start and Remove with a
  // new path are for the game thread, which may read the umask: a new
  // journal's mode is taken then.
  void Start(const std::string& path, const ListId& list);

  // One record per line, with one write and one sync; a new journal is
  // written whole beside its name and renamed in. A failure when they are
  // not durable: the file is cut back to what it was, and if even that
  // fails, appending stops until Start.
  IoResult Append(const std::vector<std::string>& lines);
  // The same for records of any kind: each payload is the kind byte and
  // its bytes.
  IoResult AppendRecords(const std::vector<std::string>& payloads);
  bool stopped() const { return stopped_; }
  // The bytes the journal holds whole; 0 before its first append.
  off_t size() const { return fd_ < 0 ? 0 : end_; }

  // The loaded journal's bytes are for the operator: nothing is appended
  // to it, and Remove renames it aside instead of removing it.
  void Keep();

  enum class Gone {
    kRemoved,  // removed, or there was none (a failed removal leaves a
               // journal that names a list no longer there)
    kKept,     // renamed aside to kept()
    kStays,    // to be kept, but it could not be renamed (failure()): it
               // stays, nothing is appended, and the next Remove tries again
  };
  // The list was saved whole, or a journal that extends none of it is
  // done with: the journal at path goes, and the next append starts one
  // that extends `list`.
  Gone Remove(const std::string& path, const ListId& list);
  const std::string& path() const { return path_; }
  // The name the last kept journal took, relative to its directory.
  const std::string& kept() const { return kept_; }

  // Frames of a record, for the tests.
  static void PutRecord(std::string* out, char kind, std::string_view bytes);

 private:
  void Close();
  IoResult Create(const std::string& records);
  // Framed records after the head, which a new journal gets first.
  IoResult AppendFramed(std::string records);
  bool CutBack();
  bool KeepAside();
  // Reads the records; false on a read error (errno).
  bool Scan(int fd, const ListId& list, JournalReporter* reporter);
  // path_ becomes path, and a new journal's mode is for its folder.
  void Follow(const std::string& path);

  std::string path_;
  FileMode mode_ = FileMode(0);
  ListId list_;
  int fd_ = -1;
  off_t end_ = 0;  // what is whole; the file may hold more after a tear
  bool stopped_ = true;
  bool keep_ = false;
  IoResult failure_;
  JournalScan scan_;
  bool damaged_ = false;  // what scan_ would count
  std::string kept_;
};

// The two lines of a 'C' record's bytes: false when the first does not end
// before the bytes do.
bool SplitChange(std::string_view bytes, std::string_view* was, std::string_view* now);

// Whether two entries have the same list line: name and password byte for
// byte, flags and file number.
bool SameListLine(const TServerAccount& a, const TServerAccount& b);

// What a start does with one record of the journal, by what the list and
// the records applied before it hold.
enum class JournalFold {
  kApply,        // 'A' a new entry; 'D' the entry goes; 'C' it is changed
  kHeld,         // 'A': its number is there under its name: it is in already
                 // (in a journal of this list, a doubled record); 'D', 'C'
                 // of another list: the list already reflects it
  kNumberTaken,  // its number is another entry's
  kNameTaken,    // its name (ignoring case) is another entry's
  kNoAccount,    // (a journal of another list) accounts/acc<N>.txt is not
                 // there or does not hold its name and password, as for an
                 // entry DeleteOldAccounts dropped before a save
  kNotEntry,     // no entry a list can hold ('C': also two lines of
                 // different file numbers, which the store never writes)
  kNoMatch,      // 'D', 'C' of this list: no entry has its first line
  kOtherList,    // 'D', 'C' of another list, which does not reflect it
};
// holder: the name of the entry that has the record's number, null when
// none has it. nametaken: some entry has its name. fileholds is asked
// last, and only for a journal of another list.
JournalFold FoldOf(bool extends, const JString* holder, const JString& name, bool nametaken,
                   const std::function<bool()>& fileholds);
// A 'D' or 'C' record whose lines are entries a list can hold. was: some
// entry has its first line; now ('C'): some entry has its second line;
// nametaken ('C'): an entry other than the one with the first line has
// the second line's name (ignoring case).
JournalFold FoldOfChange(char kind, bool extends, bool was, bool now, bool nametaken);

// Whether the head of an account text (its first bytes) holds this name
// and this password, byte for byte.
bool AccountHeadHolds(const char* data, size_t size, const JString& name, const JString& password);

}  // namespace accountstore::internal

#endif
