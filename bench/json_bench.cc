// Encoding and parsing speed of documents shaped like the library manifest and RPC
// messages, each beside its bare baseline: V8's own JSON.parse and JSON.stringify of the
// same bytes (UTF-8 in, UTF-8 out), with nothing of this system in between.
#include <benchmark/benchmark.h>
#include <v8.h>

#include <string>

#include "raw_v8_engine.h"
#include "util/json.h"
#include "v8_bench_main.h"

namespace {

// Builds a nested document with as many like entries as asked for, then times encoding it
// compactly and indented, parsing its indented text, and compacting that text. The twins use the
// same builder and pass through this system's encoder once, before the timed loop; from there they
// work on V8 values through a wrapper that keeps one isolate and context entered. Throughput is
// reported as bytes of text, so a pair's figures can be read side by side; BM_EncodeIndent reports
// time alone.
util::JsonValue LibraryLike(int extensions) {
  util::JsonValue::Array list;
  for (int i = 0; i < extensions; ++i) {
    util::JsonValue state = util::JsonValue::EmptyObject();
    state.Set("id", "abcdefghijklmnopabcdefghijklmnop");
    state.Set("path", "/home/user/.local/share/kuv/extensions/<ext> & more");
    state.Set("enabled", true);
    state.Set("last_update_check", int64_t{1765843200});
    // A double with a whole value, beside the int64_t above, so that both kinds of number are in
    // the document.
    state.Set("installed_size", 1234567.0);
    util::JsonValue entry = util::JsonValue::EmptyObject();
    entry.Set("state", std::move(state));
    entry.Set("modules", util::JsonValue(std::vector<std::string>{"tabs", "windows", "runtime"}));
    // Given as JSON text and not as a tree of values; the spaces around its tokens are part of
    // that text.
    entry.Set("params", util::JsonValue::Raw(R"([ "id" , { "url" : "https://x/?a=1&b=2" } ])"));
    list.push_back(std::move(entry));
  }
  util::JsonValue document = util::JsonValue::EmptyObject();
  document.Set("manifest_version", "lib-v1");
  document.Set("extensions", util::JsonValue(std::move(list)));
  return document;
}

void BM_EncodeCompact(benchmark::State& state) {
  const util::JsonValue document = LibraryLike(static_cast<int>(state.range(0)));
  // Summed from the outputs, because the size of the text is known only once it has been encoded.
  size_t bytes = 0;
  for (auto _ : state) {
    const util::Result<std::string> text = util::EncodeJSON(document);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeCompact)->Arg(10)->Arg(1000);

void BM_EncodeIndent(benchmark::State& state) {
  const util::JsonValue document = LibraryLike(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(util::EncodeJSONIndent(document));
}
BENCHMARK(BM_EncodeIndent)->Arg(10)->Arg(1000);

void BM_Parse(benchmark::State& state) {
  // The indented form, so the bytes counted below include whitespace the parser has to pass over.
  const std::string text = *util::EncodeJSONIndent(LibraryLike(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(util::ParseJSON(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_Parse)->Arg(10)->Arg(1000);

void BM_CompactRaw(benchmark::State& state) {
  // Fixed at 100 entries, as in the V8 twin; the two sizes have to change together.
  const std::string text = *util::EncodeJSONIndent(LibraryLike(100));
  for (auto _ : state) benchmark::DoNotOptimize(util::CompactJSON(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_CompactRaw);

// The baseline twins run in one raw isolate, entered for the whole run.
class BareV8Json {
 public:
  // Each step needs the one before: the isolate is entered before handles can be scoped, and the
  // context's local handle needs that scope to live in.
  BareV8Json()
      : isolate_scope_(engine_.isolate()),
        handle_scope_(engine_.isolate()),
        context_(engine_.context()),
        context_scope_(context_) {}

  v8::Isolate* isolate() const { return engine_.isolate(); }

  // The copy of the UTF-8 bytes into a V8 string is made on every call, so a timed loop pays for
  // it. The resulting handle belongs to the caller's innermost HandleScope.
  v8::Local<v8::Value> Parse(const std::string& text) const {
    const v8::Local<v8::String> source =
        v8::String::NewFromUtf8(isolate(), text.data(), v8::NewStringType::kNormal,
                                static_cast<int>(text.size()))
            .ToLocalChecked();
    return v8::JSON::Parse(context_, source).ToLocalChecked();
  }

  std::string Stringify(v8::Local<v8::Value> value) const {
    const v8::Local<v8::String> text = v8::JSON::Stringify(context_, value).ToLocalChecked();
    // Sized in UTF-8 bytes, not in string units: "é" has length 1 but takes 2 bytes. The buffer
    // fits exactly, which leaves no room for a terminating null, and std::string keeps its own.
    std::string out(static_cast<size_t>(text->Utf8Length(isolate())), '\0');
    text->WriteUtf8(isolate(), out.data(), static_cast<int>(out.size()));
    return out;
  }

 private:
  // The order of these members matters: they are initialised from top to bottom and destroyed in
  // reverse, so the scopes are left before the engine that owns the isolate goes.
  benchext::RawEngine engine_;
  v8::Isolate::Scope isolate_scope_;
  v8::HandleScope handle_scope_;
  v8::Local<v8::Context> context_;
  v8::Context::Scope context_scope_;
};

void BM_EncodeCompactBareV8(benchmark::State& state) {
  BareV8Json v8_json;
  // Parsed outside the loop's scope, so the handle lives in the wrapper's own scope and stays
  // valid through all iterations.
  const v8::Local<v8::Value> document =
      v8_json.Parse(*util::EncodeJSON(LibraryLike(static_cast<int>(state.range(0)))));
  size_t bytes = 0;
  for (auto _ : state) {
    // Frees each pass's string handle; without it the handles would pile up in the outer scope
    // until the run ends.
    v8::HandleScope loop_scope(v8_json.isolate());
    const std::string text = v8_json.Stringify(document);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeCompactBareV8)->Arg(10)->Arg(1000);

void BM_ParseBareV8(benchmark::State& state) {
  BareV8Json v8_json;
  const std::string text = *util::EncodeJSONIndent(LibraryLike(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    v8::HandleScope loop_scope(v8_json.isolate());
    benchmark::DoNotOptimize(v8_json.Parse(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseBareV8)->Arg(10)->Arg(1000);

// What compacting is in a script: parse, then stringify.
void BM_CompactRawBareV8(benchmark::State& state) {
  BareV8Json v8_json;
  const std::string text = *util::EncodeJSONIndent(LibraryLike(100));
  for (auto _ : state) {
    v8::HandleScope loop_scope(v8_json.isolate());
    // The indentation is lost in the parse, and Stringify is given no gap, so the text comes out
    // compact.
    benchmark::DoNotOptimize(v8_json.Stringify(v8_json.Parse(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_CompactRawBareV8);

}  // namespace

KUV_V8_BENCHMARK_MAIN();
