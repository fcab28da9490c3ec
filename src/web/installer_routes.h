// The routes of an installer family: create an installer from a local path, a download
// URL or a store id, watch its state and metadata, start it, and finish it with what the
// user accepted or cancel it. The extension and the module installers answer alike; what
// tells them apart is their `Family`:
//   - records: State, Metadata, CreatePathRequest, CreateURLRequest, CreateIDRequest
//     and FinishRequest, each request with a DecodeJSON found by lookup;
//   - kNames (InstallerRouteNames) and Area(): its group, texts and events;
//   - kGetList, kGetState, kGetMetadata, kStart, kCancel: its engine operations;
//   - kCreatePath, kCreateURL, kCreateID and kFinish: how a body's values reach the
//     engine;
//   - FinishProperties: the properties of its finish event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "kuv/api/page.h"
#include "util/error.h"
#include "web/engine_route_service.h"
#include "web/route_errors.h"

namespace web {

struct InstallerRouteNames {
  // The route group, such as "/v1/extension-installer".
  const char* group;
  // The query key that filters the list by the installed item's id, such as "extension".
  const char* list_filter;
  // The create-id event's properties for the body's id and version, such as
  // "extension.id" and "extension.version".
  const char* item_id_property;
  const char* item_version_property;
  // The success events.
  const char* create_path_event;
  const char* create_url_event;
  const char* create_id_event;
  const char* start_event;
  const char* finish_event;
  const char* cancel_event;
};

template <typename Family>
class InstallerService : public EngineRouteService<typename Family::Engine> {
 public:
  using State = typename Family::State;
  using Metadata = typename Family::Metadata;

  using Base = EngineRouteService<typename Family::Engine>;
  using Base::Body;
  using Base::CommandByID;
  using Base::engine;
  using Base::EngineOk;
  using Base::Event;
  using Base::GetByID;
  using Base::Id;
  using Base::Paging;

  InstallerService(std::shared_ptr<typename Family::Engine> engine,
                   std::shared_ptr<analytics::IAnalyticsSession> session)
      : Base(std::move(engine), std::move(session), Family::Area()) {}

  void OnInstallerList(http::Context& ctx) const {
    const std::optional<QueryList> paging = Paging(ctx);
    if (!paging) return;
    const std::string item_id = ctx.Query(Family::kNames.list_filter).value_or("");
    ReplyPage(ctx, (engine().*Family::kGetList)(paging->limit, paging->offset, item_id));
  }

  void OnInstallerCreatePath(http::Context& ctx) const {
    Create<typename Family::CreatePathRequest>(
        ctx, Family::kCreatePath, Family::kNames.create_path_event,
        [](const typename Family::CreatePathRequest& request) -> analytics::Properties {
          return {{"path", request.path}};
        });
  }

  void OnInstallerCreateURL(http::Context& ctx) const {
    Create<typename Family::CreateURLRequest>(
        ctx, Family::kCreateURL, Family::kNames.create_url_event,
        [](const typename Family::CreateURLRequest& request) -> analytics::Properties {
          return {{"url", request.url}, {"version", request.version}};
        });
  }

  void OnInstallerCreateID(http::Context& ctx) const {
    Create<typename Family::CreateIDRequest>(
        ctx, Family::kCreateID, Family::kNames.create_id_event,
        [](const typename Family::CreateIDRequest& request) -> analytics::Properties {
          return {{Family::kNames.item_id_property, request.id},
                  {Family::kNames.item_version_property, request.version}};
        });
  }

  void OnInstallerState(http::Context& ctx) const { GetByID(ctx, "state", Family::kGetState); }

  void OnInstallerMetadata(http::Context& ctx) const {
    GetByID(ctx, kRecordItself, Family::kGetMetadata);
  }

  void OnInstallerStart(http::Context& ctx) const {
    CommandByID(ctx, Family::kStart, Family::kNames.start_event, "installer.id");
  }

  void OnInstallerFinish(http::Context& ctx) const {
    const std::optional<std::string> id = Id(ctx);
    if (!id) return;
    typename Family::FinishRequest request;
    if (!Body(ctx, &request)) return;
    const util::Result<Metadata> metadata = Family::kFinish(engine(), *id, request);
    if (!EngineOk(ctx, metadata)) return;
    Event(Family::kNames.finish_event, Family::FinishProperties(*id, request, *metadata));
    ReplyNamed(ctx, "metadata", kuv::ToJSON(*metadata));
  }

  void OnInstallerCancel(http::Context& ctx) const {
    CommandByID(ctx, Family::kCancel, Family::kNames.cancel_event, "installer.id");
  }

 private:
  // Reads the body, has the engine `create` the installer, reports `event` with the
  // body's `properties` and the new installer's id, and answers with its state.
  template <typename Request, typename CreateCall, typename BodyProperties>
  void Create(http::Context& ctx, const CreateCall& create, const char* event,
              const BodyProperties& properties) const {
    Request request;
    if (!Body(ctx, &request)) return;
    const util::Result<State> state = create(engine(), request);
    if (!EngineOk(ctx, state)) return;
    analytics::Properties reported = properties(request);
    reported.emplace("installer.id", state->id);
    Event(event, std::move(reported));
    ReplyNamed(ctx, "state", kuv::ToJSON(*state));
  }
};

// Registers the family's routes under its group, in this order.
template <typename Family>
void RegisterInstallerRoutes(const http::RouteGroup& root,
                             std::shared_ptr<typename Family::Engine> engine,
                             std::shared_ptr<analytics::IAnalyticsSession> session) {
  using S = InstallerService<Family>;
  const auto service = std::make_shared<const S>(std::move(engine), std::move(session));
  const http::RouteGroup group = root.Group(Family::kNames.group);
  group.GET("/list", Bind(service, &S::OnInstallerList));
  group.POST("/create-path", Bind(service, &S::OnInstallerCreatePath));
  group.POST("/create-url", Bind(service, &S::OnInstallerCreateURL));
  group.POST("/create-id", Bind(service, &S::OnInstallerCreateID));
  group.GET("/:id/state", Bind(service, &S::OnInstallerState));
  group.GET("/:id/metadata", Bind(service, &S::OnInstallerMetadata));
  group.PUT("/:id/start", Bind(service, &S::OnInstallerStart));
  group.DELETE("/:id/finish", Bind(service, &S::OnInstallerFinish));
  group.DELETE("/:id/cancel", Bind(service, &S::OnInstallerCancel));
}

}  // namespace web
