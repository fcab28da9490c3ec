/*
 * Runs each agent question on its own thread and routes the answer by how far the start has come.
 * Under `mu_`, an answer goes to `answered_` before TakeAnswered, to `late_` between that call and
 * FillLate, and straight to the fill function afterwards. The owner calls TakeAnswered, then
 * FillLate, and Close at the end.
 */
#include "control/launch_lookups.h"

#include <utility>

#include "sysutil/launch_agent.h"

namespace control {

struct LaunchLookups::Question {
  const char* property;
  // The log text of its failure.
  const char* failure;
  util::Result<util::JsonValue> (*ask)(const sysutil::LaunchConfig&, std::stop_token);
};

namespace {

// One of the agent queries, its answer as a property value.
template <auto query>
util::Result<util::JsonValue> AskFor(const sysutil::LaunchConfig& system, std::stop_token stop) {
  auto answer = query(system, std::move(stop));
  if (!answer.ok()) return answer.error();
  return util::JsonValue(std::move(*answer));
}

}  // namespace

LaunchLookups::LaunchLookups(const sysutil::LaunchConfig& system,
                             std::shared_ptr<util::Logger> logger)
    : system_(system), logger_(std::move(logger)) {
  // Static because the threads keep references to these entries after the constructor has
  // returned.
  static constexpr Question kQuestions[] = {
      {"control.launch.platform", "failed to get launch platform",
       &AskFor<&sysutil::GetLaunchPlatform>},
      {"control.launch.channel", "failed to get launch channel",
       &AskFor<&sysutil::GetLaunchChannelCurrent>},
      {"control.launch.version", "failed to get launch version",
       &AskFor<&sysutil::GetLaunchVersionCurrent>},
      {"control.launch.staging", "failed to get launch staging",
       &AskFor<&sysutil::GetLaunchChannelStaging>},
  };
  // Set before the first thread starts, since Ask counts down from it.
  unsettled_ = std::size(kQuestions);
  threads_.reserve(std::size(kQuestions));
  for (const Question& question : kQuestions) {
    threads_.emplace_back([this, &question] { Ask(question); });
  }
}

LaunchLookups::~LaunchLookups() { Close(); }

void LaunchLookups::Ask(const Question& question) {
  util::Result<util::JsonValue> answer = question.ask(system_, stop_.get_token());
  Fill fill;
  {
    std::lock_guard lock(mu_);
    // Failures count as settled too, so TakeAnswered need not wait out its deadline for them.
    --unsettled_;
    settled_.notify_all();
    if (answer.ok()) {
      if (!taken_) {
        answered_.insert_or_assign(question.property, *answer);
      } else if (!fill_) {
        late_.insert_or_assign(question.property, *answer);
      } else {
        // Copied so that it can be called after the lock is released.
        fill = fill_;
      }
    }
  }
  if (!answer.ok()) {
    // A question cut short by Close failed for no fault of the agent.
    if (!stop_.stop_requested() && logger_) {
      logger_->Err(util::Wrap(answer.error(), question.failure));
    }
    return;
  }
  if (fill) fill(analytics::Properties{{question.property, std::move(*answer)}});
}

analytics::Properties LaunchLookups::TakeAnswered(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  settled_.wait_until(lock, deadline, [this] { return unsettled_ == 0; });
  // Set under the same lock that guards the answers, so none can slip into `answered_` after it is
  // taken.
  taken_ = true;
  return std::move(answered_);
}

void LaunchLookups::FillLate(Fill fill) {
  analytics::Properties late;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Storing the function and emptying `late_` under one lock ensures that an answer is handed on
    // once, by this call or by its own thread.
    fill_ = fill;
    late.swap(late_);
  }
  if (!late.empty()) fill(late);
}

void LaunchLookups::Close() {
  // All questions are told to stop before the first join. The joins come before the lock because
  // Ask needs `mu_` to finish; holding it here would deadlock.
  stop_.request_stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  fill_ = nullptr;
  late_.clear();
}

}  // namespace control
