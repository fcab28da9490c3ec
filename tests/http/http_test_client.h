// A blocking HTTP/1.1 client for tests of the server: one kept-alive connection to
// 127.0.0.1, raw targets sent exactly as given, and a receive time limit so that a
// broken server fails the test instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name (case ignored); empty when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return true;
    }
    return false;
  }
};

class HttpTestClient {
 public:
  explicit HttpTestClient(std::uint16_t port) : port_(port), socket_(io_) {}

  // Sends one request on the kept connection (opening it when needed); nullopt when the
  // connection failed or was closed by the server without an answer.
  std::optional<ClientResponse> Send(
      const std::string& method, const std::string& target, const std::string& body = "",
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace http = boost::beast::http;
    if (!socket_.is_open() && !Connect()) return std::nullopt;
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    bool has_host = false;
    for (const auto& [name, value] : headers) {
      if (boost::beast::iequals(name, "Host")) has_host = true;
    }
    if (!has_host) request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();

    boost::beast::error_code ec;
    // A signal that lands on this thread (a child of the server ending, say) interrupts a
    // blocking call; the serializer and the parser go on where it stopped.
    http::request_serializer<http::string_body> serializer(request);
    do {
      http::write(socket_, serializer, ec);
    } while (ec == boost::asio::error::interrupted);
    if (ec) return Fail();
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    parser.skip(method == "HEAD");
    do {
      http::read(socket_, buffer_, parser, ec);
    } while (ec == boost::asio::error::interrupted);
    if (ec) return Fail();
    ClientResponse response;
    response.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = parser.get().body();
    if (!parser.get().keep_alive()) Close();
    return response;
  }

  // Writes raw bytes and reads until the server closes or the time limit passes.
  std::string SendRaw(const std::string& bytes) {
    if (!socket_.is_open() && !Connect()) return "";
    boost::beast::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    std::string received;
    char chunk[4096];
    for (;;) {
      const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
      if (ec) break;
      received.append(chunk, n);
    }
    Close();
    return received;
  }

  bool connected() const { return socket_.is_open(); }

  void Close() {
    boost::beast::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    buffer_.clear();
  }

 private:
  bool Connect() {
    boost::beast::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return false;
    timeval limit{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return true;
  }

  std::nullopt_t Fail() {
    Close();
    return std::nullopt;
  }

  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace testsupport
