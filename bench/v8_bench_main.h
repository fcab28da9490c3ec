// The main of a benchmark that runs scripts: the script engine starts once for the whole
// process, before any benchmark, as the control process starts it.
#pragma once

#include <benchmark/benchmark.h>

#include "jsengine/jsengine.h"

#define KUV_V8_BENCHMARK_MAIN()                                       \
  int main(int argc, char** argv) {                                   \
    jsengine::InitializePlatform();                                   \
    if (!jsengine::Initialize()) return 1;                            \
    benchmark::Initialize(&argc, argv);                               \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                              \
    benchmark::Shutdown();                                            \
    return 0;                                                         \
  }                                                                   \
  int main(int, char**)
