#include "http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/io_relief.h"
#include "http/server_core.h"
#include "util/worker_pool.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

util::Error SocketError(std::string_view op, const std::string& address,
                        const boost::system::error_code& ec) {
  const std::string text = ec.category() == boost::system::system_category()
                               ? util::ErrnoText(ec.value())
                               : ec.message();
  return util::Errorf("{} tcp {}: {}", op, address, text);
}

util::Result<tcp::endpoint> ParseAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return util::Errorf("listen tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  const std::string_view port_text = std::string_view(address).substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return util::Errorf("listen tcp {}: invalid port", address);
  }
  boost::system::error_code address_ec;
  const asio::ip::address ip = asio::ip::make_address(host, address_ec);
  if (address_ec) return util::Errorf("listen tcp {}: invalid address", address);
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

// Failures that pass: the next accept may well succeed.
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::try_again || ec == asio::error::interrupted;
}

void ReportTo(const std::function<void(std::string_view)>& error_log, std::string_view message) {
  if (error_log) {
    error_log(message);
  } else {
    std::cerr << message << std::endl;
  }
}

// Each I/O thread runs an I/O context of its own, and a connection stays on one of them
// for its life. A context shared by several threads makes the thread that takes an event
// from the kernel wake another to watch the kernel meanwhile: a second context switch
// for every message. (A lent thread's stand-in runs its context too, so the contexts are
// made for more than one thread.)
std::vector<std::unique_ptr<asio::io_context>> MakeIoContexts(int io_threads) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < std::max(1, io_threads); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>());
  }
  return contexts;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, std::shared_ptr<const Router> router)
      : contexts(MakeIoContexts(options.io_threads)),
        workers(options.min_workers, options.max_workers),
        core(std::make_shared<internal::ServerCore>(std::move(options), std::move(router),
                                                    &workers)),
        acceptor(asio::make_strand(*contexts.front())),
        retry_timer(acceptor.get_executor()),
        // Not the core: an I/O thread let go keeps the report, and must not keep the
        // router and what its handlers hold.
        relief([error_log = core->options.error_log](
                   std::string_view message) { ReportTo(error_log, message); },
               core->options.replace_lent_io_thread_after) {
    for (const auto& context : contexts) work.push_back(asio::make_work_guard(*context));
  }

  // The context of the next accepted connection, in turn.
  asio::io_context& NextContext() { return *contexts[next_context++ % contexts.size()]; }

  void Accept() {
    acceptor.async_accept(
        asio::make_strand(NextContext()), [this](boost::system::error_code ec, tcp::socket socket) {
          if (ec) {
            if (core->IsClosed() || ec == asio::error::operation_aborted) return;
            if (IsTemporaryAcceptError(ec)) {
              retry_timer.expires_after(std::chrono::milliseconds(50));
              retry_timer.async_wait([this](boost::system::error_code timer_ec) {
                if (!timer_ec && !core->IsClosed()) Accept();
              });
              return;
            }
            EndServing(SocketError("accept", bound, ec));
            return;
          }
          auto connection = std::make_shared<internal::Connection>(std::move(socket), core);
          if (core->AddConnection(connection)) {
            connection->Start();
          } else {
            connection->CloseNow();
          }
          Accept();
        });
  }

  void EndServing(util::Error err) {
    std::lock_guard lock(core->mu);
    if (!serve_error && !core->closed) serve_error = std::move(err);
    ended = true;
    ended_cv.notify_all();
  }

  void Close() {
    std::vector<std::shared_ptr<internal::Closable>> connections;
    {
      std::lock_guard lock(core->mu);
      if (core->closed) return;
      core->closed = true;
      for (auto& [key, weak] : core->connections) {
        if (auto connection = weak.lock()) connections.push_back(std::move(connection));
      }
      core->connections.clear();
      ended_cv.notify_all();
    }
    asio::post(acceptor.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      retry_timer.cancel();
    });
    for (auto& connection : connections) connection->CloseNow();
  }

  bool OnOwnThread() const { return workers.RunsOnThisThread() || relief.RunsOnThisThread(); }

  // Everything the destructor does, on a thread that is none of the server's own.
  void Teardown() {
    Close();
    work.clear();
    for (const auto& context : contexts) context->stop();
    relief.Stop();
    workers.Shutdown();

    // Upgraded connections may be kept by their owners beyond the server: end them now
    // (a close posted to the strand would never run), then free their sockets while
    // the I/O context they belong to still exists. What their owners do with them
    // afterwards fails cleanly.
    std::vector<std::shared_ptr<internal::Detachable>> websockets;
    {
      std::lock_guard lock(core->mu);
      for (auto& [key, weak] : core->websockets) {
        if (auto socket = weak.lock()) websockets.push_back(std::move(socket));
      }
    }
    for (auto& socket : websockets) socket->EndWithServer();
    websockets.clear();
    std::unique_lock io_lock(core->io_mu);
    for (auto& [key, objects] : core->io_objects) objects->Release();
    core->io_objects.clear();
    core->io_released = true;
  }

  // Declared first so that they are destroyed last: the queued handlers they free still
  // point at the members below.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  util::WorkerPool workers;
  std::shared_ptr<internal::ServerCore> core;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_context = 0;  // on the acceptor's strand
  // The I/O threads and their stand-in.
  internal::IoRelief relief;
  std::string bound;
  bool listening = false;
  bool serving = false;

  // Guarded by core->mu.
  std::condition_variable ended_cv;
  bool ended = false;
  util::Error serve_error;
};

void internal::ServerCore::ReportFailure(std::string_view message) const {
  ReportTo(options.error_log, message);
}

Server::Server(ServerOptions options, std::shared_ptr<const Router> router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

Server::~Server() {
  if (impl_->OnOwnThread()) {
    // The teardown joins this very thread: another one does it, once this task is done.
    util::RunOffOwnThreads([impl = std::shared_ptr<Impl>(std::move(impl_))] { impl->Teardown(); });
    return;
  }
  impl_->Teardown();
}

util::Error Server::Listen() {
  Impl& impl = *impl_;
  if (impl.listening) return util::NewError("server is already listening");
  const std::string& address = impl.core->options.address;
  util::Result<tcp::endpoint> endpoint = ParseAddress(address);
  if (!endpoint.ok()) return endpoint.error();

  boost::system::error_code ec;
  impl.acceptor.open(endpoint->protocol(), ec);
  if (ec) return SocketError("listen", address, ec);
  impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl.acceptor.bind(*endpoint, ec);
  if (ec) {
    impl.acceptor.close();
    return SocketError("listen", address, ec);
  }
  impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl.acceptor.close();
    return SocketError("listen", address, ec);
  }
  const tcp::endpoint local = impl.acceptor.local_endpoint(ec);
  impl.core->port = local.port();
  impl.bound = local.address().to_string() + ":" + std::to_string(local.port());
  impl.listening = true;
  std::vector<asio::io_context*> contexts;
  for (const auto& context : impl.contexts) contexts.push_back(context.get());
  impl.relief.Start(contexts);
  return {};
}

std::uint16_t Server::port() const { return impl_->listening ? impl_->core->port : 0; }

std::string Server::bound_address() const { return impl_->bound; }

util::Error Server::Serve() {
  Impl& impl = *impl_;
  if (!impl.listening) return util::NewError("server is not listening");
  if (impl.serving) return util::NewError("server is already serving");
  impl.serving = true;
  asio::post(impl.acceptor.get_executor(), [&impl] {
    if (!impl.core->IsClosed()) impl.Accept();
  });
  std::unique_lock lock(impl.core->mu);
  impl.ended_cv.wait(lock, [&impl] { return impl.ended || impl.core->closed; });
  if (impl.core->closed) return {};
  // Serving ended on its own: the listener goes with it, not with the server object.
  asio::post(impl.acceptor.get_executor(), [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  });
  return impl.serve_error;
}

void Server::Close() { impl_->Close(); }

bool Server::closed() const { return impl_->core->IsClosed(); }

}  // namespace http
