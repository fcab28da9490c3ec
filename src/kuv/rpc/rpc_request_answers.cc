#include "kuv/rpc/rpc_request_answers.h"

#include <exception>
#include <utility>

#include "kuv/rpc/rpc_service_core.h"

namespace kuv {

// Shared by the copies of one reply: the first answer given counts, and the last copy
// to go gives nothing when none was given, so that a handler that drops its reply (its
// work was cancelled) never keeps the request from being answered.
struct RPCReply::Slot {
  Slot(std::shared_ptr<RPCRequestAnswers> answers, std::size_t index)
      : answers(std::move(answers)), index(index) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    try {
      Give(std::optional<util::JsonValue>());
    } catch (...) {
      // Nothing can be answered any more; a destructor must not throw.
    }
  }

  void Give(RPCAnswer answer) {
    if (given.exchange(true)) return;
    answers->Give(index, std::move(answer));
  }

  const std::shared_ptr<RPCRequestAnswers> answers;
  const std::size_t index;
  std::atomic<bool> given{false};
};

RPCReply::RPCReply(std::shared_ptr<RPCRequestAnswers> answers, std::size_t slot)
    : slot_(std::make_shared<Slot>(std::move(answers), slot)) {}

void RPCReply::operator()(RPCAnswer answer) const {
  if (slot_) slot_->Give(std::move(answer));  // a reply moved from has nothing to give
}

RPCRequestAnswers::RPCRequestAnswers(std::weak_ptr<RPCServiceCore> core, RPCRequestOrigin origin,
                                     std::vector<bool> first,
                                     std::shared_ptr<std::atomic<std::size_t>> pending)
    : core_(std::move(core)),
      origin_(std::move(origin)),
      first_(std::move(first)),
      pending_(std::move(pending)),
      answers_(first_.size()),
      remaining_(first_.size() + 1) {}

void RPCRequestAnswers::Give(std::size_t slot, RPCAnswer answer) {
  answers_[slot] = std::move(answer);
  Arrive();
}

void RPCRequestAnswers::Finish(RPCInbox& inbox, std::size_t bytes) {
  // Only Finish's own arrival is left once every handler has answered; otherwise one
  // may still answer while the hold is taken, and then the hold is let go at once.
  if (remaining_.load(std::memory_order_acquire) > 1) {
    hold_ = inbox.HoldMessage(bytes);
    ++*pending_;
  }
  Arrive();
}

void RPCRequestAnswers::Arrive() {
  if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) Complete();
}

void RPCRequestAnswers::Complete() {
  const RPCAnswer answer = Combine(answers_, first_);
  if (std::shared_ptr<RPCServiceCore> core = core_.lock()) core->SendAnswer(origin_, answer);
  if (hold_) {
    hold_.reset();
    --*pending_;
  }
}

RPCAnswer RPCRequestAnswers::Combine(const std::vector<std::optional<RPCAnswer>>& answers,
                                     const std::vector<bool>& first) {
  std::vector<util::Error> failures;
  std::vector<util::JsonValue> results;
  bool receiver_answered = false;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (first[i]) receiver_answered = false;
    if (!answers[i]) continue;
    const RPCAnswer& answer = *answers[i];
    if (!answer.ok()) {
      failures.push_back(answer.error());
    } else if (answer->has_value() && !receiver_answered) {
      // The scripts of one extension answer a query alike: the first one's is the answer.
      results.push_back(**answer);
      receiver_answered = true;
    }
  }
  if (!failures.empty()) return util::JoinErrors(failures);
  if (results.empty()) return std::optional<util::JsonValue>();
  if (results.size() == 1) return std::optional<util::JsonValue>(std::move(results.front()));
  return std::optional<util::JsonValue>(util::JsonValue(std::move(results)));
}

}  // namespace kuv
