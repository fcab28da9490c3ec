// Encoding and parsing speed of documents shaped like the library manifest and RPC
// messages.
#include <benchmark/benchmark.h>

#include <string>

#include "util/json.h"

namespace {

util::JsonValue LibraryLike(int extensions) {
  util::JsonValue::Array list;
  for (int i = 0; i < extensions; ++i) {
    util::JsonValue state = util::JsonValue::EmptyObject();
    state.Set("id", "abcdefghijklmnopabcdefghijklmnop");
    state.Set("path", "/home/user/.local/share/kuv/extensions/<ext> & more");
    state.Set("enabled", true);
    state.Set("last_update_check", int64_t{1765843200});
    state.Set("installed_size", 1234567.0);
    util::JsonValue entry = util::JsonValue::EmptyObject();
    entry.Set("state", std::move(state));
    entry.Set("modules", util::JsonValue(std::vector<std::string>{"tabs", "windows", "runtime"}));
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
  const std::string text = *util::EncodeJSONIndent(LibraryLike(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(util::ParseJSON(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_Parse)->Arg(10)->Arg(1000);

void BM_CompactRaw(benchmark::State& state) {
  const std::string text = *util::EncodeJSONIndent(LibraryLike(100));
  for (auto _ : state) benchmark::DoNotOptimize(util::CompactJSON(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_CompactRaw);

}  // namespace

BENCHMARK_MAIN();
