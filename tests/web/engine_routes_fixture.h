// A router with the four engine-backed route families on a scripted engine, and a
// recording analytics session, for tests that drive the routes without a socket.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "http/context.h"
#include "http/router.h"
#include "http/url.h"
#include "support/fake_engine.h"
#include "support/recording_analytics.h"
#include "util/json.h"
#include "web/extension_installer_routes.h"
#include "web/extension_routes.h"
#include "web/module_installer_routes.h"
#include "web/module_routes.h"
#include "web/reply.h"

namespace web {

// What the context holds once the router has returned. The content type is empty when the route
// set none.
struct RouteReply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// An event as reported: its name and properties.
struct ReportedEvent {
  std::string id;
  analytics::Properties properties;

  // Lets a test compare whole lists of events, so a surplus event, a different order or an extra
  // property fails it too.
  friend bool operator==(const ReportedEvent&, const ReportedEvent&) = default;
};

// GoogleTest finds this function by its name and the argument's namespace and uses it in failure
// messages, which then show the properties as JSON. A value that cannot be encoded prints as "?".
inline void PrintTo(const ReportedEvent& event, std::ostream* out) {
  *out << event.id << " {";
  for (const auto& [key, value] : event.properties) {
    const util::Result<std::string> text = util::EncodeJSON(value);
    *out << key << ": " << (text.ok() ? *text : "?") << "; ";
  }
  *out << "}";
}

class EngineRoutesTest : public testing::Test {
 protected:
  EngineRoutesTest()
      : analytics_(testsupport::RecordingAnalytics::Create()),
        engine_(std::make_shared<testing::NiceMock<testsupport::FakeEngine>>()) {
    // All four families report to this one session. Whatever was recorded during the set-up is
    // cleared at the end, so Events() starts with the first request.
    const std::shared_ptr<analytics::IAnalyticsSession> session = analytics_->NewRootSession();
    RegisterExtension(router_.root(), engine_, session);
    RegisterExtensionInstaller(router_.root(), engine_, session);
    RegisterModule(router_.root(), engine_, session);
    RegisterModuleInstaller(router_.root(), engine_, session);
    analytics_->ClearCalls();
  }

  // Builds the request by hand and splits the target at the first question mark: "/list?limit=10"
  // gives the path "/list" and the query "limit=10". Without one, substr takes the whole target
  // and the query stays empty. The path must have valid percent escapes, since the decoded value
  // is taken unchecked.
  RouteReply Serve(const std::string& method, const std::string& target, std::string body = "") {
    http::Request request;
    request.method = method;
    request.target = target;
    const std::size_t question = target.find('?');
    request.raw_path = target.substr(0, question);
    request.path = http::PercentDecode(request.raw_path, false).value();
    if (question != std::string::npos) request.raw_query = target.substr(question + 1);
    request.body = std::move(body);
    http::Context ctx(std::move(request));
    router_.Serve(ctx);
    return {ctx.status(), ctx.body(),
            std::string(ctx.response_headers().Get("Content-Type").value_or(""))};
  }

  std::vector<ReportedEvent> Events() const {
    std::vector<ReportedEvent> events;
    for (const testsupport::AnalyticsCall& call : analytics_->Events()) {
      events.push_back({call.identifier, call.properties});
    }
    return events;
  }

  void ClearEvents() { analytics_->ClearCalls(); }

  testsupport::FakeEngine& engine() { return *engine_; }

  http::Router router_;
  std::shared_ptr<testsupport::RecordingAnalytics> analytics_;
  std::shared_ptr<testing::NiceMock<testsupport::FakeEngine>> engine_;
};

// {"name": <record as the engine's JSON form>}
template <typename T>
std::string Named(const std::string& name, const T& record) {
  // ToJSON is found through the namespace of T, so kuv records need no qualification here.
  return "{\"" + name + "\":" + util::EncodeJSON(ToJSON(record)).value() + "}";
}

// The body of an error reply: Message("Missing ID") is {"message":"Missing ID"}. The encoder takes
// care of quotes in the text.
inline std::string Message(const std::string& text) {
  util::JsonValue object = util::JsonValue::EmptyObject();
  object.Set("message", text);
  return util::EncodeJSON(object).value();
}

}  // namespace web
