// Whole-file replacement that never leaves a partial file behind.
#ifndef CORECLASSES_ATOMICFILE_H
#define CORECLASSES_ATOMICFILE_H

#include <sys/types.h>

// Writes len bytes to a fresh temporary file beside path, flushes it to
// disk and renames it over path. On any failure path keeps its old
// content, the temporary file is removed and false is returned.
bool WriteFileAtomically(const char* path, const char* data, long len, mode_t mode);

#endif
