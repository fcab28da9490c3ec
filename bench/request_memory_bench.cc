// Peak memory of decoding large request bodies, each in a fresh process of this binary.
//
// Every body is decoded by the route's own decoder, once building only what the record
// reads (as the routes do) and once building the whole tree first (the bare baseline,
// on smaller bodies of the same shape: its cost grows with the size). The counters give
// the peak resident memory above the level before the body was made, as a multiple of
// the body's size ("peak_x_body", which counts the body itself), and the decode's own part
// above the body ("decode_x_body").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "analytics/analytics.h"
#include "sysutil/process.h"
#include "util/json_shape.h"
#include "web/extension_installer_routes.h"
#include "web/extension_routes.h"
#include "web/route_helpers.h"

namespace {

constexpr std::string_view kProbeFlag = "--memory_probe=";
constexpr size_t kMiB = 1 << 20;

size_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The highest resident size since the last ResetPeak.
size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `head` + `item` repeated, comma separated, up to about `size` bytes + `tail`; made
// in place so that building it leaves no peak of its own.
std::string Body(std::string_view head, std::string_view item, std::string_view tail, size_t size) {
  std::string body;
  body.reserve(size + head.size() + tail.size() + item.size() + 1);
  body.append(head);
  body.append(item);
  while (body.size() + item.size() + 1 < size) {
    body.push_back(',');
    body.append(item);
  }
  body.append(tail);
  return body;
}

// `head` + members "0", "1", ... each with `value`, up to about `size` bytes + `tail`.
std::string MembersBody(std::string_view head, std::string_view value, std::string_view tail,
                        size_t size) {
  std::string body;
  body.reserve(size + head.size() + tail.size() + value.size() + 16);
  body.append(head);
  for (size_t i = 0; body.size() < size; ++i) {
    if (i > 0) body.push_back(',');
    body.push_back('"');
    body.append(std::to_string(i));
    body.append("\":");
    body.append(value);
  }
  body.append(tail);
  return body;
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> body;
  // Decodes with the route's record; `whole` builds the whole tree first.
  std::function<util::Error(const std::string&, bool whole)> decode;
  // The body's size when decoded as the route decodes it.
  size_t mib = 20;
};

template <typename Record>
util::Error DecodeAs(const std::string& body, bool whole, const util::JsonShape& shape) {
  Record record;
  const auto decode = [&record](const util::JsonValue& value) {
    return DecodeJSON(value, &record);
  };
  return whole ? web::DecodeRequestBody(body, decode) : web::DecodeRequestBody(body, shape, decode);
}

// The route's own decoder for `Record`, with the shape it declares.
template <typename Record>
util::Error DecodeRoute(const std::string& body, bool whole) {
  return DecodeAs<Record>(body, whole, JsonShapeOf(static_cast<const Record*>(nullptr)));
}

const Shape kShapes[] = {
    {"module_load_junk",
     [](size_t size) { return Body(R"({"module":"x","junk":[)", "1", "]}", size); },
     DecodeRoute<web::ExtensionModuleLoadRequest>},
    {"create_path_icons",
     [](size_t size) { return Body(R"({"path":"/tmp/x.kuv","icons":[)", R"("a")", "]}", size); },
     DecodeRoute<web::ExtensionInstallerCreatePathRequest>},
    {"create_path_icon_names",
     [](size_t size) {
       return Body(R"({"path":"/tmp/x.kuv","icons":[)", R"("icons/icon-128.png")", "]}", size);
     },
     DecodeRoute<web::ExtensionInstallerCreatePathRequest>},
    {"finish_modules", [](size_t size) { return Body(R"({"modules":[)", R"("a")", "]}", size); },
     DecodeRoute<web::ExtensionInstallerFinishRequest>},
    {"finish_permissions",
     [](size_t size) { return MembersBody(R"({"permissions":{)", R"(["p"])", "}}", size); },
     DecodeRoute<web::ExtensionInstallerFinishRequest>},
    {"analytics_event_many_properties",
     [](size_t size) {
       return MembersBody(R"({"user_id":"u","identifier":"e","properties":{)", "1", "}}", size);
     },
     DecodeRoute<analytics::RemoteEvent>},
    {"analytics_event_properties_array",
     [](size_t size) {
       return Body(R"({"user_id":"u","identifier":"e","properties":[)", "1", "]}", size);
     },
     DecodeRoute<analytics::RemoteEvent>},
    {"analytics_event_large_property",
     [](size_t size) {
       return Body(R"({"user_id":"u","identifier":"e","properties":{"p":[)", R"({"k":[1,"v"]})",
                   "]}}", size);
     },
     DecodeRoute<analytics::RemoteEvent>, 100},
};

const Shape* FindShape(std::string_view name) {
  for (const Shape& shape : kShapes) {
    if (name == shape.name) return &shape;
  }
  return nullptr;
}

// In the child: "<peak over idle> <peak over body>" in bytes.
int Probe(std::string_view spec) {
  // "<shape>:<mib>:<whole|shaped>"
  const size_t first = spec.find(':');
  const size_t second = spec.find(':', first + 1);
  const Shape* shape = FindShape(spec.substr(0, first));
  if (shape == nullptr || second == std::string_view::npos) return 2;
  const size_t size =
      std::strtoull(std::string(spec.substr(first + 1)).c_str(), nullptr, 10) * kMiB;
  const bool whole = spec.substr(second + 1) == "whole";
  const size_t idle = ResidentBytes();
  const std::string body = shape->body(size);
  const size_t with_body = ResidentBytes();
  ResetPeak();
  const util::Error err = shape->decode(body, whole);
  const size_t peak = PeakResidentBytes();
  // Every shape but the plain junk one is a type mismatch or a table: what matters is
  // that the decode ran to its end, not whether the record took it.
  (void)err;
  std::printf("%zu %zu %zu\n", peak - idle, peak > with_body ? peak - with_body : 0, body.size());
  return 0;
}

void Measure(benchmark::State& state, const char* shape, bool whole) {
  const auto mib = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const sysutil::ProcessOutput out = sysutil::RunProcess(
        "/proc/self/exe", {std::string(kProbeFlag) + shape + ":" + std::to_string(mib) + ":" +
                           (whole ? "whole" : "shaped")});
    size_t over_idle = 0;
    size_t over_body = 0;
    size_t size = 0;
    if (out.error ||
        std::sscanf(out.stdout_data.c_str(), "%zu %zu %zu", &over_idle, &over_body, &size) != 3) {
      state.SkipWithError(("probe failed: " + out.error.Message() + out.stderr_data).c_str());
      return;
    }
    state.counters["peak_x_body"] = static_cast<double>(over_idle) / static_cast<double>(size);
    state.counters["decode_x_body"] = static_cast<double>(over_body) / static_cast<double>(size);
    state.counters["body_mib"] = static_cast<double>(size) / kMiB;
  }
}

// Each shape as the route decodes it, and at 2 MiB as a whole tree first (the bare
// baseline, on a smaller body: its cost grows with the size).
void RegisterShapes() {
  for (const Shape& shape : kShapes) {
    const char* name = shape.name;
    benchmark::RegisterBenchmark((std::string("BM_ShapedDecode/") + name).c_str(),
                                 [name](benchmark::State& state) { Measure(state, name, false); })
        ->Arg(static_cast<int64_t>(shape.mib))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_WholeTreeDecode/") + name).c_str(),
                                 [name](benchmark::State& state) { Measure(state, name, true); })
        ->Arg(2)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kProbeFlag)) {
    return Probe(std::string_view(argv[1]).substr(kProbeFlag.size()));
  }
  RegisterShapes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
