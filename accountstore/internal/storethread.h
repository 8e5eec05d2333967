// The store's own threads (the writer, the deletion scan): each is born
// with every signal blocked, so the host's handlers run on its threads,
// and named, so an operator can tell it in top or a debugger.
#ifndef ACCOUNTSTORE_INTERNAL_STORETHREAD_H
#define ACCOUNTSTORE_INTERNAL_STORETHREAD_H

#include <pthread.h>

namespace accountstore::internal {

// False, with nothing started, when no thread can be had.
bool StartStoreThread(pthread_t* thread, void* (*main)(void*), void* arg, const char* name);

}  // namespace accountstore::internal

#endif
