// A file of a part of the store that the background writer builds and
// writes whole on its own thread, outside its lock, when it comes to it:
// saves asked for meanwhile make one write. The part keeps what the file
// is built from; the writer knows only these hooks.
#ifndef ACCOUNTSTORE_WRITERTASK_H
#define ACCOUNTSTORE_WRITERTASK_H

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "coreclasses/internal/ioresult.h"

namespace accountstore::internal {

class StoreDir;

struct WriterTask {
  // The writer's thread's. Between saves: takes in what changed, so that
  // it never piles up.
  std::function<void()> idle;
  // Builds the file as it stands and writes it below dir; mode is less
  // the umask already. bytes: the size built.
  std::function<coreclasses::internal::IoResult(const StoreDir& dir, mode_t mode, size_t* bytes)>
      write;
  // The game thread's, once the writer's thread has ended: what the task
  // held for it goes.
  std::function<void()> stop;
};

}  // namespace accountstore::internal

#endif
