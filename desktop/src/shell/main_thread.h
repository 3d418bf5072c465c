// Handing work from any thread to GTK's main loop.
#pragma once

#include <functional>

namespace ostrel::lib::gtk {

// Any thread. Queues `job` to run on the main thread inside the event loop;
// it never runs right here, and never once the loop has ended.
void post_to_main(std::function<void()> job);

}  // namespace ostrel::lib::gtk
