// The one thread on which every timer of the extension engine waits: the periodic
// update checks of all extensions and the watches that stop runaway scripts. Timer
// handlers only decide and post; work that may block (a download, the engine's lock)
// runs on the script worker pool.
#pragma once

#include <boost/asio/io_context.hpp>

namespace kuv {

// Process-wide and never destroyed, like the script worker pool: a timer may still be
// armed when the process exits, and nothing must join the thread from a static
// destructor.
boost::asio::io_context& EngineTimers();

}  // namespace kuv
