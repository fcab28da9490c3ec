// One accepted HTTP connection: reads a request on its strand, has a worker run the
// router on it, writes the answer, and goes on while the client keeps it alive.
// Internal to the http module.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/context.h"
#include "http/server_core.h"

namespace http::internal {

// A request parser that refuses a header field too long to be stored (the library's
// own parser would throw) as a too-large header.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

class Connection : public Closable, public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core);
  ~Connection() override;

  void Start();
  void CloseNow() override;

 private:
  using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  void OnBody(boost::beast::error_code ec);
  // Runs the chain on `ctx` (on whichever thread calls it) and catches what escapes.
  static void RunChain(Context& ctx, Resolution resolution);
  void Finish(std::shared_ptr<Context> ctx, std::shared_ptr<BeastRequest> request);
  void Respond(std::shared_ptr<Context> ctx, std::shared_ptr<BeastRequest> request);
  void Upgrade(std::shared_ptr<Context> ctx, std::shared_ptr<BeastRequest> request);
  void AnswerBadRequest(boost::beast::http::status status, std::string_view text);
  void OnWritten(bool keep_alive, boost::beast::error_code ec);
  void Shutdown();
  // Runs a step of this connection on its strand; an exception that escapes it is
  // logged and closes this connection only.
  template <typename Step>
  void Guarded(Step&& step);

  boost::beast::tcp_stream stream_;
  std::shared_ptr<ServerCore> core_;
  std::string remote_address_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The answer being written; kept until its write has completed.
  std::shared_ptr<void> answer_;
  bool closed_ = false;
};

}  // namespace http::internal
