#include "kuv/engine/engine_timers.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace kuv {

boost::asio::io_context& EngineTimers() {
  static boost::asio::io_context& io = []() -> boost::asio::io_context& {
    auto* context = new boost::asio::io_context(1);
    std::thread([context] {
      auto work = boost::asio::make_work_guard(*context);
      for (;;) {
        try {
          context->run();
          return;
        } catch (...) {
          // A handler must not end the thread every engine timer relies on.
        }
      }
    }).detach();
    return *context;
  }();
  return io;
}

}  // namespace kuv
