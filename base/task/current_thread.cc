/*
 * Keeps the calling thread's sequence manager and its pump type in two thread-local slots.
 * internal::SetCurrentSequenceManager writes both slots together, and CurrentThread's static
 * queries read them. The pump type is stored plus one, so an empty slot stands for no type.
 * RegisterIOHandler and the observer methods CHECK the slot state before they reach the manager
 * through Get().
 */
#include "base/task/current_thread.h"

#include "base/check.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/threading/thread_local_slot.h"

namespace base {
namespace {

// Message pump types.
constexpr int32_t kPumpForUI = 1;
constexpr int32_t kPumpForIO = 3;

ThreadLocalSlot& ManagerSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

// The manager's pump type plus one, so that an empty slot means none.
ThreadLocalSlot& PumpTypeSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

bool CurrentPumpTypeIs(int32_t type) {
  // Compares the stored value with type + 1. For example, an I/O manager stores 3 + 1 = 4. With no
  // manager the slot holds 0, which matches no non-negative type.
  return reinterpret_cast<uintptr_t>(PumpTypeSlot().Get()) == static_cast<uintptr_t>(type) + 1;
}

}  // namespace

GuardedPtr<CurrentThread::SequenceManagerImpl> CurrentThread::Get() {
  return static_cast<SequenceManagerImpl*>(ManagerSlot().Get());
}

GuardedPtr<CurrentThread::SequenceManagerImpl> CurrentThread::GetForIO() { return Get(); }

bool CurrentThread::IsSet() { return ManagerSlot().Get() != nullptr; }

bool CurrentThread::IsUIThread() { return CurrentPumpTypeIs(kPumpForUI); }

bool CurrentThread::IsIOThread() { return CurrentPumpTypeIs(kPumpForIO); }

HRESULT CurrentThread::RegisterIOHandler(HANDLE handle, IOHandler* handler) {
  // Traps on a thread without an I/O pump before the pump is cast below.
  CHECK(IsIOThread());
  // An I/O thread's manager was published with its bound MessagePumpForIO.
  MessagePump* const pump = Get()->GetMessagePump();
  CHECK(pump != nullptr);
  return static_cast<MessagePumpForIO*>(pump)->RegisterIOHandler(handle, handler);
}

void CurrentThread::AddDestructionObserver(DestructionObserver* observer) {
  CHECK(IsSet());
  Get()->AddDestructionObserver(observer);
}

void CurrentThread::RemoveDestructionObserver(DestructionObserver* observer) {
  CHECK(IsSet());
  Get()->RemoveDestructionObserver(observer);
}

namespace internal {

void SetCurrentSequenceManager(CurrentThread::SequenceManagerImpl* manager,
                               MessagePumpType message_pump_type) {
  ManagerSlot().Set(manager);
  // Stores the pump type plus one, so type 1 is stored as 2. A null manager stores null instead,
  // which makes IsUIThread and IsIOThread false.
  PumpTypeSlot().Set(
      manager == nullptr
          ? nullptr
          : reinterpret_cast<void*>(
                static_cast<uintptr_t>(static_cast<int32_t>(message_pump_type)) + 1));
}

}  // namespace internal

}  // namespace base
