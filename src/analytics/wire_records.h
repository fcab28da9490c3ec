// The records the service queues and uploads, in the byte forms the store reads: keys in
// a fixed order, ids that are always written, the rest left out when empty.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "util/error.h"
#include "util/json.h"

namespace analytics {

// Property name to the JSON text of its value, in name order.
using EncodedProperties = std::vector<std::pair<std::string, std::string>>;

struct RequestIdentify {
  std::string user_id;
  EncodedProperties properties;
  std::string time;
};

struct RequestEvent {
  std::string user_id;
  std::string identifier;
  std::string parent_session_id;
  EncodedProperties properties;
  std::string time;
};

// What names a session: enough to report a heartbeat for it.
struct SessionRef {
  std::string user_id;
  std::string session_id;
  std::string identifier;
  std::string parent_session_id;
};

struct RequestSession {
  SessionRef session;
  bool ended = false;
  EncodedProperties properties;
  std::string time;
};

inline constexpr std::string_view kEntryIdentify = "identify";
inline constexpr std::string_view kEntryEvent = "event";
inline constexpr std::string_view kEntrySession = "session";

struct RequestBatchEntry {
  std::string type;
  // The record's JSON text exactly as it was encoded when queued.
  std::string value;
};

// Entries of a saved batch: "type" and "value" (kept as its compact JSON text).
util::Error DecodeJSON(const util::JsonValue& value, RequestBatchEntry* out);

struct RequestBatch {
  std::vector<RequestBatchEntry> batch;
};

// Encodes each value on its own; a value that cannot be encoded is left out and its
// failure ("failed to marshal property <name>: ...") added to `failures`.
EncodedProperties EncodeProperties(const Properties& properties,
                                   std::vector<util::Error>* failures);

util::Result<std::string> EncodeRequest(const RequestIdentify& record);
util::Result<std::string> EncodeRequest(const RequestEvent& record);
util::Result<std::string> EncodeRequest(const RequestSession& record);

// {"batch":[{"type":...,"value":...},...]}, or {"batch":null} without entries.
util::Result<std::string> EncodeBatch(const RequestBatch& batch);
// Reads a batch back from its JSON text (a saved batch file).
util::Result<RequestBatch> DecodeBatch(std::string_view text);

// The "time" of a record: local time, "Z" for a zero offset, else the offset.
std::string RecordTime(std::chrono::system_clock::time_point time);

}  // namespace analytics
