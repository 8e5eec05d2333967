// Temporary files of the server's in a directory that another user owns
// (cgi-bin): each one's name goes into a record file of the server's,
// outside that directory, before the file is created. A temporary that a
// killed save left behind is found again from the record, never by
// listing a directory that the other user can fill with any number of
// files.
#ifndef ACCOUNTSTORE_RECORDEDTEMPS_H
#define ACCOUNTSTORE_RECORDEDTEMPS_H

#include <string>
#include <vector>

#include "coreclasses/atomicfile.h"

namespace accountstore::internal {

// A recorded temporary is removed once it has not changed for this long:
// far longer than any save takes, so it is never one still being written.
const int STALE_TEMPORARY_SECONDS = 300;
// The record keeps at most this many names, the newest: more than a server
// killed again and again within STALE_TEMPORARY_SECONDS can leave.
const int RECORDED_TEMPORARIES_MAX = 1000;

class RecordedTemporaries {
 public:
  // Temporaries named `prefix` and six letters or digits, in the directory
  // dirfd (the caller's, open while this is used), recorded in `record`,
  // a file of the given mode (less the umask already). Touches no JString,
  // so that any thread may use it.
  RecordedTemporaries(int dirfd, std::string prefix, std::string record, FinalMode mode);

  // Reads the record and removes each temporary in it that is still
  // there, a regular file of this process's user, and unchanged for
  // STALE_TEMPORARY_SECONDS; a name where nothing of ours is any more is
  // forgotten. Nothing that is not ours, no symlink and nothing younger is
  // ever removed.
  void Sweep();
  // A fresh name for a temporary, recorded (the record replaced
  // atomically) before the caller creates it; false when the record
  // could not be written, and then nothing may be created.
  bool Record(std::string* temp);
  // The caller is done with temp: forgotten unless a file of ours is still
  // there. The record goes when it names nothing.
  void Done(const std::string& temp);

 private:
  bool Recorded(const std::string& name) const;
  bool Write();

  int dirfd_;
  std::string prefix_;
  std::string record_;
  FinalMode mode_;
  std::vector<std::string> names_;  // the oldest first
};

}  // namespace accountstore::internal

#endif
