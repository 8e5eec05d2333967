#include "coreclasses/internal/filesystem.h"

namespace coreclasses::internal {

namespace {

// The seam: constant-initialised and trivially destroyed, so it is there
// before any other static is made and while their destructors close files.
Disk disk;

}  // namespace

Disk& Fs() { return disk; }

void SetFileSystemForTesting(FileSystem* fs) { disk.fs_ = fs; }

}  // namespace coreclasses::internal
