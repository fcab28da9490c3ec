// Usage analytics as components see it: the service, an identified user, and sessions
// of that user. Components are handed a session and report through it; a component that
// lives inside another opens a child session of its parent's. No operation reports a
// failure to its caller: the service logs what it cannot encode or send.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/json_object_text.h"
#include "util/json_shape.h"

namespace analytics {

// Property name to value. Values are encoded one by one when a record is queued, so a
// value that cannot be encoded costs only itself.
using Properties = std::map<std::string, util::JsonValue>;

// The properties of a record from the platform, kept as the compact JSON text of their
// object as it arrived (values keep their literal text): an object of many small members
// costs about its own size. The service writes the members in name order, the last of
// duplicate names winning, as it writes a table.
using RemoteProperties = util::JsonObjectText;
// From a table (callers inside the process, tests).
RemoteProperties ToRemoteProperties(const Properties& properties);
// The members as a table: for small records only, as it builds one node per member.
Properties ToTable(const RemoteProperties& properties);

// Records passed in by callers: an id and properties.
struct User {
  // The installation's analytics user id.
  std::string id;
  Properties properties;
};

struct Event {
  // A dotted lower-case name, such as "control.kuv.engine.create".
  std::string id;
  Properties properties;
};

struct Session {
  // Such as "control.system.session".
  std::string id;
  Properties properties;
};

// Records the platform sends through the local HTTP API. Their property values are the
// JSON values as they arrived (numbers keep their literal text). Empty ids are filled
// with the service's defaults (the current user, the first session).
struct RemoteIdentify {
  std::string user_id;
  RemoteProperties properties;
};

struct RemoteEvent {
  std::string user_id;
  std::string identifier;
  std::string parent_session_id;
  RemoteProperties properties;
};

struct RemoteSession {
  std::string user_id;
  std::string session_id;
  std::string identifier;
  bool ended = false;
  std::string parent_session_id;
  RemoteProperties properties;
};

// Decoders with the system's reading rules (keys without regard to case, unknown keys
// ignored, null leaves a field as it was). Keys: "user_id", "identifier",
// "parent_session_id", "session_id", "ended", "properties" (an object).
util::Error DecodeJSON(const util::JsonValue& value, RemoteIdentify* out);
util::Error DecodeJSON(const util::JsonValue& value, RemoteEvent* out);
util::Error DecodeJSON(const util::JsonValue& value, RemoteSession* out);
// What those decoders read of a document: the properties are kept as their raw text.
const util::JsonShape& JsonShapeOf(const RemoteIdentify*);
const util::JsonShape& JsonShapeOf(const RemoteEvent*);
const util::JsonShape& JsonShapeOf(const RemoteSession*);

class IAnalyticsUser;
class IAnalyticsSession;

// The service.
class IAnalytics {
 public:
  virtual ~IAnalytics() = default;

  // Stops the periodic report and reports one last time.
  virtual void Close() = 0;
  // Reports now; returns when the report is done.
  virtual void Flush() = 0;
  // Queues an identify record; the user becomes the current user.
  virtual std::shared_ptr<IAnalyticsUser> Identify(const User& user) = 0;
  virtual void RemoteEvent(const analytics::RemoteEvent& event) = 0;
  virtual void RemoteIdentify(const analytics::RemoteIdentify& identify) = 0;
  // An ended session leaves the active sessions; any other joins them (or stays).
  virtual void RemoteSession(const analytics::RemoteSession& session) = 0;
  // Turns uploading on or off and keeps the choice.
  virtual void SetEnabled(bool enabled) = 0;
};

// An identified user. Immutable.
class IAnalyticsUser {
 public:
  virtual ~IAnalyticsUser() = default;

  // An event of this user outside any session.
  virtual void Event(const analytics::Event& event) = 0;
  virtual std::shared_ptr<IAnalytics> GetAnalytics() = 0;
  // Opens a top-level session, which becomes active.
  virtual std::shared_ptr<IAnalyticsSession> NewSession(const analytics::Session& session) = 0;
  // Queues an identify record; this user becomes the current user.
  virtual void SetProperties(const Properties& properties) = 0;
};

// A session of a user. Immutable: ending it does not invalidate the handle, and later
// operations queue further records (SetProperties makes it active again).
class IAnalyticsSession {
 public:
  virtual ~IAnalyticsSession() = default;

  // Marks the session ended, without properties; it leaves the active sessions.
  virtual void End() = 0;
  // An event whose parent session is this one.
  virtual void Event(const analytics::Event& event) = 0;
  virtual std::shared_ptr<IAnalyticsUser> GetUser() = 0;
  // Opens a child session of this one, which becomes active.
  virtual std::shared_ptr<IAnalyticsSession> NewSession(const analytics::Session& session) = 0;
  // Updates the session's properties; the session stays (or becomes) active.
  virtual void SetProperties(const Properties& properties) = 0;
};

}  // namespace analytics
