// A web server running on 127.0.0.1 for the route tests, with a client to call it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_test_client.h"
#include "support/wait_until.h"
#include "util/json.h"
#include "util/std_log.h"
#include "web/server.h"

namespace web {

class RunningServer {
 public:
  RunningServer(Config config, Services services, ServerOptions options = {}) {
    options.standard_output = &stdout_;
    // The address line of the standard text log is not what these tests look at.
    previous_log_ = util::SetStdLogOutput(
        [](std::string_view line) -> util::Result<size_t> { return line.size(); });
    server_ = Server::NewServer(std::move(config), std::move(services), std::move(options)).value();
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
    testsupport::WaitUntil([this] { return server_->port() != 0; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(5));
    EXPECT_NE(server_->port(), 0);
  }
  ~RunningServer() {
    server_->Close();
    run_.wait();
    util::SetStdLogOutput(previous_log_);
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Server& server() { return *server_; }

  // One request on a connection of its own; nullopt when the connection closed unanswered.
  std::optional<testsupport::ClientResponse> TrySend(const std::string& method,
                                                     const std::string& target,
                                                     const std::string& body = "") {
    testsupport::HttpTestClient client(server_->port());
    return client.Send(method, target, body);
  }
  testsupport::ClientResponse Send(const std::string& method, const std::string& target,
                                   const std::string& body = "") {
    std::optional<testsupport::ClientResponse> response = TrySend(method, target, body);
    EXPECT_TRUE(response) << method << " " << target;
    return response.value_or(testsupport::ClientResponse{});
  }

 private:
  util::StdLogOutput previous_log_;
  std::ostringstream stdout_;
  std::shared_ptr<Server> server_;
  std::future<util::Error> run_;
};

// A JSON reply as a value, for comparisons that do not depend on member order.
inline util::JsonValue ParseReply(const testsupport::ClientResponse& response) {
  util::Result<util::JsonValue> value = util::ParseJSON(response.body);
  EXPECT_TRUE(value.ok()) << response.body;
  return value.ok() ? *value : util::JsonValue();
}

}  // namespace web
