/*
 * Checks the exit registry's order and its edge cases. Callbacks run newest first. One registered
 * during a pass waits for the next pass, and one registered during destruction is destroyed unrun.
 * A registration with no current registry is dropped, a nested registry shadows the outer one, and
 * destroying registries out of order traps. `Tracked` lets a test count how many times bound
 * arguments are destroyed. The fixture points `g_log` at a vector that the logging callbacks
 * append to.
 */
#include "base/memory/exit_callback_registry.h"

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts its own destruction once, however often it was moved.
class Tracked {
 public:
  explicit Tracked(int* destructions) : destructions_(destructions) {}
  // The moved-from object gives up its counter pointer, so only the last holder adds to the count
  // when destroyed.
  Tracked(Tracked&& other) noexcept : destructions_(std::exchange(other.destructions_, nullptr)) {}
  ~Tracked() {
    if (destructions_ != nullptr) ++*destructions_;
  }

 private:
  int* destructions_;
};

std::vector<std::string>* g_log = nullptr;

void LogA(void*) { g_log->push_back("A"); }
void LogB(void*) { g_log->push_back("B"); }
void LogC(void*) { g_log->push_back("C"); }
void LogParameter(void* text) { g_log->push_back(static_cast<const char*>(text)); }

class ExitCallbackRegistryTest : public testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }

  std::vector<std::string> log_;
};

TEST_F(ExitCallbackRegistryTest, DestructionRunsCallbacksNewestFirst) {
  {
    ExitCallbackRegistry registry;
    ExitCallbackRegistry::RegisterCallback(&LogA, nullptr);
    ExitCallbackRegistry::RegisterCallback(&LogB, nullptr);
    ExitCallbackRegistry::RegisterCallback(&LogC, nullptr);
    EXPECT_TRUE(log_.empty());
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(ExitCallbackRegistryTest, CallbackRegisteredDuringAPassWaitsForTheNext) {
  ExitCallbackRegistry registry;
  // Static, so the text that the late callback receives as its parameter stays valid until a later
  // pass runs it.
  static char kLate[] = "late";
  ExitCallbackRegistry::RegisterCallback(&LogA, nullptr);
  ExitCallbackRegistry::RegisterCallback(
      [](void*) {
        g_log->push_back("B");
        ExitCallbackRegistry::RegisterCallback(&LogParameter, kLate);
      },
      nullptr);

  // This pass runs B and then A, newest first. B registers the "late" callback into the emptied
  // store, so it runs in the next pass and not this one.
  ExitCallbackRegistry::RunCallbacksNow();
  EXPECT_EQ(log_, (std::vector<std::string>{"B", "A"}));
  ExitCallbackRegistry::RunCallbacksNow();
  EXPECT_EQ(log_, (std::vector<std::string>{"B", "A", "late"}));
  ExitCallbackRegistry::RunCallbacksNow();
  EXPECT_EQ(log_.size(), 3u) << "a pass removes what it ran";
}

// During the registry's own destruction there is no later pass: what is
// registered then dies unrun, with its bound arguments.
TEST_F(ExitCallbackRegistryTest, CallbackRegisteredDuringDestructionIsDestroyedUnrun) {
  int late_runs = 0;
  int late_destructions = 0;
  {
    ExitCallbackRegistry registry;
    ExitCallbackRegistry::RegisterTask(BindOnce(
        [](int* runs, int* destructions) {
          // This registration happens while the destructor's only pass is running.
          ExitCallbackRegistry::RegisterTask(
              BindOnce([](int* count, const Tracked&) { ++*count; }, runs, Tracked(destructions)));
        },
        &late_runs, &late_destructions));
  }
  EXPECT_EQ(late_runs, 0);
  // One destruction, however often the Tracked argument was moved on its way into the store.
  EXPECT_EQ(late_destructions, 1);
}

TEST_F(ExitCallbackRegistryTest, WithoutARegistryCallbacksAreDestroyedUnrun) {
  int runs = 0;
  int destructions = 0;
  // This test creates no registry, so the closure and its bound Tracked are destroyed at once.
  ExitCallbackRegistry::RegisterTask(
      BindOnce([](int* count, const Tracked&) { ++*count; }, &runs, Tracked(&destructions)));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(destructions, 1);
  ExitCallbackRegistry::RegisterCallback(&LogA, nullptr);
  ExitCallbackRegistry::RunCallbacksNow();
  EXPECT_TRUE(log_.empty());
}

TEST_F(ExitCallbackRegistryTest, NewRegistryShadowsTheCurrentOne) {
  {
    ExitCallbackRegistry outer;
    ExitCallbackRegistry::RegisterCallback(&LogA, nullptr);
    {
      ExitCallbackRegistry inner;
      ExitCallbackRegistry::RegisterCallback(&LogB, nullptr);
    }
    EXPECT_EQ(log_, (std::vector<std::string>{"B"}));
    ExitCallbackRegistry::RegisterCallback(&LogC, nullptr);
  }
  // The inner registry's destruction ran B alone. C then went to the outer registry, which runs C
  // before A.
  EXPECT_EQ(log_, (std::vector<std::string>{"B", "C", "A"}));
}

TEST(ExitCallbackRegistryDeathTest, DestroyingOutOfOrderTraps) {
  // `outer` is deleted while `inner` is still current, so the destructor's CHECK fails.
  EXPECT_TRAP({
    auto* outer = new ExitCallbackRegistry;
    auto* inner = new ExitCallbackRegistry;
    delete outer;
    delete inner;
  });
}

}  // namespace
}  // namespace base
