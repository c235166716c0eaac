// Handing the heap's free pages back to the system after a pass that freed a
// great deal (a table read, an index fill). Safe from any thread: calls are
// serialised, since glibc sets its allocator up on the first one when nothing
// else has (as under a sanitizer's own allocator) and that set-up is not safe
// to run twice at once.
#pragma once

namespace talven::heap {

// Returns free heap pages to the system. Does nothing where the allocator is
// not glibc's (a sanitizer build keeps its own heap).
void GiveBackFreed();

// Blocks of kLargeBlock bytes and more are mapped on their own, so freeing
// one gives it back to the system at once. glibc would otherwise raise that
// bound to the largest block freed so far (up to 32 MiB), after which such
// blocks come from the threads' arenas, whose free tops (up to twice the
// bound each) GiveBackFreed cannot return: a reply of megabytes read now and
// then would leave tens of megabytes behind for good. Call once, before
// other threads start; does nothing where the allocator is not glibc's.
inline constexpr int kLargeBlock = 1 << 20;
void MapLargeBlocks();

}  // namespace talven::heap
