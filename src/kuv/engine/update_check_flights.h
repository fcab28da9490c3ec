// At most one update check per extension at a time. Whoever asks while one is under way
// with the same paging (the periodic task, a route, a script, the platform) shares its
// answer instead of starting another; one with other paging waits for it and then
// checks. So one extension's callers never hold more than one download, and the checks of
// one extension apply their answers in the order they began: a later answer never gives
// way to an older one that ended last.
//
// Nothing here waits for a check on behalf of a caller that may not wait (a script):
// such a caller leaves a callback, and the thread that ends the check calls it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kuv/api/extensions.h"
#include "kuv/api/page.h"
#include "kuv/engine/posted_work.h"
#include "kuv/records/update_manifest.h"
#include "util/error.h"

namespace kuv {

class UpdateCheckFlights : public std::enable_shared_from_this<UpdateCheckFlights> {
 public:
  using Answer = util::Result<Page<ExtensionUpdate>>;
  using Done = UpdatesDone;
  // Carries out one check of one extension; may wait for the network and the engine's
  // lock. Called with no lock of this object held.
  using Check =
      std::function<Answer(const std::string& extension_id, int64_t limit, int64_t offset)>;

  // Checks run as `work` of the engine: started on its pool, or counted on the caller's
  // thread.
  static std::shared_ptr<UpdateCheckFlights> New(Check check, std::shared_ptr<PostedWork> work);

  UpdateCheckFlights(const UpdateCheckFlights&) = delete;
  UpdateCheckFlights& operator=(const UpdateCheckFlights&) = delete;

  // Never waits: `done` is called with the answer of the check of this extension and
  // paging, the one under way or one started on the pool, on the thread that ends it.
  // Once the work is closed, `done` is let go uncalled: its caller is being disposed.
  void Request(const std::string& extension_id, int64_t limit, int64_t offset, Done done);
  // Waits for that answer; when no check of this extension is under way, it runs here.
  // Once the work is closed the answer is ErrNotFound, as the disposed engine's.
  Answer RequestAndWait(const std::string& extension_id, int64_t limit, int64_t offset);

 private:
  struct Paging {
    int64_t limit = 0;
    int64_t offset = 0;
    bool operator==(const Paging&) const = default;
  };
  struct Waiter {
    Done done;
    // Answered even once the work is closed: a caller that waits for it.
    bool always = false;
  };
  struct Flight {
    Paging paging;
    std::vector<Waiter> waiters;
  };

  UpdateCheckFlights(Check check, std::shared_ptr<PostedWork> work)
      : check_(std::move(check)), work_(std::move(work)) {}

  // Adds the waiter to the flight of its paging, or to a new one behind the flights of
  // the extension; true when that new flight is the first, which the caller must start.
  bool Join(const std::string& extension_id, Paging paging, Waiter waiter);
  // Runs the first flight of the extension (and, should others wait behind it, starts
  // the next on the pool). Counted as the engine's work by whoever calls it.
  void Fly(const std::string& extension_id, Paging paging);
  // Starts the first flight on the pool; when the pool takes nothing, ends it here.
  void FlyOnPool(const std::string& extension_id, Paging paging);
  // Ends the first flight with `answer`: its waiters get it (or, once the work is
  // closed, those that wait get it and the others are let go, with every flight behind
  // it). Returns the paging of the next flight to start, if any.
  std::optional<Paging> Land(const std::string& extension_id, const Answer& answer);

  const Check check_;
  const std::shared_ptr<PostedWork> work_;
  // Leaf lock: held for one change of the table; no check, callback or post runs under
  // it.
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex mu_;
  // The flights of each extension with a check under way, the running one first.
  std::unordered_map<std::string, std::deque<Flight>> flights_;
};

}  // namespace kuv
