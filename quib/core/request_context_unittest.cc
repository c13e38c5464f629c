/*
 * Tests that the thread's outermost RequestContext collects trap finalizers and delivers them when
 * it ends. Cancellations run before notifications, each in the order queued, with flags that
 * follow the context's source, and events a handler raises are delivered after that handler
 * returns. RecordingWatch logs an entry before and after each callback into a shared vector, so
 * even indices are deliveries and odd ones mark returns; Names reduces the log to that order. The
 * last tests check that InlineVector keeps order and releases references across its inline part.
 */
#include "quib/core/request_context.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"
#include "quib/core/inline_vector.h"

namespace quib {
namespace {

// One logged entry: the watch's name, or that name with " returned" once its handler came back,
// plus the event's arguments.
struct Delivery {
  std::string watch;
  QuibResult result;
  QuibHandleSignalsState state;
  QuibTrapEventFlags flags;
};

// Records each event it gets into a shared log, optionally running a
// reaction inside the handler.
class RecordingWatch : public Watch {
 public:
  // `destroyed`, when given, counts destructions, so a test can see when the last reference to the
  // watch went away.
  RecordingWatch(std::string name, std::vector<Delivery>* log, int* destroyed = nullptr)
      : name_(std::move(name)), log_(log), destroyed_(destroyed) {}

  void set_reaction(std::function<void()> reaction) { reaction_ = std::move(reaction); }

  // Logging on both sides of the reaction shows whether anything the reaction raised was delivered
  // before the handler returned.
  void InvokeCallback(QuibResult result, const QuibHandleSignalsState& state,
                      QuibTrapEventFlags flags) override {
    log_->push_back({name_, result, state, flags});
    if (reaction_) reaction_();
    log_->push_back({name_ + " returned", result, state, flags});
  }

 private:
  // The destructor is private, so it is reached only by dropping the last reference.
  ~RecordingWatch() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  const std::string name_;
  std::vector<Delivery>* const log_;
  int* const destroyed_;
  std::function<void()> reaction_;
};

std::vector<std::string> Names(const std::vector<Delivery>& log) {
  std::vector<std::string> names;
  for (const Delivery& delivery : log) names.push_back(delivery.watch);
  return names;
}

// A nested context never replaces the outer one, even with another source, and the slot is empty
// again once the outer one ends.
TEST(RequestContextTest, OutermostContextOfTheThreadIsCurrent) {
  EXPECT_EQ(RequestContext::current(), nullptr);
  {
    RequestContext outer;
    EXPECT_EQ(RequestContext::current(), &outer);
    {
      RequestContext nested(RequestContext::Source::kSystem);
      EXPECT_EQ(RequestContext::current(), &outer);
      EXPECT_FALSE(nested.IsCurrent());
    }
    EXPECT_EQ(RequestContext::current(), &outer);
  }
  EXPECT_EQ(RequestContext::current(), nullptr);
}

// The slot is per thread: the other thread sees no context while `mine` is open here, and its own
// context leaves this thread's current one unchanged.
TEST(RequestContextTest, EachThreadHasItsOwnCurrentContext) {
  RequestContext mine;
  RequestContext* seen_elsewhere = &mine;
  RequestContext* own_elsewhere = nullptr;
  bool elsewhere_was_current = false;
  std::thread other([&] {
    seen_elsewhere = RequestContext::current();
    RequestContext theirs;
    own_elsewhere = RequestContext::current();
    elsewhere_was_current = own_elsewhere == &theirs;
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_TRUE(elsewhere_was_current);
  EXPECT_EQ(RequestContext::current(), &mine);
}

// Finalizers are queued alternately. Cancellations b then a run first, then notifications a then
// c, so log indices 0, 2, 4 and 6 are b, a, a and c. Nothing runs before the destructor.
TEST(RequestContextTest, CancellationsRunBeforeNotificationsInQueuedOrder) {
  std::vector<Delivery> log;
  auto a = base::MakeRefCounted<RecordingWatch>("a", &log);
  auto b = base::MakeRefCounted<RecordingWatch>("b", &log);
  auto c = base::MakeRefCounted<RecordingWatch>("c", &log);
  {
    RequestContext context;
    RequestContext::current()->AddWatchNotifyFinalizer(a, QUIB_RESULT_OK, {1, 3});
    RequestContext::current()->AddWatchCancelFinalizer(b);
    RequestContext::current()->AddWatchNotifyFinalizer(c, QUIB_RESULT_FAILED_PRECONDITION, {0, 0});
    RequestContext::current()->AddWatchCancelFinalizer(a);
    EXPECT_TRUE(log.empty());
  }
  ASSERT_EQ(Names(log), (std::vector<std::string>{"b", "b returned", "a", "a returned", "a",
                                                  "a returned", "c", "c returned"}));
  // A cancellation carries QUIB_RESULT_CANCELLED with state {0, 0}.
  EXPECT_EQ(log[0].result, QUIB_RESULT_CANCELLED);
  EXPECT_EQ(log[0].state, (QuibHandleSignalsState{0, 0}));
  EXPECT_EQ(log[2].result, QUIB_RESULT_CANCELLED);
  EXPECT_EQ(log[4].result, QUIB_RESULT_OK);
  EXPECT_EQ(log[4].state, (QuibHandleSignalsState{1, 3}));
  EXPECT_EQ(log[6].result, QUIB_RESULT_FAILED_PRECONDITION);
}

// Both kinds of event take their flags from the context's source. log[0] is the cancellation and
// log[2] the notification.
TEST(RequestContextTest, FlagsTellWhetherTheEventEndsAnEmbedderCall) {
  struct Case {
    RequestContext::Source source;
    QuibTrapEventFlags expected;
  };
  for (const Case& c :
       {Case{RequestContext::Source::kLocalApi, QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL},
        Case{RequestContext::Source::kSystem, QUIB_TRAP_EVENT_FLAG_NONE}}) {
    std::vector<Delivery> log;
    auto watch = base::MakeRefCounted<RecordingWatch>("w", &log);
    {
      RequestContext context(c.source);
      RequestContext::current()->AddWatchCancelFinalizer(watch);
      RequestContext::current()->AddWatchNotifyFinalizer(watch, QUIB_RESULT_OK, {2, 2});
    }
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].flags, c.expected);
    EXPECT_EQ(log[2].flags, c.expected);
  }
}

TEST(RequestContextTest, NestedContextLeavesTheOuterOnesFinalizersAlone) {
  std::vector<Delivery> log;
  auto watch = base::MakeRefCounted<RecordingWatch>("w", &log);
  {
    RequestContext outer;
    {
      RequestContext nested;
      // current() is the outer context, so the finalizer is queued there, and the nested context's
      // end delivers nothing.
      RequestContext::current()->AddWatchCancelFinalizer(watch);
    }
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(Names(log), (std::vector<std::string>{"w", "w returned"}));
}

// What a handler raises is delivered when the handler has returned, inside
// its own context, with that context's source.
TEST(RequestContextTest, EventsRaisedByAHandlerRunAfterItReturns) {
  for (RequestContext::Source source :
       {RequestContext::Source::kLocalApi, RequestContext::Source::kSystem}) {
    std::vector<Delivery> log;
    auto inner_cancel = base::MakeRefCounted<RecordingWatch>("inner cancel", &log);
    auto inner_notify = base::MakeRefCounted<RecordingWatch>("inner notify", &log);
    auto canceller = base::MakeRefCounted<RecordingWatch>("canceller", &log);
    auto notifier = base::MakeRefCounted<RecordingWatch>("notifier", &log);
    // Each reaction queues an event from inside its handler, where current() is that handler's own
    // context.
    canceller->set_reaction([&] {
      ASSERT_NE(RequestContext::current(), nullptr);
      RequestContext::current()->AddWatchNotifyFinalizer(inner_cancel, QUIB_RESULT_OK, {1, 1});
    });
    notifier->set_reaction([&] {
      RequestContext::current()->AddWatchNotifyFinalizer(inner_notify, QUIB_RESULT_OK, {1, 1});
    });
    {
      RequestContext context(source);
      RequestContext::current()->AddWatchNotifyFinalizer(notifier, QUIB_RESULT_OK, {1, 1});
      RequestContext::current()->AddWatchCancelFinalizer(canceller);
    }
    // Each inner event follows its raiser's return, because the handler's context delivers when it
    // ends, before the next queued finalizer runs.
    ASSERT_EQ(Names(log),
              (std::vector<std::string>{"canceller", "canceller returned", "inner cancel",
                                        "inner cancel returned", "notifier", "notifier returned",
                                        "inner notify", "inner notify returned"}));
    // A cancellation handler's context is always a local one.
    EXPECT_EQ(log[2].flags, QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL);
    // A notification handler's context takes the outer context's source, so the inner event's flag
    // follows the loop's source.
    EXPECT_EQ(log[6].flags, source == RequestContext::Source::kLocalApi
                                ? QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL
                                : QUIB_TRAP_EVENT_FLAG_NONE);
    // Every handler context has ended too, leaving the thread with no context.
    EXPECT_EQ(RequestContext::current(), nullptr);
  }
}

// Twenty of each kind exceed the eight inline slots, so both vectors spill. The log has 80
// entries: cancellations at 0 to 39 and notifications at 40 to 79.
TEST(RequestContextTest, ManyFinalizersAllRunInOrderAndReleaseTheirWatches) {
  std::vector<Delivery> log;
  int destroyed = 0;
  std::vector<std::string> expected;
  {
    RequestContext context;
    for (int i = 0; i < 20; ++i) {
      const std::string name = "w" + std::to_string(i);
      RequestContext::current()->AddWatchNotifyFinalizer(
          base::MakeRefCounted<RecordingWatch>(name, &log, &destroyed), QUIB_RESULT_OK,
          {static_cast<uint32_t>(i), 0});
      RequestContext::current()->AddWatchCancelFinalizer(
          base::MakeRefCounted<RecordingWatch>("c" + name, &log, &destroyed));
    }
    // The context holds the only references until it ends.
    EXPECT_EQ(destroyed, 0);
  }
  for (int i = 0; i < 20; ++i) {
    expected.push_back("cw" + std::to_string(i));
    expected.push_back("cw" + std::to_string(i) + " returned");
  }
  for (int i = 0; i < 20; ++i) {
    expected.push_back("w" + std::to_string(i));
    expected.push_back("w" + std::to_string(i) + " returned");
  }
  EXPECT_EQ(Names(log), expected);
  // log[40] is w0, queued with 0 satisfied signals. log[78] is w19, at 40 + 2 × 19, queued with
  // 19.
  EXPECT_EQ(log[40].state.satisfied_signals, 0u);
  EXPECT_EQ(log[78].state.satisfied_signals, 19u);
  // All 40 watches are freed once the context has delivered and dropped its finalizers.
  EXPECT_EQ(destroyed, 40);
}

// Eight values fill the inline part exactly and the ninth spills. Values 0 to 11 keep their
// positions across the boundary, and after clear the vector fills again from index 0.
TEST(InlineVectorTest, KeepsOrderAcrossTheInlinePart) {
  InlineVector<int, 8> vector;
  for (int i = 0; i < 8; ++i) vector.push_back(i);
  EXPECT_FALSE(vector.spilled());
  for (int i = 8; i < 12; ++i) vector.push_back(i);
  EXPECT_TRUE(vector.spilled());
  ASSERT_EQ(vector.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(vector[i], i);
  vector.clear();
  EXPECT_TRUE(vector.empty());
  vector.push_back(5);
  EXPECT_EQ(vector[0], 5);
}

// With two inline slots the third watch spills, and clear releases both inline and spilled
// references, so all three are destroyed.
TEST(InlineVectorTest, ClearReleasesReferences) {
  std::vector<Delivery> log;
  int destroyed = 0;
  InlineVector<base::RefPtr<Watch>, 2> vector;
  for (int i = 0; i < 3; ++i) {
    vector.push_back(base::MakeRefCounted<RecordingWatch>("w", &log, &destroyed));
  }
  EXPECT_EQ(destroyed, 0);
  vector.clear();
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace quib
