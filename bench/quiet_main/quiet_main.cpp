/*
 * Runs the benchmarks linked with it, after setting the log level to Error.
 */
#include <benchmark/benchmark.h>

#include "service/logger/logger.h"

int main(int argc, char** argv) {
  service::logger::SetLevel(static_cast<int>(service::logger::Level::Error));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
