// Callbacks against std::function: making, running and destroying a bound
// call, and copying a repeating one.

#include <functional>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "benchmark/benchmark.h"

namespace {

// Times base callbacks against std::function on matching cases: a one-shot call bound with ints or
// with a 40-character string that is made, run and destroyed, a repeating callback that is copied
// and then run, and a bare run. Add and Measure are kept out of line, so both sides make a real
// call to the same body. DoNotOptimize keeps inputs, results and built objects in use, so the
// compiler cannot fold the loops away. Every row is timed in real time.
__attribute__((noinline)) int Add(int a, int b) { return a + b; }

// Adds the bound string's length to the argument given at run time.
__attribute__((noinline)) size_t Measure(const std::string& text, int extra) {
  return text.size() + static_cast<size_t>(extra);
}

// Two ints: small enough for std::function's inline storage, while a
// callback always allocates its state.
void BM_BindRunDestroyOurs(benchmark::State& state) {
  int a = 1;
  for (auto _ : state) {
    // Hiding `a` each round keeps the compiler from folding Add(1, 2) to a constant and dropping
    // the bind.
    benchmark::DoNotOptimize(a);
    // The temporary callback is created, consumed by Run and destroyed within this statement, so
    // each iteration covers all three steps.
    int result = base::BindOnce(&Add, a, 2).Run();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BindRunDestroyOurs)->Name("Callback/bind_run_destroy/ours")->UseRealTime();

void BM_BindRunDestroyStdFunction(benchmark::State& state) {
  int a = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    std::function<int()> function = [a, b = 2] { return Add(a, b); };
    // Forces the std::function to exist as an object, not a lambda called in place.
    benchmark::DoNotOptimize(function);
    int result = function();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BindRunDestroyStdFunction)
    ->Name("Callback/bind_run_destroy/std::function")
    ->UseRealTime();

// A bound string: both sides allocate.
void BM_BindRunDestroyStringOurs(benchmark::State& state) {
  const std::string text(40, 'x');
  for (auto _ : state) {
    // Run(3) supplies the unbound argument: 40 + 3 gives 43.
    size_t result = base::BindOnce(&Measure, text).Run(3);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BindRunDestroyStringOurs)
    ->Name("Callback/bind_run_destroy_string/ours")
    ->UseRealTime();

void BM_BindRunDestroyStringStdFunction(benchmark::State& state) {
  const std::string text(40, 'x');
  for (auto _ : state) {
    std::function<size_t(int)> function = [text](int extra) { return Measure(text, extra); };
    benchmark::DoNotOptimize(function);
    size_t result = function(3);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BindRunDestroyStringStdFunction)
    ->Name("Callback/bind_run_destroy_string/std::function")
    ->UseRealTime();

// Copying shares the state (one atomic increment); std::function copies
// its target.
void BM_CopyRunOurs(benchmark::State& state) {
  const base::RepeatingCallback<size_t(int)> callback =
      base::BindRepeating(&Measure, std::string(40, 'x'));
  for (auto _ : state) {
    // The copy is released at the end of each iteration, so its release is timed too.
    base::RepeatingCallback<size_t(int)> copy = callback;
    size_t result = copy.Run(3);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CopyRunOurs)->Name("Callback/copy_run_string/ours")->UseRealTime();

void BM_CopyRunStdFunction(benchmark::State& state) {
  const std::function<size_t(int)> function = [text = std::string(40, 'x')](int extra) {
    return Measure(text, extra);
  };
  for (auto _ : state) {
    std::function<size_t(int)> copy = function;
    benchmark::DoNotOptimize(copy);
    size_t result = copy(3);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CopyRunStdFunction)->Name("Callback/copy_run_string/std::function")->UseRealTime();

// Running alone: one indirect call each.
void BM_RunOurs(benchmark::State& state) {
  const base::RepeatingCallback<int(int)> callback = base::BindRepeating(&Add, 1);
  int value = 0;
  for (auto _ : state) {
    // Feeding each result back makes value go 1, 2, 3, so no call can be hoisted out of the loop.
    value = callback.Run(value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RunOurs)->Name("Callback/run/ours")->UseRealTime();

void BM_RunStdFunction(benchmark::State& state) {
  const std::function<int(int)> function = [](int value) { return Add(1, value); };
  int value = 0;
  for (auto _ : state) {
    value = function(value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RunStdFunction)->Name("Callback/run/std::function")->UseRealTime();

}  // namespace
