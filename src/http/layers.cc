/*
 * Builds handlers that do their work around ctx.Next(), which runs the rest of the chain. The log
 * layer reads the status only once that call has returned, so an exception passing through it
 * skips the line; recovery has to sit further in for a failed request to be logged with its 500.
 * Each returned handler keeps its own sink, and the helpers only format text.
 */
#include "http/layers.h"

#include <cxxabi.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "util/excerpt.h"
#include "util/json.h"

namespace http {
namespace {

std::string LocalClock(std::chrono::system_clock::time_point when) {
  // Every request of the same second shows the same text: make it once per thread.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  if (seconds != cached_second) {
    std::tm local{};
    localtime_r(&seconds, &local);
    cached_text = fmt::format("{:%Y/%m/%d - %H:%M:%S}", local);
    cached_second = seconds;
  }
  return cached_text;
}

// The unit follows the size: 1,234,000 ns is 1234 micros, which is past the first bound and prints
// as "1.234ms".
std::string FormatLatency(std::chrono::nanoseconds latency) {
  const double micros = static_cast<double>(latency.count()) / 1e3;
  if (micros < 1000) return fmt::format("{:.3f}µs", micros);
  if (micros < 1e6) return fmt::format("{:.3f}ms", micros / 1e3);
  return fmt::format("{:.3f}s", micros / 1e6);
}

// Works only inside a catch block, where the runtime still knows the exception in flight. The
// demangled name is allocated with malloc, hence the free deleter; when demangling fails, the raw
// type name is returned.
std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

std::string ClientIp(const std::string& remote_address) {
  const std::size_t colon = remote_address.rfind(':');
  return colon == std::string::npos ? remote_address : remote_address.substr(0, colon);
}

}  // namespace

Handler RequestLogLayer(LineSink sink) {
  return [sink = std::move(sink)](Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    const auto started_at = std::chrono::system_clock::now();
    ctx.Next();
    const auto latency = std::chrono::steady_clock::now() - start;
    sink(fmt::format("[HTTP] {} | {:3d} | {:>12} | {:>15} | {:<7} {}\n", LocalClock(started_at),
                     ctx.status(), FormatLatency(latency), ClientIp(ctx.request().remote_address),
                     ctx.method(), util::Quote(util::Excerpt(ctx.path()))));
  };
}

Handler RecoveryLayer(LineSink sink) {
  return [sink = std::move(sink)](Context& ctx) {
    // Filled within the catch blocks, since the exception and its type are out of reach after
    // them.
    std::string failure;
    try {
      ctx.Next();
      return;
    } catch (const std::exception& e) {
      failure = fmt::format("{}: {}", CurrentExceptionType(), e.what());
    } catch (...) {
      failure = CurrentExceptionType();
    }
    ctx.Abort();
    ctx.ResetResponse();
    ctx.SetStatus(500);
    const std::string report = fmt::format(
        "[Recovery] {} handler failed: {} {}\n{}\n", LocalClock(std::chrono::system_clock::now()),
        ctx.method(), util::Quote(ctx.request().target), failure);
    if (sink) {
      sink(report);
    } else {
      std::fputs(report.c_str(), stderr);
      std::fflush(stderr);
    }
  };
}

}  // namespace http
