// A program whose one isolate runs out of memory past all the room it has to unwind, so
// that the engine ends the process: the test of the out-of-memory record runs it and
// reads what it left. Arguments: the record's path, then the record.
#include <cstdio>
#include <string>

#include "jsengine/jsengine.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <record path> <record>\n", argv[0]);
    return 2;
  }
  jsengine::InitializePlatform();
  if (!jsengine::Initialize()) return 2;
  constexpr size_t kLimit = size_t{16} << 20;
  auto iso = jsengine::NewIsolate(jsengine::IsolateOptions{
      .heap_limit = kLimit,
      .unwind_room = kLimit,
      .on_heap_limit = {},
      .oom_record_path = argv[1],
      .oom_record = argv[2],
  });
  if (!iso.ok()) return 2;
  auto context = jsengine::NewContext(*iso);
  if (!context.ok()) return 2;
  // Parsing a text flattens it first: one string several times the room, asked for in a
  // single allocation before anything can stop the script.
  auto script = jsengine::NewScriptWithOrigin(
      *iso, *context, "JSON.parse('[' + '1,'.repeat(3e7) + '1]');", "hog.js", false);
  if (!script.ok()) return 2;
  auto ran = (*script)->Run(*context);
  std::fprintf(stderr, "the script ended without ending the process: %s\n",
               ran.ok() ? "ok" : ran.error().Message().c_str());
  return 1;
}
