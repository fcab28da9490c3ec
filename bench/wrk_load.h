// Load for benchmarks of the local web server: wrk when it is installed, else the same
// number of kept-alive clients in this process, on one target for a few seconds.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sysutil/process.h"

namespace benchload {

// Numbers of one run, in the same form from either driver. The driver field points at a string
// literal, so a copy may outlive the call that made it.
struct Load {
  double rate = 0;      // requests per second
  double requests = 0;  // answered in all
  long failures = 0;    // answers other than 2xx, or broken connections
  const char* driver = "";
};

// From wrk's summary lines.
inline Load DriveWithWrk(uint16_t port, const std::string& target, int connections, int seconds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  // wrk refuses to start with fewer connections than threads, so with -t4 a caller has to ask for
  // at least 4.
  const sysutil::ProcessOutput out = sysutil::RunProcess(
      "wrk",
      {"-t4", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", url});
  static const std::regex kRate(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex kTotal(R"(([0-9]+) requests in)");
  // wrk prints this line only when it has such answers to report, so its absence below counts as
  // 0.
  static const std::regex kNon2xx(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  std::smatch rate;
  std::smatch total;
  std::smatch non2xx;
  // A run that failed, or whose summary lacks either figure, comes back as rate 0 with one
  // failure, so it can't pass for a slow but valid run.
  if (out.error || !std::regex_search(out.stdout_data, rate, kRate) ||
      !std::regex_search(out.stdout_data, total, kTotal)) {
    return {0, 0, 1, "wrk"};
  }
  const long failures =
      std::regex_search(out.stdout_data, non2xx, kNon2xx) ? std::stol(non2xx[1]) : 0;
  return {std::stod(rate[1]), std::stod(total[1]), failures, "wrk"};
}

// Runs one thread per connection, each with its own io_context and blocking calls, so a client has
// one request in flight at a time. The threads hold references to the locals here, which is why
// they are joined before the return.
inline Load DriveInProcess(uint16_t port, const std::string& target, int connections, int seconds) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  using tcp = asio::ip::tcp;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&] {
      asio::io_context io;
      tcp::socket socket(io);
      beast::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) {
        failures.fetch_add(1);
        return;
      }
      bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
      request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
      // Lives as long as the connection: a read may take in bytes past the end of one response,
      // and the next read needs them.
      beast::flat_buffer buffer;
      // Looked at only between requests, so a client finishes the exchange it is in before it
      // leaves.
      while (!stop.load(std::memory_order_relaxed)) {
        bhttp::write(socket, request, ec);
        bhttp::response<bhttp::string_body> response;
        if (!ec) bhttp::read(socket, buffer, response, ec);
        if (ec) {
          failures.fetch_add(1);
          return;
        }
        // A 404 gives 4 and counts both as answered and as a failure; a 204 gives 2 and is only
        // answered.
        if (response.result_int() / 100 != 2) failures.fetch_add(1);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& client : clients) client.join();
  // Measured after the joins, so answers that arrived after the stop are matched by their time:
  // 30,600 answers in 3.06 s make 10,000 per second.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(done.load()) / elapsed, static_cast<double>(done.load()),
          failures.load(), "in-process client"};
}

// The search for wrk happens on the first call, and its result holds for the rest of the process.
inline Load Drive(uint16_t port, const std::string& target, int connections, int seconds) {
  static const bool have_wrk = sysutil::LookPath("wrk", std::nullopt).ok();
  return have_wrk ? DriveWithWrk(port, target, connections, seconds)
                  : DriveInProcess(port, target, connections, seconds);
}

}  // namespace benchload
