/*
 * Gives the RPC service its public calls and its threads, and leaves the protocol work to
 * RPCServiceCore. Calls are forwarded to the core, with plain handlers and listeners first wrapped
 * into the fuller forms it takes. The core is handed the worker pool and the timer context, so
 * destruction closes it first and ends the threads after. NewRPCService also starts the start-up
 * queue's timer and adds the route.
 */
#include "kuv/rpc/rpc_service.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <utility>

#include "kuv/rpc/rpc_service_core.h"

namespace kuv {

namespace asio = boost::asio;

// The service's own threads: one for its timers, a pool for handlers and listeners.
struct RPCService::Threads {
  explicit Threads(const RPCServiceOptions& options)
      : pool(std::make_shared<util::WorkerPool>(options.min_workers, options.max_workers)),
        timers(std::make_shared<asio::io_context>(1)),
        work(asio::make_work_guard(*timers)),
        timer_thread([io = timers] { io->run(); }) {}
  bool OnOwnThread() const {
    return pool->RunsOnThisThread() || timer_thread.get_id() == std::this_thread::get_id();
  }
  ~Threads() {
    work.reset();
    // Makes run() return without waiting for pending timers, as it would if only the guard were
    // dropped.
    timers->stop();
    timer_thread.join();
    pool->Shutdown();
  }

  std::shared_ptr<util::WorkerPool> pool;
  std::shared_ptr<asio::io_context> timers;
  // Must stay before timer_thread, as members are built in this order: without the guard run()
  // could find no work and return at once.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread timer_thread;
};

RPCService::RPCService(std::shared_ptr<util::Logger> logger,
                       std::shared_ptr<analytics::IAnalyticsSession> analytics,
                       RPCServiceOptions options)
    : threads_(std::make_unique<Threads>(options)) {
  core_ = std::make_shared<RPCServiceCore>(std::move(logger), std::move(analytics), options,
                                           threads_->pool, threads_->timers);
}

RPCService::~RPCService() {
  core_->Close();
  // The empty lambda below only carries the threads; ~Threads runs when the last copy of it goes.
  if (threads_->OnOwnThread()) {
    // A thread cannot join itself: the threads go on another one, after this task.
    util::RunOffOwnThreads([threads = std::shared_ptr<Threads>(std::move(threads_))] {});
    return;
  }
  // Joins while core_ is still held, so the core outlives the last callbacks.
  threads_.reset();
}

RPCHandlerToken RPCService::Register(const std::string& method, const std::string& receiver,
                                     RPCListenerRequest handler) {
  return core_->Register(method, receiver,
                         [handler = std::move(handler)](const RPCRequest& request, RPCReply reply) {
                           // Replies before returning, so a plain handler leaves no answer of its
                           // own outstanding.
                           reply(handler(request.params));
                         });
}

RPCHandlerToken RPCService::RegisterLater(const std::string& method, const std::string& receiver,
                                          RPCListenerRequestLater handler) {
  return core_->Register(method, receiver, std::move(handler));
}

void RPCService::Unregister(const std::string& method, const std::string& receiver,
                            RPCHandlerToken token) {
  core_->Unregister(method, receiver, token);
}

util::Error RPCService::SendRequest(const std::string& receiver, const std::string& method,
                                    const std::vector<util::JsonValue>& params,
                                    RPCListenerResult listener) {
  // Stays empty for a null listener, which marks a notice; a wrapper would look set and then call
  // an empty function.
  RPCListenerResultHere here;
  if (listener) {
    here = [listener = std::move(listener)](std::optional<util::JsonValue> result,
                                            std::optional<RPCError> error, const RPCSettleHere&) {
      listener(std::move(result), std::move(error));
    };
  }
  return core_->SendRequest(receiver, method, params, std::move(here));
}

util::Error RPCService::SendRequestWithHook(const std::string& receiver, const std::string& method,
                                            const std::vector<util::JsonValue>& params,
                                            RPCListenerResultHere listener) {
  return core_->SendRequest(receiver, method, params, std::move(listener));
}

void RPCService::Close() { core_->Close(); }

RPCServiceStats RPCService::Stats() const { return core_->Stats(); }

util::Result<std::shared_ptr<RPCService>> NewRPCService(
    const http::RouteGroup& group, std::shared_ptr<util::Logger> logger,
    std::shared_ptr<analytics::IAnalyticsSession> analytics, RPCServiceOptions options) {
  auto service = std::make_shared<RPCService>(std::move(logger), std::move(analytics), options);
  service->core_->StartStartupQueueTimer();
  group.GET("/v1/extension/rpc",
            [weak = std::weak_ptr<RPCServiceCore>(service->core_)](http::Context& ctx) {
              if (auto core = weak.lock()) {
                core->ServeHandshake(ctx);
              } else {
                ctx.Write(503, "text/plain; charset=utf-8", "503 Service Unavailable");
              }
            });
  return service;
}

}  // namespace kuv
