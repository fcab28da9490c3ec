// The records the service queues and uploads, in the byte forms the store reads: keys in
// a fixed order, ids that are always written, the rest left out when empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "util/error.h"
#include "util/json.h"

namespace analytics {

// The "properties" object of a record as its compact JSON text, members in name order;
// a record without members leaves the object out.
class EncodedProperties {
 public:
  EncodedProperties() = default;
  // Members from their names and the JSON texts of their values, in the order given.
  EncodedProperties(  // NOLINT
      std::initializer_list<std::pair<std::string_view, std::string_view>> members);

  // Room for this many bytes of text, when a bound is known: long objects then grow
  // without copies.
  void Reserve(size_t bytes) { object_.reserve(bytes); }
  // Appends a member; `value` must be one compact JSON value in the system's form.
  void Add(std::string_view name, std::string_view value);
  // Appends a member with `value` written straight into the object's text: a long value
  // is not written out on its own first. On failure the object stays as it was.
  util::Error AddJSON(std::string_view name, const util::JsonValue& value);
  // Appends a member as util::AppendJsonMember writes it from `object`'s text.
  void AddFrom(std::string_view object, uint32_t offset);

  bool empty() const { return object_.empty(); }
  // "" without members.
  const std::string& text() const { return object_; }
  std::string Take() && { return std::move(object_); }

  friend bool operator==(const EncodedProperties&, const EncodedProperties&) = default;

 private:
  // Opens the object, or reopens it after its last member.
  void BeginMember();

  std::string object_;
};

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
// The same members as the table the object would decode into: in name order, the last of
// duplicate names winning, strings in the writer's form. Sorting costs four bytes a member
// beside the text. Text that is not a compact object adds its failure and gives none.
EncodedProperties EncodeProperties(const RemoteProperties& properties,
                                   std::vector<util::Error>* failures);

// Records are taken by value so that their properties move into the text without a copy.
util::Result<std::string> EncodeRequest(RequestIdentify record);
util::Result<std::string> EncodeRequest(RequestEvent record);
util::Result<std::string> EncodeRequest(RequestSession record);

// {"batch":[{"type":...,"value":...},...]}, or {"batch":null} without entries.
util::Result<std::string> EncodeBatch(const RequestBatch& batch);
// The same text, handed to `sink` piece by piece (a record as one piece): a batch can be
// written out or measured without being held whole. Stops at the first failure.
using BatchTextSink = std::function<util::Error(std::string_view)>;
util::Error WriteBatch(const RequestBatch& batch, const BatchTextSink& sink);
// Reads a batch back from its JSON text (a saved batch file).
util::Result<RequestBatch> DecodeBatch(std::string_view text);
// Fails exactly where DecodeBatch would, with the same error, without building the
// entries' values.
util::Error CheckBatch(std::string_view text);

// The "time" of a record: local time, "Z" for a zero offset, else the offset.
std::string RecordTime(std::chrono::system_clock::time_point time);

}  // namespace analytics
