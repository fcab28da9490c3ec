// A program whose one isolate makes the engine end the process: by default it runs out
// of memory past all the room it has to unwind. The tests of the isolate's record run it
// and read what it left. Arguments: the record's path, the record, and optionally the
// script to run instead.
#include <cstdio>
#include <string>

#include "jsengine/jsengine.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <record path> <record> [script]\n", argv[0]);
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
  const std::string source = argc == 4 ? argv[3] : "JSON.parse('[' + '1,'.repeat(3e7) + '1]');";
  auto script = jsengine::NewScriptWithOrigin(*iso, *context, source, "hog.js", false);
  if (!script.ok()) return 2;
  auto ran = (*script)->Run(*context);
  std::fprintf(stderr, "the script ended without ending the process: %s\n",
               ran.ok() ? "ok" : ran.error().Message().c_str());
  return 1;
}
