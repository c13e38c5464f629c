#include "base/test/step_cost.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "base/test/wait_while_progressing.h"

namespace base::test {

namespace {

// Wine's thread times move in 10 ms ticks: 30 of them keep a tick's error
// small.
constexpr uint64_t kControlTime = 300 * 10'000;
// Steps taken between two readings of the clock, which asks the wine
// server.
constexpr uint64_t kStepsPerReading = 256;

uint64_t OwnProcessorTime() { return ThreadProcessorTime(::GetCurrentThread()); }

// Takes steps of `step` from `*index` on until `enough` holds for the
// steps taken and the processor time used; their cost per step.
template <typename Enough>
double CostPerStep(const Step& step, uint64_t* index, const Enough& enough, uint64_t* steps) {
  const uint64_t start = OwnProcessorTime();
  uint64_t used = 0;
  *steps = 0;
  while (!enough(*steps, used)) {
    for (uint64_t i = 0; i < kStepsPerReading; ++i) step((*index)++);
    *steps += kStepsPerReading;
    used = OwnProcessorTime() - start;
  }
  return static_cast<double>(used) / static_cast<double>(*steps);
}

}  // namespace

double ChosenStepCostRatio(const Step& control, const Step& chosen, double give_up_past) {
  double least_control = std::numeric_limits<double>::max();
  double least_chosen = std::numeric_limits<double>::max();
  uint64_t control_index = 0;
  uint64_t chosen_index = 0;
  for (int turn = 0; turn < 3; ++turn) {
    uint64_t control_steps = 0;
    const double control_cost = CostPerStep(
        control, &control_index, [](uint64_t, uint64_t used) { return used >= kControlTime; },
        &control_steps);
    const double budget = give_up_past * control_cost * static_cast<double>(control_steps);
    uint64_t chosen_steps = 0;
    const double chosen_cost = CostPerStep(
        chosen, &chosen_index,
        [&](uint64_t steps, uint64_t used) {
          return steps >= control_steps || static_cast<double>(used) > budget;
        },
        &chosen_steps);
    least_control = std::min(least_control, control_cost);
    least_chosen = std::min(least_chosen, chosen_cost);
  }
  return least_chosen / least_control;
}

}  // namespace base::test
