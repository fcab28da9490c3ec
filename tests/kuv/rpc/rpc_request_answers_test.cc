// A platform request reaches every handler registered for its receiver, in order, and
// gets one answer, which may come after the handlers returned: the connection's next
// messages are handled meanwhile, and an answer that comes after a close goes nowhere.
#include "kuv/rpc/rpc_request_answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc_service_fixture.h"

namespace kuv {
namespace {

using Answers = std::vector<std::optional<RPCAnswer>>;

RPCAnswer Value(util::JsonValue value) { return std::optional<util::JsonValue>(std::move(value)); }
RPCAnswer Nothing() { return std::optional<util::JsonValue>(); }

std::string Text(const RPCAnswer& answer) {
  if (!answer.ok()) return "error " + answer.error().Message();
  return answer->has_value() ? Encode(**answer) : "nothing";
}

TEST(RPCRequestAnswersTest, CombineTakesFailuresElseEachReceiversFirstResult) {
  struct Case {
    const char* name;
    Answers answers;
    std::vector<bool> first;
    const char* combined;
  };
  const Case cases[] = {
      {"one receiver: its first result",
       {Nothing(), Value(1), Value(2)},
       {true, false, false},
       "1"},
      {"two receivers: a list", {Value(1), Value(2), Value(3)}, {true, false, true}, "[1,3]"},
      {"a receiver without a result adds none", {Nothing(), Value(3)}, {true, true}, "3"},
      {"failures win, joined in call order",
       {util::NewError("x"), Value(1), util::NewError("y")},
       {true, false, true},
       "error [x, y]"},
      {"nothing at all", {Nothing(), Nothing()}, {true, false}, "nothing"},
      {"no handler", {}, {}, "nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(RPCRequestAnswers::Combine(c.answers, c.first)), c.combined) << c.name;
  }
}

class RPCRequestAnswersServiceTest : public RPCServiceTest {
 protected:
  // The service's threads are joined before the replies its handlers keep here go.
  ~RPCRequestAnswersServiceTest() override { service_.reset(); }

  // Starts the service with a platform connected and a handler of "wait" for each of
  // `receivers` that keeps its replies for the test to give.
  void StartKeeping(const std::vector<std::string>& receivers, RPCServiceOptions options = {}) {
    Start(options);
    client_ = Connect();
    for (const std::string& receiver : receivers) {
      service_->RegisterLater("wait", receiver, [this](const RPCRequest&, RPCReply reply) {
        std::lock_guard lock(mu_);
        replies_.push_back(std::move(reply));
      });
    }
  }

  std::size_t Kept() {
    std::lock_guard lock(mu_);
    return replies_.size();
  }
  std::vector<RPCReply> TakeKept() {
    std::lock_guard lock(mu_);
    return std::exchange(replies_, {});
  }
  // Once every request has been answered, none counts any more.
  bool NothingPending() {
    return WaitUntil([&] {
      const RPCServiceStats stats = service_->Stats();
      return stats.pending_answers == 0 && stats.inbox_messages == 0;
    });
  }

  std::unique_ptr<testsupport::PlatformClient> client_;
  std::mutex mu_;
  std::vector<RPCReply> replies_;
};

TEST_F(RPCRequestAnswersServiceTest, AReceiversHandlersRunInRegistrationOrder) {
  Start();
  auto client = Connect();
  std::mutex mu;
  std::vector<std::string> calls;
  const auto handler = [&](std::string name, RPCAnswer answer) {
    return [&, name, answer](const RPCRequest& request, RPCReply reply) {
      {
        std::lock_guard lock(mu);
        calls.push_back(name + (request.first ? " first" : ""));
      }
      reply(answer);
    };
  };
  service_->RegisterLater("m", "ext", handler("1", Nothing()));
  const RPCHandlerToken second = service_->RegisterLater("m", "ext", handler("2", Value("a")));
  service_->RegisterLater("m", "ext", handler("3", Value("b")));
  service_->RegisterLater("m", "other", handler("o", Value("o")));
  const auto take_calls = [&] {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  };

  client->SendText(R"({"method":"m","params":["ext"],"id":"1"})");
  EXPECT_EQ(client->WaitForMessage(2s), R"({"result":"a","id":"1"})");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"1 first", "2", "3"}));

  // The empty receiver: one result per receiver.
  client->SendText(R"({"method":"m","params":[""],"id":"2"})");
  const std::optional<std::string> all = client->WaitForMessage(2s);
  EXPECT_TRUE(all == R"({"result":["a","o"],"id":"2"})" ||
              all == R"({"result":["o","a"],"id":"2"})")
      << all.value_or("none");
  EXPECT_EQ(take_calls().size(), 4u);

  service_->Unregister("m", "ext", second);
  client->SendText(R"({"method":"m","params":["ext"],"id":"3"})");
  EXPECT_EQ(client->WaitForMessage(2s), R"({"result":"b","id":"3"})");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"1 first", "3"}));
  EXPECT_EQ(service_->Stats().registered_handlers, 3u);
}

TEST_F(RPCRequestAnswersServiceTest, AnAnswerThatComesLaterLetsTheConnectionGoOn) {
  StartKeeping({"ext"});
  service_->Register("fast", "ext", [](const std::vector<util::JsonValue>&) { return Value(1); });

  client_->SendText(R"({"method":"wait","params":["ext"],"id":"w"})");
  client_->SendText(R"({"method":"fast","params":["ext"],"id":"f"})");
  EXPECT_EQ(client_->WaitForMessage(2s), R"({"result":1,"id":"f"})");
  ASSERT_EQ(Kept(), 1u);
  // The waiting request still counts in its connection's inbox; the fast one leaves it
  // only after its answer was sent, so its count may still be on the way down.
  EXPECT_EQ(service_->Stats().pending_answers, 1u);
  EXPECT_TRUE(WaitUntil([&] { return service_->Stats().inbox_messages == 1u; }))
      << service_->Stats().inbox_messages;

  std::thread([replies = TakeKept()] { replies.front()(Value("done")); }).join();
  EXPECT_EQ(client_->WaitForMessage(2s), R"({"result":"done","id":"w"})");
  EXPECT_TRUE(NothingPending());
}

// However a waiting request ends, it is answered at most once and then counts no more.
TEST_F(RPCRequestAnswersServiceTest, AWaitingRequestEndsOnceWhateverBecomesOfItsReply) {
  StartKeeping({"ext", "failing"});
  service_->Register("wait", "failing", [](const std::vector<util::JsonValue>&) -> RPCAnswer {
    return util::NewError("x");
  });
  struct Case {
    const char* name;
    const char* receiver;
    // What becomes of the kept reply.
    std::function<void(std::vector<RPCReply>&)> end;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"answered twice", "ext",
       [](std::vector<RPCReply>& replies) {
         replies.front()(Value(1));
         replies.front()(Value(2));
       },
       R"({"result":1,"id":"r"})"},
      {"let go uncalled", "ext", [](std::vector<RPCReply>& replies) { replies.clear(); },
       std::nullopt},
      // The other handler's failure is sent once the kept one has given up.
      {"let go beside a failure", "failing",
       [](std::vector<RPCReply>& replies) { replies.clear(); },
       R"({"error":{"code":2,"message":"x","data":{}},"id":"r"})"},
  };
  for (const Case& c : cases) {
    client_->SendText(std::string(R"({"method":"wait","params":[")") + c.receiver +
                      R"("],"id":"r"})");
    ASSERT_TRUE(WaitUntil([&] { return Kept() == 1; })) << c.name;
    EXPECT_TRUE(client_->ReceivedNothingFor(100ms)) << c.name;
    std::vector<RPCReply> replies = TakeKept();
    c.end(replies);
    if (c.answer) {
      EXPECT_EQ(client_->WaitForMessage(2s), *c.answer) << c.name;
    }
    EXPECT_TRUE(client_->ReceivedNothingFor(100ms)) << c.name;
    EXPECT_TRUE(NothingPending()) << c.name;
  }
}

TEST_F(RPCRequestAnswersServiceTest, AnAnswerAfterACloseGoesNowhere) {
  StartKeeping({"ext"});
  client_->SendText(R"({"method":"wait","params":["ext"],"id":"r"})");
  ASSERT_TRUE(WaitUntil([&] { return Kept() == 1; }));
  service_->Close();
  EXPECT_TRUE(client_->WaitClosed(2s));

  // A platform that connects afterwards never hears of the request.
  auto again = Connect();
  TakeKept().front()(Value(1));
  EXPECT_TRUE(again->ReceivedNothingFor(200ms));
  EXPECT_EQ(service_->Stats().pending_answers, 0u);
}

// Requests that wait for their answers fill their connection's inbox as queued ones do:
// the connection stops being read until answers come.
TEST_F(RPCRequestAnswersServiceTest, WaitingRequestsStopTheirConnectionsReadingAtTheBound) {
  RPCServiceOptions options;
  options.inbox_max_messages = 4;
  StartKeeping({"ext"}, options);
  constexpr std::size_t kSent = 40;
  for (std::size_t i = 0; i < kSent; ++i) {
    client_->SendText(R"({"method":"wait","params":["ext"],"id":")" + std::to_string(i) + "\"}");
  }
  // The inbox fills with waiting requests (at about its bound, give or take what was
  // read before the reading stopped), and no more are read.
  ASSERT_TRUE(WaitUntil([&] { return Kept() > 0; }));
  client_->ReceivedNothingFor(300ms);
  EXPECT_LT(Kept(), kSent / 2);

  // Answering lets the rest in, and every request is answered.
  std::size_t answered = 0;
  while (answered < kSent) {
    std::vector<RPCReply> replies = TakeKept();
    if (replies.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return Kept() > 0; })) << answered << " answered";
      continue;
    }
    for (const RPCReply& reply : replies) reply(Value(1));
    for (std::size_t i = 0; i < replies.size(); ++i) {
      ASSERT_TRUE(client_->WaitForMessage(2s)) << answered;
      ++answered;
    }
  }
  EXPECT_TRUE(NothingPending());
}

}  // namespace
}  // namespace kuv
