/*
 * Adjusts glibc's malloc and has it release free pages; in address and thread sanitizer builds
 * both functions are empty.
 */
#include "pkg/base/heap.h"

#include "pkg/base/mutex.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace talven::heap {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void GiveBackFreed() {}
void MapLargeBlocks() {}
#else
void MapLargeBlocks() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

void GiveBackFreed() {
#ifdef __GLIBC__
  static Mutex mu;
  MutexLock lock(mu);
  // The 0 asks for no spare room at the top of the heap.
  malloc_trim(0);
#endif
}
#endif

}  // namespace talven::heap
