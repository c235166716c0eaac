// A hold on the output reader of Run and Capture on demand, for tests of what
// a reader held up by the scheduler at the worst moment would lose (the
// scheduler cannot be made to do it). Safe from any thread.
#pragma once

#include <functional>

namespace talven::process {

// Calls pause on the reader's thread each time the reader has taken what the
// program's streams held, before it goes on; an empty function ends it. It
// holds every Run and Capture of this process meanwhile.
void PauseReaderForTest(std::function<void()> pause);

}  // namespace talven::process
