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

}  // namespace talven::heap
