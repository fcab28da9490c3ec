#include "http/io_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_client.h"
#include "http/router.h"
#include "http/server.h"
#include "support/held_gate.h"
#include "support/wait_until.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// What the lent task shares with the test. The task holds it by a shared pointer: a
// thread the server leaves behind may return after the test's fixture is gone.
struct LentTask {
  // Far beyond every test, so that only a test that waits behind the task reaches it.
  testsupport::HeldGate gate{30s};
  std::atomic<pid_t> thread_id{0};
  std::atomic<clockid_t> cpu_clock{0};
  // What the server told the task lent after the holding one: 1 lent, 0 handed on.
  std::atomic<int> next_lent{-1};

  bool Held() const { return thread_id.load() != 0; }
  // The thread the task held has ended.
  bool ThreadEnded() const {
    struct stat ignored {};
    return ::stat(("/proc/self/task/" + std::to_string(thread_id.load())).c_str(), &ignored) != 0;
  }
};

std::chrono::nanoseconds CpuTime(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// One I/O thread only: a WebSocket message "hold" lends it to a task that waits at a gate
// until the test opens it, then to a second task that notes how it was called; every
// other message is echoed.
class LentIoThreadTest : public testing::Test {
 protected:
  explicit LentIoThreadTest(std::chrono::milliseconds replace_after = 15s) {
    auto router = std::make_shared<Router>();
    router->root().GET("/plain", [](Context& ctx) { ctx.Write(200, "text/plain", "served"); });
    router->root().GET("/ws", [this](Context& ctx) {
      ctx.UpgradeWebSocket([this](std::shared_ptr<WebSocket> socket) {
        std::weak_ptr<WebSocket> weak = socket;
        socket->Start({[this, weak](std::string message, bool) {
                         if (message == "hold") {
                           lendable_ = CanLendThisIoThread();
                           if (lendable_) Lend();
                           return;
                         }
                         if (auto self = weak.lock()) self->Send("echo:" + message);
                       },
                       [](util::Error) {}});
        std::lock_guard lock(mu_);
        sockets_.push_back(std::move(socket));
      });
    });
    ServerOptions options;
    options.io_threads = 1;
    options.replace_lent_io_thread_after = replace_after;
    server_ = std::make_unique<Server>(options, router);
    EXPECT_TRUE(server_->Listen().ok());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~LentIoThreadTest() override {
    const std::shared_ptr<LentTask> task = Task();
    task->gate.Open();
    EndServer();
    // Whatever thread the task held ends before the next test's.
    if (task->Held()) {
      EXPECT_TRUE(testsupport::WaitUntil([&task] { return task->ThreadEnded(); }, 10s));
    }
  }

  // The task that the next "hold" lends the thread to.
  std::shared_ptr<LentTask> Task() {
    std::lock_guard lock(mu_);
    return task_;
  }
  void NewTask() {
    std::lock_guard lock(mu_);
    task_ = std::make_shared<LentTask>();
  }

  void Lend() {
    const std::shared_ptr<LentTask> task = Task();
    PostLentToThisIoThread([task](bool lent) {
      if (!lent) return;
      clockid_t clock = 0;
      ::pthread_getcpuclockid(::pthread_self(), &clock);
      task->cpu_clock = clock;
      task->thread_id = ::gettid();
      task->gate.Hold();
    });
    PostLentToThisIoThread([task](bool lent) { task->next_lent = lent ? 1 : 0; });
  }

  void EndServer() {
    if (!server_) return;
    server_->Close();
    served_.wait();
    server_.reset();
  }

  std::unique_ptr<websocket::stream<tcp::socket>> Connect() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    beast::get_lowest_layer(*ws).connect(
        {boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    ws->handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws");
    return ws;
  }

  // Sends "hold" on `ws` and waits until the task holds the only I/O thread.
  void Hold(websocket::stream<tcp::socket>& ws) {
    ws.write(boost::asio::buffer(std::string("hold")));
    const std::shared_ptr<LentTask> task = Task();
    ASSERT_TRUE(testsupport::WaitUntil([&task] { return task->Held(); }));
    EXPECT_TRUE(lendable_.load());
  }

  // Every connection given is echoed to and a plain request answered.
  void ExpectServed(const std::vector<websocket::stream<tcp::socket>*>& connections) {
    for (websocket::stream<tcp::socket>* ws : connections) {
      ws->write(boost::asio::buffer(std::string("still here")));
      beast::flat_buffer buffer;
      ws->read(buffer);
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:still here");
    }
    testsupport::HttpTestClient client(server_->port());
    const auto response = client.Send("GET", "/plain");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "served");
  }

  boost::asio::io_context io_;
  std::mutex mu_;
  std::vector<std::shared_ptr<WebSocket>> sockets_;
  std::shared_ptr<LentTask> task_ = std::make_shared<LentTask>();  // guarded by mu_
  std::atomic<bool> lendable_{false};
  std::unique_ptr<Server> server_;
  std::future<util::Error> served_;
};

TEST_F(LentIoThreadTest, OnlyAnIoThreadCanBeLent) { EXPECT_FALSE(CanLendThisIoThread()); }

TEST_F(LentIoThreadTest, WhileTheOnlyIoThreadIsLentItsConnectionsAreStillServed) {
  auto holder = Connect();
  auto other = Connect();
  Hold(*holder);

  // The connection that lent the thread reads on too.
  const auto start = std::chrono::steady_clock::now();
  ExpectServed({other.get(), holder.get()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Back from a lend within the bound, the thread takes the next lent task itself.
  const std::shared_ptr<LentTask> task = Task();
  task->gate.Open();
  ASSERT_TRUE(testsupport::WaitUntil([&task] { return task->next_lent.load() != -1; }));
  EXPECT_EQ(task->next_lent.load(), 1);
  ExpectServed({holder.get()});
}

// The thread is given up soon after it is lent, as though its task had outlived the
// engine's run limit and grace.
constexpr auto kReplaceAfter = 200ms;
constexpr auto kPastTheBound = kReplaceAfter + 300ms;

class StuckIoThreadTest : public LentIoThreadTest {
 protected:
  StuckIoThreadTest() : LentIoThreadTest(kReplaceAfter) {}
};

TEST_F(StuckIoThreadTest, PastTheBoundItsConnectionsAreServedWithoutPolling) {
  auto holder = Connect();
  auto other = Connect();
  Hold(*holder);
  std::this_thread::sleep_for(kPastTheBound);
  ExpectServed({other.get(), holder.get()});

  // Idle, every thread but the stuck one, once the stand-in has gone back to sleep (it
  // watches for a second after its last look): polling for the stuck one every 200 µs
  // costs about a tenth of a core.
  std::this_thread::sleep_for(1200ms);
  constexpr std::chrono::milliseconds kMeasured = 2s;
  const clockid_t stuck = Task()->cpu_clock.load();
  const auto others_before = CpuTime(CLOCK_PROCESS_CPUTIME_ID) - CpuTime(stuck);
  std::this_thread::sleep_for(kMeasured);
  const auto others = CpuTime(CLOCK_PROCESS_CPUTIME_ID) - CpuTime(stuck) - others_before;
  EXPECT_LT(others, kMeasured / 40) << "other threads' CPU time in " << kMeasured.count()
                                    << " ms: " << others.count() / 1000 << " µs";
  ExpectServed({other.get(), holder.get()});
}

TEST_F(StuckIoThreadTest, TheStuckThreadReturningLaterEndsAndServesNoMore) {
  auto holder = Connect();
  auto other = Connect();
  // Twice: the thread that replaced the first is lent, given up and replaced in turn.
  pid_t before = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    NewTask();
    const std::shared_ptr<LentTask> task = Task();
    Hold(*holder);
    EXPECT_NE(task->thread_id.load(), before);
    before = task->thread_id.load();
    std::this_thread::sleep_for(kPastTheBound);

    task->gate.Open();
    // It ends rather than running the context beside its replacement, and what it was
    // still lent is handed on instead of run there.
    EXPECT_TRUE(testsupport::WaitUntil([&task] { return task->ThreadEnded(); }));
    EXPECT_EQ(task->next_lent.load(), 0);
    ExpectServed({other.get(), holder.get()});
  }
}

class StuckIoThreadTeardownTest : public StuckIoThreadTest,
                                  public testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(StuckIoThreadTeardownTest, IsBoundedAndLeavesTheThreadNothingToTouch) {
  auto holder = Connect();
  Hold(*holder);
  std::this_thread::sleep_for(GetParam());
  const auto start = std::chrono::steady_clock::now();
  EndServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Back after the server is gone, it hands on what it was still lent and ends.
  const std::shared_ptr<LentTask> task = Task();
  task->gate.Open();
  EXPECT_TRUE(testsupport::WaitUntil([&task] { return task->ThreadEnded(); }));
  EXPECT_EQ(task->next_lent.load(), 0);
}

// Before the bound (a stand-in serves) and past it (a new thread serves).
INSTANTIATE_TEST_SUITE_P(BeforeAndPastTheBound, StuckIoThreadTeardownTest,
                         testing::Values(0ms, kPastTheBound));

}  // namespace
}  // namespace http
