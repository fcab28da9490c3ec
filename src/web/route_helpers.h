// What every route family reads from a request the same way: the ":id" path value,
// the paging values and the JSON body. Each helper answers 400 itself before it
// returns its error, so a handler that gets an error only reports it and stops.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>

#include "http/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"

namespace web {

// The ":id" path value. Empty: 400 {"message":"Missing ID"} and "missing id".
util::Result<std::string> UtilGetParamID(http::Context& ctx);

struct QueryList {
  int64_t limit = 1;
  int64_t offset = 0;
};

// "limit" (default 1) and "offset" (default 0), each the first value of its key, a
// decimal integer with an optional sign and no range check. Anything else, an empty
// value included: 400 {"message":"Invalid limit parameter"} (or offset) and
// "invalid limit parameter <value>".
util::Result<QueryList> UtilGetQueryList(http::Context& ctx);

// Decodes the first JSON value of `body` with `decode`; what follows it is ignored. An
// empty body fails with "EOF". Answers nothing: the decoder's own failure is returned.
util::Error DecodeRequestBody(const std::string& body,
                              const std::function<util::Error(const util::JsonValue&)>& decode);

// The same, building only what `shape` keeps of the body: what the decoder never reads
// costs nothing beyond the body's own text.
util::Error DecodeRequestBody(const std::string& body, const util::JsonShape& shape,
                              const std::function<util::Error(const util::JsonValue&)>& decode);

// DecodeRequestBody on the request's body, which is let go afterwards (the request's
// body is empty then). Failure: 400 {"message":"failed to decode request: <cause>"} and
// that error.
util::Error UtilReadRequest(http::Context& ctx,
                            const std::function<util::Error(const util::JsonValue&)>& decode);
util::Error UtilReadRequest(http::Context& ctx, const util::JsonShape& shape,
                            const std::function<util::Error(const util::JsonValue&)>& decode);

// Records that say what their decoder reads: `JsonShapeOf(const T*)`, found by lookup.
template <typename T>
concept HasJsonShape = requires(const T* record) {
  { JsonShapeOf(record) } -> std::convertible_to<const util::JsonShape&>;
};

// For records with a `DecodeJSON(const util::JsonValue&, T*)` found by lookup.
template <typename T>
util::Error UtilReadRequest(http::Context& ctx, T* out) {
  const auto decode = [out](const util::JsonValue& value) { return DecodeJSON(value, out); };
  if constexpr (HasJsonShape<T>) {
    return UtilReadRequest(ctx, JsonShapeOf(static_cast<const T*>(out)), decode);
  } else {
    return UtilReadRequest(ctx, decode);
  }
}

// A decimal integer with an optional sign, as the paging values are read.
bool ParseDecimal(const std::string& text, int64_t* out);

}  // namespace web
