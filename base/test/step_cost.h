// Holds what one step costs on inputs chosen to be slow against what the
// same step costs on ordinary ones, in this thread's processor time: for
// tests that keys another process chooses cost a table what random keys
// cost.

#ifndef BASE_TEST_STEP_COST_H_
#define BASE_TEST_STEP_COST_H_

#include <cstdint>
#include <functional>

namespace base::test {

// One step of a kind, given how many steps of its kind came before.
using Step = std::function<void(uint64_t index)>;

// The most that ChosenStepCostRatio may read for chosen steps that cost
// what control steps cost. A turn whose thread shares its core with a busy
// neighbour can take twice the processor time for the same work (2.2 times
// seen in a loaded run), while a table whose chosen keys share one bucket
// reads 18 times at the least.
inline constexpr double kSameStepCost = 4;

// What a step of `chosen` costs as a multiple of a step of `control`. The
// control runs until it has used a measurable processor time (many ticks
// of Wine's clock); `chosen` then takes as many steps, and is given up
// (its cost so far standing) once it has used `give_up_past` times what
// the control did: past kSameStepCost, so that the reading tells. The
// least cost of each over three turns taken in alternation: load
// stretches processor time too, now and then.
double ChosenStepCostRatio(const Step& control, const Step& chosen,
                           double give_up_past = 2 * kSameStepCost);

}  // namespace base::test

#endif  // BASE_TEST_STEP_COST_H_
