// Peak memory of large request bodies.
//
// Decoding alone, each in a fresh process of this binary (BM_ShapedDecode and
// BM_WholeTreeDecode): every body is decoded by the route's own decoder, once building only what
// the record reads (as the routes do) and once building the whole tree first (the bare baseline, on
// smaller bodies of the same shape: its cost grows with the size). The counters give the peak
// resident memory above the level before the body was made, as a multiple of the body's size
// ("peak_x_body", which counts the body itself), and the decode's own part above the body
// ("decode_x_body").
//
// The whole request in the built program (BM_ProcessRequest): see the comment above
// kProcessShapes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "bench_extensions.h"
#include "control_child.h"
#include "support/fake_http_server.h"
#include "support/test_packages.h"
#include "sysutil/process.h"
#include "util/http_client.h"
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

// The same kind of figure for a request served by the built program, as a user runs it:
// the route's decoding and everything the request sets going afterwards (an installer's
// metadata phase, an update list it downloads, the analytics events on the way). The
// program's resident peak from just before the request until its work has ended, above
// the level just before it, as a multiple of the body ("peak_x_body"; for an update list
// that the program downloads, of the list's size), and the same up to the answer
// ("answer_x_body").

// A size of /proc/<pid>/status in bytes: "VmRSS:" (resident now) or "VmHWM:" (the peak
// since the last ResetPeakOf).
size_t StatusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::strtoull(line.c_str() + field.size(), nullptr, 10) * 1024;
    }
  }
  return 0;
}

void ResetPeakOf(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The package the installer shapes install: a manifest that names one icon (of size
// "128"), the icon and a script.
constexpr std::string_view kPackageManifest =
    R"({"manifest_version":"kuv-v1","name":"Memory","version":"1.0.0",)"
    R"("icons":{"128":"icons/icon-128.png"}})";

std::string Package() {
  return testsupport::BuildZip(
      {testsupport::ZipFile("manifest.json", std::string(kPackageManifest)),
       testsupport::ZipFile("icons/icon-128.png", std::string(4096, 'i')),
       testsupport::ZipFile("main.js", "var loaded = true;")});
}

// `"é"` written as an escape, repeated up to about `size` bytes.
std::string Escapes(size_t size) {
  std::string text;
  text.reserve(size + 8);
  while (text.size() < size) text.append("\\u00e9");
  return text;
}

// A valid update list of about `size` bytes: one entry that names no extension, with
// many versions of one download each, all pointing at `package_url`.
std::string UpdateList(size_t size, const std::string& package_url) {
  std::string text = R"({"manifest_version":"1","extensions":[{"id":"","count":1,"updates":[)";
  text.reserve(size + 256);
  for (size_t i = 0; text.size() < size; ++i) {
    if (i > 0) text.push_back(',');
    const std::string version = "1." + std::to_string(i / 1000) + "." + std::to_string(i % 1000);
    text += R"({"version":")" + version + R"(","version_name":"Version )" + version +
            R"(","downloads":[{"platform":"linux","download_url":")" + package_url + R"("}]})";
  }
  text += "]}]}";
  return text;
}

// What one shape sends and what it sets going.
struct ProcessRequest {
  std::string method;
  std::string path;
  std::string body;
  // The installer's state to wait for after the answer, when the request makes one.
  bool installer = false;
  // The size the peak is measured against: the body's, or that of the document the
  // request has the program download.
  size_t measured_bytes = 0;
};

struct ProcessShape {
  const char* name;
  size_t mib;
  // Requests sent at once, each the same.
  int copies;
  // Prepares `folder` (the program's working directory) and the package server, and
  // gives the request.
  std::function<ProcessRequest(const std::string& folder, testsupport::FakeHttpServer& server,
                               size_t size)>
      prepare;
};

// A create-url request for an update list of `size` bytes that the package server holds.
ProcessRequest UpdateListRequest(const std::string&, testsupport::FakeHttpServer& server,
                                 size_t size) {
  server.ServeBytes("/package.kuv", Package());
  std::string list = UpdateList(size, server.url() + "/package.kuv");
  const size_t list_size = list.size();
  server.ServeBytes("/list", std::move(list), {.content_type = "application/json"});
  return ProcessRequest{"POST", "/v1/extension-installer/create-url",
                        R"({"url":")" + server.url() + R"(/list","icons":["128"]})", true,
                        list_size};
}

const ProcessShape kProcessShapes[] = {
    {"create_path_1m_icons", 6, 1,
     [](const std::string& folder, testsupport::FakeHttpServer&, size_t size) {
       const std::string package = folder + "/package.kuv";
       std::ofstream(package, std::ios::binary) << Package();
       return ProcessRequest{
           "POST", "/v1/extension-installer/create-path",
           Body(R"({"path":")" + package + R"(","icons":[)", R"("128")", "]}", size), true};
     }},
    {"module_load_escaped_module", 20, 1,
     [](const std::string& folder, testsupport::FakeHttpServer&, size_t size) {
       benchext::WriteExtensions(folder + "/data",
                                 {.count = 1, .enabled = false, .every_module = false});
       return ProcessRequest{"PUT", "/v1/extension/ext0/module-load",
                             R"({"module":")" + Escapes(size) + R"("})", false};
     }},
    {"create_path_escaped_path", 20, 1,
     [](const std::string&, testsupport::FakeHttpServer&, size_t size) {
       return ProcessRequest{"POST", "/v1/extension-installer/create-path",
                             R"({"path":")" + Escapes(size) + R"(","icons":["128"]})", false};
     }},
    {"create_url_update_list", 28, 1, UpdateListRequest},
    {"create_url_update_list_eight_at_once", 28, 8, UpdateListRequest},
};

util::Result<util::HttpResponse> Send(const std::string& base, const std::string& method,
                                      const std::string& path, const std::string& body) {
  util::HttpRequest request;
  request.method = method;
  request.url = base + path;
  request.body = body;
  request.headers.push_back({"Content-Type", "application/json"});
  request.timeout = std::chrono::seconds(120);
  return util::DoHttpRequest(request);
}

// Waits until the installer named in a create answer has ended its phase.
void AwaitInstaller(const std::string& base, const std::string& answer) {
  util::Result<util::JsonValue> created = util::ParseJSON(answer);
  const util::JsonValue* state = created.ok() ? created->Find("state") : nullptr;
  const util::JsonValue* id = state != nullptr ? state->Find("id") : nullptr;
  if (id == nullptr) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    util::Result<util::HttpResponse> polled =
        Send(base, "GET", "/v1/extension-installer/" + id->AsString() + "/state", "");
    if (!polled.ok()) return;
    util::Result<util::JsonValue> read = util::ParseJSON(polled->body);
    const util::JsonValue* now = read.ok() ? read->Find("state") : nullptr;
    if (now == nullptr) return;
    const util::JsonValue* running = now->Find("running");
    if (running == nullptr || !running->AsBool()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void MeasureProcess(benchmark::State& state, const ProcessShape& shape) {
  const size_t size = static_cast<size_t>(state.range(0)) * kMiB;
  for (auto _ : state) {
    const std::string folder = benchchild::TempFolder();
    testsupport::FakeHttpServer server;
    ProcessRequest request = shape.prepare(folder, server, size);
    const size_t measured =
        std::max(request.body.size(), request.measured_bytes) * static_cast<size_t>(shape.copies);
    benchchild::Child child({}, folder);
    const std::string base = "http://" + child.ReadAddressLine();
    // Start-up work (the first analytics report, module loading) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t idle = StatusBytes(child.pid(), "VmRSS:");
    ResetPeakOf(child.pid());
    std::vector<std::optional<util::Result<util::HttpResponse>>> answers(shape.copies);
    {
      std::vector<std::jthread> senders;
      for (auto& answer : answers) {
        senders.emplace_back(
            [&] { answer = Send(base, request.method, request.path, request.body); });
      }
    }
    const size_t answered_peak = StatusBytes(child.pid(), "VmHWM:");
    if (request.installer) {
      std::vector<std::jthread> waiters;
      for (const auto& answer : answers) {
        if ((*answer).ok()) waiters.emplace_back([&] { AwaitInstaller(base, (*answer)->body); });
      }
    }
    request.body.clear();
    const util::Result<util::HttpResponse>& answer = *answers.front();
    // What the request left to do in the background (analytics, log lines) ends too.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t peak = StatusBytes(child.pid(), "VmHWM:");
    child.Signal(SIGTERM);
    child.Wait();
    std::filesystem::remove_all(folder);
    if (!answer.ok()) {
      state.SkipWithError(("request failed: " + answer.error().Message()).c_str());
      return;
    }
    const auto over_idle = [idle, measured](size_t bytes) {
      return static_cast<double>(bytes > idle ? bytes - idle : 0) / static_cast<double>(measured);
    };
    state.counters["peak_x_body"] = over_idle(peak);
    state.counters["answer_x_body"] = over_idle(answered_peak);
    state.counters["body_mib"] = static_cast<double>(measured) / kMiB;
    state.counters["status"] = answer->status;
  }
}

void RegisterProcessShapes() {
  for (const ProcessShape& shape : kProcessShapes) {
    benchmark::RegisterBenchmark(
        (std::string("BM_ProcessRequest/") + shape.name).c_str(),
        [&shape](benchmark::State& state) { MeasureProcess(state, shape); })
        ->Arg(static_cast<int64_t>(shape.mib))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kProbeFlag)) {
    return Probe(std::string_view(argv[1]).substr(kProbeFlag.size()));
  }
  RegisterShapes();
  RegisterProcessShapes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
