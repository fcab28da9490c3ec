#include "kuv/engine/update_check_flights.h"

#include <future>
#include <utility>

#include "kuv/api/errors.h"

namespace kuv {

std::shared_ptr<UpdateCheckFlights> UpdateCheckFlights::New(Check check,
                                                            std::shared_ptr<PostedWork> work) {
  return std::shared_ptr<UpdateCheckFlights>(
      new UpdateCheckFlights(std::move(check), std::move(work)));
}

void UpdateCheckFlights::Request(const std::string& extension_id, int64_t limit, int64_t offset,
                                 Done done) {
  if (work_->closed()) return;
  const Paging paging{.limit = limit, .offset = offset};
  if (Join(extension_id, paging, Waiter{.done = std::move(done), .always = false})) {
    FlyOnPool(extension_id, paging);
  }
}

UpdateCheckFlights::Answer UpdateCheckFlights::RequestAndWait(const std::string& extension_id,
                                                              int64_t limit, int64_t offset) {
  if (work_->closed()) return ErrNotFound;
  // Shared with the waiter: the thread that answers may still be inside set_value when
  // this caller has its answer and returns.
  auto answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
  const Paging paging{.limit = limit, .offset = offset};
  Waiter waiter{.done = [answered](const Answer& got) { answered->set_value(got); },
                .always = true};
  if (Join(extension_id, paging, std::move(waiter))) {
    // This thread waits anyway: it carries the check itself.
    const PostedWork::Running running(work_);
    Fly(extension_id, paging);
  }
  return answer.get();
}

bool UpdateCheckFlights::Join(const std::string& extension_id, Paging paging, Waiter waiter) {
  std::lock_guard lock(mu_);
  std::deque<Flight>& flights = flights_[extension_id];
  for (Flight& flight : flights) {
    if (flight.paging == paging) {
      flight.waiters.push_back(std::move(waiter));
      return false;
    }
  }
  flights.push_back(Flight{.paging = paging, .waiters = {}});
  flights.back().waiters.push_back(std::move(waiter));
  return flights.size() == 1;
}

void UpdateCheckFlights::Fly(const std::string& extension_id, Paging paging) {
  // A check that starts once the engine is being disposed leaves it alone.
  const Answer answer =
      work_->closed() ? Answer(ErrNotFound) : check_(extension_id, paging.limit, paging.offset);
  // The next flight goes to the pool, so that a caller that carried this one here
  // (a route) has its answer now.
  if (const std::optional<Paging> next = Land(extension_id, answer)) {
    FlyOnPool(extension_id, *next);
  }
}

void UpdateCheckFlights::FlyOnPool(const std::string& extension_id, Paging paging) {
  const bool posted = work_->Post(
      [self = shared_from_this(), extension_id, paging] { self->Fly(extension_id, paging); });
  if (posted) return;
  // The pool takes no more tasks (the process is ending): each flight ends unchecked.
  for (std::optional<Paging> next = paging; next;) {
    next = Land(extension_id, Answer(ErrNotFound));
  }
}

std::optional<UpdateCheckFlights::Paging> UpdateCheckFlights::Land(const std::string& extension_id,
                                                                   const Answer& answer) {
  // Read before the table's lock: both locks are leaves.
  const bool closed = work_->closed();
  std::vector<Waiter> landed;
  std::vector<Waiter> never_flown;
  std::optional<Paging> next;
  {
    std::lock_guard lock(mu_);
    const auto found = flights_.find(extension_id);
    if (found == flights_.end() || found->second.empty()) return std::nullopt;
    std::deque<Flight>& flights = found->second;
    landed = std::move(flights.front().waiters);
    flights.pop_front();
    if (closed) {
      for (Flight& flight : flights) {
        for (Waiter& waiter : flight.waiters) never_flown.push_back(std::move(waiter));
      }
      flights.clear();
    }
    if (flights.empty()) {
      flights_.erase(found);
    } else {
      next = flights.front().paging;
    }
  }
  // A caller that does not wait (a script, the periodic task) belongs to what is being
  // disposed: it hears nothing more. One that waits gets its answer whatever happens.
  for (const Waiter& waiter : landed) {
    if (!closed || waiter.always) waiter.done(answer);
  }
  for (const Waiter& waiter : never_flown) {
    if (waiter.always) waiter.done(Answer(ErrNotFound));
  }
  return next;
}

}  // namespace kuv
