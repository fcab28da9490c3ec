// A real web server on 127.0.0.1 with the RPC service on its root group, a logger
// whose standard-error copy goes to a file the test reads, and recorded analytics.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "kuv/rpc/rpc_service.h"
#include "support/captured_log.h"
#include "support/platform_client.h"
#include "support/recording_analytics.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/logger.h"

namespace kuv {

using namespace std::chrono_literals;

using testsupport::WaitUntil;

class RPCServiceTest : public testing::Test {
 protected:
  ~RPCServiceTest() override {
    service_.reset();
    if (server_) {
      server_->Close();
      served_.wait();
      server_.reset();
    }
  }

  // Starts the server and the service; `options` may shorten the service's times.
  void Start(RPCServiceOptions options = {}, bool server_checks_hosts = true) {
    util::Result<testsupport::CapturedLog> opened = testsupport::OpenCapturedLog(dir_);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    stderr_log_ = std::move(*opened);
    logger_ = stderr_log_.logger;
    analytics_ = testsupport::RecordingAnalytics::Create();
    session_ = analytics_->NewRootSession("control.kuv.engine");

    auto router = std::make_shared<http::Router>();
    auto service = NewRPCService(router->root(), logger_, session_, options);
    ASSERT_TRUE(service.ok());
    service_ = *service;
    http::ServerOptions server_options;
    server_options.loopback_hosts_only = server_checks_hosts;
    server_ = std::make_unique<http::Server>(server_options, router);
    ASSERT_TRUE(server_->Listen().ok());
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  std::unique_ptr<testsupport::PlatformClient> Connect(
      testsupport::PlatformClientOptions options = {}) {
    const std::size_t before = service_->Stats().connections;
    auto client = testsupport::PlatformClient::Connect(server_->port(), std::move(options));
    EXPECT_TRUE(client.ok()) << client.error().Message();
    if (!client.ok()) return nullptr;
    // The connection is registered after the handshake has been answered.
    WaitUntil([&] { return service_->Stats().connections > before; });
    return std::move(*client);
  }

  std::string Log() const { return testsupport::ReadFile(stderr_log_.path); }

  // Waits until the log holds `text`; fails the test when it does not in time.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    const bool found = WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
    EXPECT_TRUE(found) << "no log line with: " << text << "\nlog:\n" << Log();
    return found;
  }

  testsupport::TempDir dir_;
  testsupport::CapturedLog stderr_log_;
  std::shared_ptr<util::Logger> logger_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  std::shared_ptr<analytics::IAnalyticsSession> session_;
  std::shared_ptr<RPCService> service_;
  std::unique_ptr<http::Server> server_;
  std::future<util::Error> served_;
};

// Collects what result listeners get, in order.
class ListenerLog {
 public:
  struct Settled {
    std::optional<util::JsonValue> result;
    std::optional<RPCError> error;
  };

  RPCListenerResult Listener(const std::string& name) {
    return [this, name](std::optional<util::JsonValue> result, std::optional<RPCError> error) {
      std::lock_guard lock(mu_);
      settled_.emplace_back(name, Settled{std::move(result), std::move(error)});
      changed_.notify_all();
    };
  }
  // Waits for `count` settlements in all.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return settled_.size() >= count; });
  }
  std::vector<std::pair<std::string, Settled>> settled() {
    std::lock_guard lock(mu_);
    return settled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Settled>> settled_;
};

inline std::string Encode(const util::JsonValue& value) {
  util::Result<std::string> text = util::EncodeJSON(value);
  return text.ok() ? *text : "<" + text.error().Message() + ">";
}

}  // namespace kuv
