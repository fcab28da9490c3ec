/*
 * Builds JsonValue trees, streams or counts list items and compacts text, all by giving ScanJson a
 * handler for its events. DocumentBuilder makes the trees and, given a sink, passes on the items
 * of a top-level array one at a time. Handlers hear events before the scan knows whether the rest
 * is valid, so a builder's or compactor's result is taken only after the scan succeeds.
 */
#include <functional>
#include <vector>

#include "util/json.h"
#include "util/json_compactor.h"
#include "util/json_scanner.h"

namespace util {
namespace {

using json_internal::Compactor;
using json_internal::JsonScanHandler;
using json_internal::TrailingData;
using json_internal::UnquoteJsonString;

class DocumentBuilder : public JsonScanHandler {
 public:
  // Streaming: when the document is an array, each of its items goes to `each` as soon
  // as it is complete instead of into the array; once `each` answers false the rest is
  // dropped.
  using ItemSink = std::function<bool(const JsonValue&)>;
  DocumentBuilder() = default;
  explicit DocumentBuilder(const ItemSink* each) : each_(each) {}

  void Null() override { Add(JsonValue()); }
  void Bool(bool value) override { Add(JsonValue(value)); }
  void Number(std::string_view literal) override {
    Add(JsonValue::NumberLiteral(std::string(literal)));
  }
  void String(std::string_view raw) override { Add(JsonValue(UnquoteJsonString(raw))); }
  // Waits here until its value is complete. A container opened meanwhile has a slot of its own, so
  // this key survives it.
  void Key(std::string_view raw) override { keys_.back() = UnquoteJsonString(raw); }
  void StartObject() override { Open(JsonValue::EmptyObject()); }
  void EndObject() override { Close(); }
  void StartArray() override { Open(JsonValue::EmptyArray()); }
  void EndArray() override { Close(); }

  JsonValue Take() { return std::move(root_); }

 private:
  void Open(JsonValue container) {
    open_.push_back(std::move(container));
    // Arrays get a slot too, unused, so that both stacks stay equally deep.
    keys_.emplace_back();
  }
  void Close() {
    // Popped before Add, which must find the parent on top, or no open container at all for the
    // root.
    JsonValue done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    Add(std::move(done));
  }
  void Add(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    JsonValue& parent = open_.back();
    // Size 1 means the value sits directly in the top-level array. In `[[1,2],3]` the 1 and 2 go
    // into the inner array, and the sink gets `[1,2]` and then 3.
    if (each_ != nullptr && open_.size() == 1 && parent.is_array()) {
      // After a false the scan still runs to the end, so a later syntax error is still reported.
      if (going_on_) going_on_ = (*each_)(value);
    } else if (parent.is_array()) {
      parent.AsArray().push_back(std::move(value));
    } else {
      // Duplicate keys are all kept, in the order they came.
      parent.AsObject().emplace_back(std::move(keys_.back()), std::move(value));
    }
  }

  JsonValue root_;
  std::vector<JsonValue> open_;    // containers still being filled, outermost first
  std::vector<std::string> keys_;  // the pending key of each open container
  const ItemSink* each_ = nullptr;
  bool going_on_ = true;
};

Result<JsonValue> Parse(std::string_view text, TrailingData trailing) {
  DocumentBuilder builder;
  if (Error err = json_internal::ScanJson(text, trailing, &builder)) return err;
  return builder.Take();
}

}  // namespace

Result<JsonValue> ParseJSON(std::string_view text) { return Parse(text, TrailingData::kReject); }

Result<JsonValue> ParseFirstJSON(std::string_view text) {
  return Parse(text, TrailingData::kIgnore);
}

Error ForEachJsonItem(const JsonValue& value, const std::function<bool(const JsonValue&)>& each) {
  if (value.is_null()) return Error();
  if (value.is_array()) {
    for (const JsonValue& item : value.AsArray()) {
      if (!each(item)) break;
    }
    return Error();
  }
  if (!value.is_raw()) return JsonTypeError(value, "array");
  // A raw list is read item by item: no tree of the whole list is ever built.
  DocumentBuilder builder(&each);
  // An error can come after `each` has already received the items before it.
  if (Error err = json_internal::ScanJson(value.text(), TrailingData::kReject, &builder)) {
    return err;
  }
  // A streamed array comes back empty because its items went to the sink. Any other root is a
  // finished tree, and the call below ends it: null succeeds, the rest are type errors.
  const JsonValue rest = builder.Take();
  if (rest.is_array()) return Error();
  return ForEachJsonItem(rest, each);
}

namespace {

// Counts the items of a top-level array and builds nothing.
class ItemCounter : public JsonScanHandler {
 public:
  void Null() override { Value(); }
  void Bool(bool) override { Value(); }
  void Number(std::string_view) override { Value(); }
  void String(std::string_view) override { Value(); }
  void Key(std::string_view) override {}
  void StartObject() override { Open(false); }
  void EndObject() override { --depth_; }
  void StartArray() override { Open(true); }
  void EndArray() override { --depth_; }

  // Member values of a top-level object are counted as well, so the count is valid only for an
  // array.
  size_t count() const { return root_is_array_ ? count_ : 0; }

 private:
  void Value() {
    if (depth_ == 1) ++count_;
  }
  void Open(bool array) {
    // Counted before the depth grows, as an item of its parent: `[1,[2,3],{}]` gives 3, with the 2
    // and 3 at depth 2 left out.
    Value();
    if (depth_++ == 0) root_is_array_ = array;
  }

  size_t depth_ = 0;
  size_t count_ = 0;
  bool root_is_array_ = false;
};

}  // namespace

size_t CountJsonItems(const JsonValue& value) {
  if (value.is_array()) return value.AsArray().size();
  if (!value.is_raw()) return 0;
  ItemCounter counter;
  // Malformed text counts as no items; the error itself is not passed on.
  if (json_internal::ScanJson(value.text(), TrailingData::kReject, &counter)) return 0;
  return counter.count();
}

Result<std::string> CompactJSON(std::string_view text) {
  Compactor compactor;
  if (Error err = json_internal::ScanJson(text, TrailingData::kReject, &compactor)) return err;
  return compactor.Take();
}

}  // namespace util
