// Figures of interleaved rounds: each side of a comparison is measured once per round,
// in turn, so that both see the same machine; a figure is the median over the rounds,
// with the lowest and highest round beside it as its spread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace benchutil {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Sets the counter `name` to the median of `rounds`, and "<name>_lo" and "<name>_hi"
// to its lowest and highest round.
inline void ReportRounds(benchmark::State& state, const std::string& name,
                         const std::vector<double>& rounds) {
  if (rounds.empty()) return;
  state.counters[name] = Median(rounds);
  state.counters[name + "_lo"] = *std::min_element(rounds.begin(), rounds.end());
  state.counters[name + "_hi"] = *std::max_element(rounds.begin(), rounds.end());
}

// The ratio of each round's two figures.
inline std::vector<double> RoundRatios(const std::vector<double>& numerators,
                                       const std::vector<double>& denominators) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < numerators.size() && i < denominators.size(); ++i) {
    if (denominators[i] > 0) ratios.push_back(numerators[i] / denominators[i]);
  }
  return ratios;
}

}  // namespace benchutil
