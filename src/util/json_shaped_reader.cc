#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/json_compactor.h"
#include "util/json_scanner.h"
#include "util/json_shape.h"
#include "util/strings.h"

namespace util {
namespace {

using json_internal::Compactor;
using json_internal::JsonScanHandler;
using json_internal::TrailingData;
using json_internal::UnquoteJsonString;

// Builds only what a shape keeps. Values that are not kept are still scanned (the
// scanner checks the whole text) but leave nothing behind: their tokens are counted
// off while `skip_depth_` is above zero. Arrays and objects kept raw go through a
// compactor while `raw_depth_` is above zero.
class ShapedBuilder : public JsonScanHandler {
 public:
  // Streaming: when the document is an array, each of its items goes to `each` as soon
  // as it is complete instead of into the array; once `each` answers false the rest is
  // only scanned.
  using ItemSink = std::function<bool(const JsonValue&)>;
  explicit ShapedBuilder(const JsonShape& shape, const ItemSink* each = nullptr)
      : shape_(shape), each_(each) {}

  void Null() override {
    if (Divert(&JsonScanHandler::Null)) return;
    Scalar(JsonValue());
  }
  void Bool(bool value) override {
    if (raw_depth_ > 0) return raw_.Bool(value);
    if (skip_depth_ > 0) return;
    Scalar(JsonValue(value));
  }
  void Number(std::string_view literal) override {
    if (raw_depth_ > 0) return raw_.Number(literal);
    if (skip_depth_ > 0) return;
    if (NextShape() == nullptr) return;
    Add(JsonValue::NumberLiteral(std::string(literal)));
  }
  void String(std::string_view raw) override {
    if (raw_depth_ > 0) return raw_.String(raw);
    if (skip_depth_ > 0) return;
    if (NextShape() == nullptr) return;
    Add(JsonValue(UnquoteJsonString(raw)));
  }
  void Key(std::string_view raw) override {
    if (raw_depth_ > 0) return raw_.Key(raw);
    if (skip_depth_ > 0) return;
    OnKey(UnquoteJsonString(raw));
  }
  void StartObject() override { Start(&JsonScanHandler::StartObject, JsonValue::Kind::kObject); }
  void StartArray() override { Start(&JsonScanHandler::StartArray, JsonValue::Kind::kArray); }
  void EndObject() override { End(&JsonScanHandler::EndObject); }
  void EndArray() override { End(&JsonScanHandler::EndArray); }

  JsonValue Take() { return std::move(root_); }

 private:
  struct Frame {
    JsonValue container;
    // The container's own shape: kAny, kList, kMap or kRecord; null for a container of
    // the wrong kind, of which nothing is kept.
    const JsonShape* shape = nullptr;
    // Lists and maps: a member of the wrong kind is in; the rest is skipped.
    bool stopped = false;
    // Objects: the shape of the value after the last key, null when it is skipped.
    const JsonShape* next = nullptr;
    std::string key;
  };

  // Tokens without a value of their own inside a raw or skipped value.
  bool Divert(void (JsonScanHandler::*token)()) {
    if (raw_depth_ > 0) {
      (raw_.*token)();
      return true;
    }
    return skip_depth_ > 0;
  }

  void Scalar(JsonValue value) {
    if (NextShape() == nullptr) return;
    Add(std::move(value));
  }

  void Start(void (JsonScanHandler::*token)(), JsonValue::Kind kind) {
    if (raw_depth_ > 0) {
      (raw_.*token)();
      ++raw_depth_;
      return;
    }
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    const JsonShape* shape = NextShape();
    if (shape == nullptr) {
      skip_depth_ = 1;
      return;
    }
    // A streamed list hands on its items one by one: it is never kept as text.
    const bool streamed = open_.empty() && each_ != nullptr;
    if (shape->kind() == JsonShape::Kind::kRaw || (!streamed && KeptAsText(*shape, kind)) ||
        (shape->kind() == JsonShape::Kind::kRawObject && kind == JsonValue::Kind::kObject)) {
      raw_ = Compactor();
      (raw_.*token)();
      raw_depth_ = 1;
      return;
    }
    Frame frame;
    frame.container =
        kind == JsonValue::Kind::kArray ? JsonValue::EmptyArray() : JsonValue::EmptyObject();
    // A scalar shape accepts neither: the empty container stands for the mismatch.
    if (shape->Accepts(kind)) frame.shape = shape;
    // A record keeps one member a name at most: room for them all at once.
    if (kind == JsonValue::Kind::kObject && shape->kind() == JsonShape::Kind::kRecord) {
      frame.container.AsObject().reserve(shape->members().size());
    }
    open_.push_back(std::move(frame));
  }

  // Lists of scalars are kept as their text and decoded item by item (ForEachJsonItem):
  // a tree node per item would cost many times the item's text.
  static bool KeptAsText(const JsonShape& shape, JsonValue::Kind kind) {
    if (shape.kind() != JsonShape::Kind::kList || kind != JsonValue::Kind::kArray) return false;
    const JsonShape::Kind item = shape.element().kind();
    return item == JsonShape::Kind::kString || item == JsonShape::Kind::kNumber ||
           item == JsonShape::Kind::kBool;
  }

  void End(void (JsonScanHandler::*token)()) {
    if (raw_depth_ > 0) {
      (raw_.*token)();
      // The compactor writes what the writer would: the text needs no second pass.
      if (--raw_depth_ == 0) Add(JsonValue::CompactRaw(raw_.Take()));
      return;
    }
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    JsonValue done = std::move(open_.back().container);
    open_.pop_back();
    Add(std::move(done));
  }

  // The shape of the value that starts now, or null when it is not kept.
  const JsonShape* NextShape() {
    if (open_.empty()) return &shape_;
    Frame& frame = open_.back();
    if (frame.shape == nullptr) return nullptr;
    if (frame.container.is_object()) return std::exchange(frame.next, nullptr);
    if (frame.stopped || !going_on_) return nullptr;
    return frame.shape->kind() == JsonShape::Kind::kAny ? &any_ : &frame.shape->element();
  }

  void OnKey(std::string key) {
    Frame& frame = open_.back();
    frame.next = nullptr;
    if (frame.shape == nullptr || frame.stopped) return;
    switch (frame.shape->kind()) {
      case JsonShape::Kind::kAny:
        frame.next = &any_;
        frame.key = std::move(key);
        return;
      case JsonShape::Kind::kMap:
        frame.next = &frame.shape->element();
        frame.key = std::move(key);
        return;
      case JsonShape::Kind::kRecord:
        frame.next = KeepRecordMember(frame, std::move(key));
        return;
      default:
        return;
    }
  }

  // Adds a placeholder member for `key` when Find would now choose it for one of the
  // record's names, and drops the members it no longer chooses; returns the shape of
  // the member's value, or null when the value is not kept.
  static const JsonShape* KeepRecordMember(Frame& frame, std::string key) {
    const JsonShape::Members& names = frame.shape->members();
    JsonValue::Object& object = frame.container.AsObject();
    // The usual key names one member of the record alone (or none). The object then
    // holds at most one member for that name, the one Find chooses now; the new member
    // takes its place unless that one has the name exactly and the new one has not.
    const JsonShape::Members::value_type* named = nullptr;
    std::size_t matches = 0;
    for (const auto& member : names) {
      if (!EqualFoldAscii(member.first, key)) continue;
      named = &member;
      ++matches;
    }
    if (matches == 0) return nullptr;
    if (matches == 1) {
      const auto held = std::find_if(object.begin(), object.end(), [&](const auto& member) {
        return EqualFoldAscii(member.first, named->first);
      });
      if (held != object.end()) {
        if (held->first == named->first && key != named->first) return nullptr;
        object.erase(held);
      }
      object.emplace_back(std::move(key), JsonValue());
      return &named->second;
    }
    // Names that differ only in case share their keys: Find decides among them all.
    object.emplace_back(std::move(key), JsonValue());
    const JsonValue* added = &object.back().second;
    const JsonShape* shape = nullptr;
    std::vector<const JsonValue*> chosen;
    for (const auto& [name, member_shape] : names) {
      const JsonValue* found = frame.container.Find(name);
      if (found == nullptr) continue;
      chosen.push_back(found);
      if (found == added && shape == nullptr) shape = &member_shape;
    }
    if (shape == nullptr) {
      object.pop_back();
      return nullptr;
    }
    JsonValue::Object kept;
    kept.reserve(chosen.size());
    for (JsonValue::Member& member : object) {
      if (std::find(chosen.begin(), chosen.end(), &member.second) != chosen.end()) {
        kept.push_back(std::move(member));
      }
    }
    object = std::move(kept);
    return shape;
  }

  void Add(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& frame = open_.back();
    const JsonValue::Kind kind = value.kind();
    if (frame.container.is_array() && Streaming()) {
      going_on_ = (*each_)(value);
    } else if (frame.container.is_array()) {
      frame.container.AsArray().push_back(std::move(value));
    } else if (frame.shape->kind() == JsonShape::Kind::kRecord) {
      frame.container.AsObject().back().second = std::move(value);
      return;
    } else {
      frame.container.AsObject().emplace_back(std::move(frame.key), std::move(value));
    }
    if (frame.shape->kind() != JsonShape::Kind::kAny && !frame.shape->element().Accepts(kind)) {
      frame.stopped = true;
    }
  }

  bool Streaming() const { return each_ != nullptr && open_.size() == 1; }

  const JsonShape& shape_;
  const ItemSink* each_ = nullptr;
  // False once `each_` has answered false.
  bool going_on_ = true;
  const JsonShape any_ = JsonShape::Any();
  JsonValue root_;
  std::vector<Frame> open_;  // containers being kept, outermost first
  int skip_depth_ = 0;
  int raw_depth_ = 0;
  Compactor raw_;
};

Result<JsonValue> Parse(std::string_view text, TrailingData trailing, const JsonShape& shape) {
  ShapedBuilder builder(shape);
  if (Error err = json_internal::ScanJson(text, trailing, &builder)) return err;
  return builder.Take();
}

}  // namespace

JsonShape JsonShape::List(JsonShape item) {
  JsonShape shape(Kind::kList);
  shape.element_ = std::make_shared<const JsonShape>(std::move(item));
  return shape;
}

JsonShape JsonShape::Map(JsonShape value) {
  JsonShape shape(Kind::kMap);
  shape.element_ = std::make_shared<const JsonShape>(std::move(value));
  return shape;
}

JsonShape JsonShape::Record(Members members) {
  JsonShape shape(Kind::kRecord);
  shape.members_ = std::make_shared<const Members>(std::move(members));
  return shape;
}

bool JsonShape::Accepts(JsonValue::Kind kind) const {
  // Raw values are kept only for values of their shape's own kind.
  if (kind == JsonValue::Kind::kNull || kind == JsonValue::Kind::kRaw) return true;
  switch (kind_) {
    case Kind::kAny:
    case Kind::kRaw:
      return true;
    case Kind::kString:
      return kind == JsonValue::Kind::kString;
    case Kind::kNumber:
      return kind == JsonValue::Kind::kNumber;
    case Kind::kBool:
      return kind == JsonValue::Kind::kBool;
    case Kind::kList:
      return kind == JsonValue::Kind::kArray;
    case Kind::kRawObject:
    case Kind::kMap:
    case Kind::kRecord:
      return kind == JsonValue::Kind::kObject;
  }
  return false;
}

Result<JsonValue> ParseJSON(std::string_view text, const JsonShape& shape) {
  return Parse(text, TrailingData::kReject, shape);
}

Result<JsonValue> ParseFirstJSON(std::string_view text, const JsonShape& shape) {
  return Parse(text, TrailingData::kIgnore, shape);
}

Error ForEachJsonItem(const JsonValue& value, const JsonShape& item,
                      const std::function<bool(const JsonValue&)>& each) {
  if (!value.is_raw()) return ForEachJsonItem(value, each);
  const JsonShape list = JsonShape::List(item);
  ShapedBuilder builder(list, &each);
  if (Error err = json_internal::ScanJson(value.text(), TrailingData::kReject, &builder)) {
    return err;
  }
  // Anything but an array fails here as it fails unshaped.
  const JsonValue rest = builder.Take();
  if (rest.is_array()) return Error();
  return ForEachJsonItem(rest, each);
}

}  // namespace util
