/*
 * Tests the thread name registry through `PlatformThread`. A thread started by
 * `PlatformThread::Create` is known by id only while its delegate runs, and `NamingDelegate` holds
 * it there until released. A thread started by `std::thread` is not registered, so naming it
 * records it as the main thread, and each such naming replaces the last. Further tests check that
 * equal names share one interned copy and that removing an older handle keeps a newer thread's
 * entry for the same id.
 */
#include "base/threading/thread_name_registry.h"

#include <windows.h>

#include <string>
#include <thread>

#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Names itself, then waits until released.
class NamingDelegate : public PlatformThreadDelegate {
 public:
  explicit NamingDelegate(const char* name) : name_(name) {}

  // Every field is written before `named_` is signalled, so the test may read them; `release_`
  // keeps the thread registered while the test checks.
  void ThreadMain() override {
    id_ = PlatformThread::CurrentId();
    PlatformThread::SetName(name_);
    current_name_ = ThreadNameRegistry::CurrentThreadName();
    description_ = CurrentThreadDescription();
    named_.Signal();
    release_.Wait();
  }

  // The system's description of the calling thread, where it has them.
  static std::wstring CurrentThreadDescription() {
    using Function = HRESULT(WINAPI*)(HANDLE, wchar_t**);
    // Looked up at run time; without the function the result is "(none)", which would fail the
    // description check in the test.
    const auto get_description = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) return L"(none)";
    wchar_t* description = nullptr;
    if (FAILED(get_description(::GetCurrentThread(), &description))) return L"(failed)";
    std::wstring result(description);
    ::LocalFree(description);
    return result;
  }

  const char* name_;
  uint32_t id_ = 0;
  std::string current_name_;
  std::wstring description_;
  WaitableEvent named_;
  WaitableEvent release_;
};

TEST(ThreadNameRegistryTest, NamedThreadIsKnownByIdWhileItRuns) {
  NamingDelegate delegate("Named worker");
  HANDLE handle = nullptr;
  ASSERT_TRUE(PlatformThread::Create(0, &delegate, &handle));
  delegate.named_.Wait();
  ThreadNameRegistry& registry = ThreadNameRegistry::Instance();
  EXPECT_STREQ(registry.GetName(delegate.id_), "Named worker");
  EXPECT_EQ(delegate.current_name_, "Named worker");
  EXPECT_EQ(delegate.description_, L"Named worker");
  // The calling thread keeps its own name.
  EXPECT_STREQ(ThreadNameRegistry::CurrentThreadName(), "");

  delegate.release_.Signal();
  PlatformThread::Join(handle);
  // After the join the thread is no longer registered, so its id reads as the empty name.
  EXPECT_STREQ(registry.GetName(delegate.id_), "");
}

TEST(ThreadNameRegistryTest, UnknownIdHasTheEmptyName) {
  // Thread ids are multiples of 4.
  EXPECT_STREQ(ThreadNameRegistry::Instance().GetName(3), "");
}

TEST(ThreadNameRegistryTest, ThreadsNotStartedHereNameTheMainThread) {
  ThreadNameRegistry& registry = ThreadNameRegistry::Instance();
  uint32_t first_id = 0;
  std::thread([&] {
    first_id = PlatformThread::CurrentId();
    PlatformThread::SetName("first outsider");
    EXPECT_STREQ(registry.NameForCurrentThreadId(), "first outsider");
  }).join();
  // Still named after that thread ended: `SetName` stored it as the main thread's name and id,
  // which `GetName` checks first.
  EXPECT_STREQ(registry.GetName(first_id), "first outsider");

  uint32_t second_id = 0;
  std::thread([&] {
    second_id = PlatformThread::CurrentId();
    PlatformThread::SetName("second outsider");
  }).join();
  EXPECT_STREQ(registry.GetName(second_id), "second outsider");
  // Windows may hand the second thread the same id again; only when the ids differ can the first
  // name be shown replaced.
  if (second_id != first_id) {
    EXPECT_STREQ(registry.GetName(first_id), "");
  }
}

TEST(ThreadNameRegistryTest, EqualNamesShareOneCopy) {
  const char* first = nullptr;
  const char* second = nullptr;
  std::thread([&] {
    PlatformThread::SetName(std::string("same name"));
    first = ThreadNameRegistry::CurrentThreadName();
  }).join();
  std::thread([&] {
    PlatformThread::SetName(std::string("same name"));
    second = ThreadNameRegistry::CurrentThreadName();
  }).join();
  EXPECT_STREQ(first, "same name");
  // Pointer equality shows both threads were given the same interned copy.
  EXPECT_EQ(first, second);
}

TEST(ThreadNameRegistryTest, RemovingAThreadKeepsANewerOwnerOfItsId) {
  ThreadNameRegistry& registry = ThreadNameRegistry::Instance();
  // Stand-ins for the real handles of two threads that got the same id.
  HANDLE const older = reinterpret_cast<HANDLE>(0x1000);
  HANDLE const newer = reinterpret_cast<HANDLE>(0x2000);
  std::thread([&] {
    const uint32_t id = PlatformThread::CurrentId();
    registry.RegisterThread(older, id);
    // The second registration replaces the id's entry, so the id now maps to `newer`, and
    // `SetName` below names that handle.
    registry.RegisterThread(newer, id);
    EXPECT_STREQ(registry.GetName(id), "");
    PlatformThread::SetName("newer");
    // The id's entry names `newer`, so removing `older` leaves it in place.
    registry.RemoveThread(older, id);
    EXPECT_STREQ(registry.GetName(id), "newer");
    registry.RemoveThread(newer, id);
    EXPECT_STREQ(registry.GetName(id), "");
  }).join();
}

}  // namespace
}  // namespace base
