#include "base/allocator/corvel/trawlen/trawlen.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "base/allocator/corvel/slot_span.h"
#include "base/allocator/corvel/trawlen/quarantine_account.h"
#include "base/allocator/corvel/trawlen/scan_stack_registry.h"
#include "base/allocator/corvel/trawlen/slot_state_bitmap.h"
#include "base/allocator/corvel/trawlen/trawlen_scan.h"
#include "base/allocator/corvel/trawlen/trawlen_state.h"
#include "base/allocator/corvel/trawlen/trawlen_test_support.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/exit_code.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

using test::ScanningEnvironment;
using test::WaitForIdleScanner;
using test::WaitUntil;

constexpr size_t k64KiB = 65536;

uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Kept out of registers and stack copies the compiler might make: the
// tests decide exactly where the only reference to a slot lives.
uintptr_t Hide(uintptr_t value) { return value ^ 0x5A5A5A5A5A5A5A5Aull; }

TEST(TrawlenStackRegistryTest, KeepsFirstTopAndForgetsThread) {
  int frame = 0;
  ScanStackRegistry::NotifyThreadCreated(&frame);
  int later = 0;
  ScanStackRegistry::NotifyThreadCreated(&later);
  EXPECT_EQ(ScanStackRegistry::GetStackTop(), &frame);
  ScanStackRegistry::NotifyThreadDestroyed();
  EXPECT_EQ(ScanStackRegistry::GetStackTop(), nullptr);
}

class RegistryProbe final : public PlatformThreadDelegate {
 public:
  void ThreadMain() override {
    int local = 0;
    top = Address(ScanStackRegistry::GetStackTop());
    local_address = Address(&local);
    count_while_running = ScanStackRegistry::SizeForTesting();
  }
  uintptr_t top = 0;
  uintptr_t local_address = 0;
  size_t count_while_running = 0;
};

TEST(TrawlenStackRegistryTest, StartedThreadRegistersItsStackTop) {
  const size_t before = ScanStackRegistry::SizeForTesting();
  RegistryProbe probe;
  HANDLE handle = nullptr;
  ASSERT_TRUE(PlatformThread::Create(0, &probe, &handle));
  PlatformThread::Join(handle);
  // The top lies above everything the thread's body keeps on its stack.
  EXPECT_NE(probe.top, 0u);
  EXPECT_GT(probe.top, probe.local_address);
  EXPECT_LT(probe.top - probe.local_address, 64 * 1024u);
  EXPECT_EQ(probe.count_while_running, before + 1);
  EXPECT_EQ(ScanStackRegistry::SizeForTesting(), before);
}

// Fills every callee-saved register with a marker (0x5EED...01 to ...08 in
// rbx, rbp, rsi, rdi, r12 to r15; ...11 to ...1A in the low halves of xmm6
// to xmm15) and calls the trampoline with (null, state, callback).
extern "C" void TrawlenRegisterProbe(void* state, void (*callback)(void*, void*, uintptr_t));
asm(R"(
  .text
  .globl TrawlenRegisterProbe
  .def TrawlenRegisterProbe; .scl 2; .type 32; .endef
TrawlenRegisterProbe:
  pushq %rbx
  pushq %rbp
  pushq %rsi
  pushq %rdi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $168, %rsp
  movdqu %xmm6, 0(%rsp)
  movdqu %xmm7, 16(%rsp)
  movdqu %xmm8, 32(%rsp)
  movdqu %xmm9, 48(%rsp)
  movdqu %xmm10, 64(%rsp)
  movdqu %xmm11, 80(%rsp)
  movdqu %xmm12, 96(%rsp)
  movdqu %xmm13, 112(%rsp)
  movdqu %xmm14, 128(%rsp)
  movdqu %xmm15, 144(%rsp)
  movq %rdx, %r8
  movq %rcx, %rdx
  xorl %ecx, %ecx
  movabsq $0x5EED000000000001, %rbx
  movabsq $0x5EED000000000002, %rbp
  movabsq $0x5EED000000000003, %rsi
  movabsq $0x5EED000000000004, %rdi
  movabsq $0x5EED000000000005, %r12
  movabsq $0x5EED000000000006, %r13
  movabsq $0x5EED000000000007, %r14
  movabsq $0x5EED000000000008, %r15
  movabsq $0x5EED000000000011, %rax
  movq %rax, %xmm6
  incq %rax
  movq %rax, %xmm7
  incq %rax
  movq %rax, %xmm8
  incq %rax
  movq %rax, %xmm9
  incq %rax
  movq %rax, %xmm10
  incq %rax
  movq %rax, %xmm11
  incq %rax
  movq %rax, %xmm12
  incq %rax
  movq %rax, %xmm13
  incq %rax
  movq %rax, %xmm14
  incq %rax
  movq %rax, %xmm15
  subq $32, %rsp
  callq ScanStackTrampoline
  addq $32, %rsp
  movdqu 0(%rsp), %xmm6
  movdqu 16(%rsp), %xmm7
  movdqu 32(%rsp), %xmm8
  movdqu 48(%rsp), %xmm9
  movdqu 64(%rsp), %xmm10
  movdqu 80(%rsp), %xmm11
  movdqu 96(%rsp), %xmm12
  movdqu 112(%rsp), %xmm13
  movdqu 128(%rsp), %xmm14
  movdqu 144(%rsp), %xmm15
  addq $168, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rdi
  popq %rsi
  popq %rbp
  popq %rbx
  retq
)");

// Records which markers lie between the stack pointer handed to the
// callback and the trampoline's own frame.
void FindMarkers(void*, void* state, uintptr_t stack_pointer) {
  auto* found = static_cast<uint32_t*>(state);
  const auto* words = reinterpret_cast<const uint64_t*>(stack_pointer);
  // 160 bytes of xmm registers, 7 pushed registers, the marker and rbp.
  for (size_t i = 0; i < (160 + 9 * 8) / 8; ++i) {
    const uint64_t word = words[i];
    if ((word >> 48) != 0x5EED) continue;
    const uint64_t low = word & 0xFF;
    if (low >= 1 && low <= 8) *found |= 1u << (low - 1);
    if (low >= 0x11 && low <= 0x1A) *found |= 1u << (8 + low - 0x11);
  }
}

TEST(TrawlenStackScanTest, TrampolineSavesEveryCalleeSavedRegister) {
  uint32_t found = 0;
  TrawlenRegisterProbe(&found, &FindMarkers);
  // rbx, rbp, rsi, rdi, r12 to r15 and xmm6 to xmm15.
  EXPECT_EQ(found, (1u << 18) - 1) << std::hex << found;
}

TEST(TrawlenScheduleTest, LimitIsATenthOfTheHeapAndAtLeastOneMiB) {
  QuarantineAccount& account = QuarantineAccount::Get();
  account.quarantine_size = 3 * kMiB;
  TrawlenSchedule* schedule = account.schedule.load();
  const uint64_t epoch = account.epoch.load();
  EXPECT_EQ(schedule->OnScanStarted(), 3 * kMiB);
  EXPECT_EQ(account.epoch.load(), epoch + 1);
  EXPECT_EQ(account.quarantine_size.load(), 0u);

  schedule->OnScanFinished(kMiB, Duration(), 50 * kMiB);
  EXPECT_EQ(account.quarantine_size.load(), kMiB);
  EXPECT_EQ(account.quarantine_limit.load(), 5 * kMiB);

  // Never below 1 MiB.
  schedule->OnScanFinished(0, Duration(), 5 * kMiB);
  EXPECT_EQ(account.quarantine_limit.load(), kMiB);
  // A tenth, truncated: 2097152.5 becomes 2097152.
  schedule->OnScanFinished(0, Duration(), 20 * kMiB + 5);
  EXPECT_EQ(account.quarantine_limit.load(), 2 * kMiB);
}

// Each test starts with an idle scanner, an empty quarantine and the
// initial limit, whatever tests ran before it in the process.
class TrawlenTest : public testing::Test {
 protected:
  void SetUp() override {
    test::ScanningRootEnvironment& environment = ScanningEnvironment();
    ASSERT_TRUE(WaitForIdleScanner());
    environment.guard.StopHolding();
    Trawlen::StartScan(kScanOnCallingThread);
    QuarantineAccount& account = QuarantineAccount::Get();
    account.quarantine_size = 0;
    account.quarantine_limit = kMiB;
    environment.sink.Reset();
  }
};

TEST_F(TrawlenTest, SlotStateFollowsAllocationAndQuarantine) {
  CorvelRoot& root = ScanningEnvironment().root;
  void* p = root.Alloc(0, 112);
  EXPECT_EQ(SlotState(Address(p)), kSlotAllocated);
  const uint64_t allocated = root.allocated_bytes;
  const uint64_t size = QuarantineAccount::Get().quarantine_size.load();
  CorvelRoot::Free(p);
  EXPECT_EQ(SlotState(Address(p)), QuarantineValue(QuarantineAccount::Get().epoch.load()));
  // Quarantined, not freed: the slot is still counted and not reused.
  EXPECT_EQ(root.allocated_bytes, allocated);
  EXPECT_EQ(QuarantineAccount::Get().quarantine_size.load(), size + 112);
  void* q = root.Alloc(0, 112);
  EXPECT_NE(q, p);
  CorvelRoot::Free(q);
}

TEST_F(TrawlenTest, SecondFreeOfAQuarantinedSlotTraps) {
  CorvelRoot& root = ScanningEnvironment().root;
  void* p = root.Alloc(0, 32);
  CorvelRoot::Free(p);
  EXPECT_TRAP(CorvelRoot::Free(p));
}

TEST_F(TrawlenTest, CycleStartsOnlyAboveTheLimit) {
  CorvelRoot& root = ScanningEnvironment().root;
  QuarantineAccount& account = QuarantineAccount::Get();
  ASSERT_EQ(account.quarantine_limit.load(), kMiB);
  void* slots[17];
  for (void*& slot : slots) slot = root.Alloc(0, k64KiB);
  const uint64_t epoch = account.epoch.load();
  ASSERT_EQ(account.quarantine_size.load(), 0u);
  // 16 slots of 64 KiB reach the limit exactly: no cycle.
  for (int i = 0; i < 16; ++i) CorvelRoot::Free(slots[i]);
  EXPECT_EQ(account.quarantine_size.load(), kMiB);
  EXPECT_EQ(account.epoch.load(), epoch);
  EXPECT_EQ(account.scan_state.load(), kScanIdle);
  // The 17th goes above it.
  CorvelRoot::Free(slots[16]);
  EXPECT_EQ(account.epoch.load(), epoch + 1);
  ASSERT_TRUE(WaitForIdleScanner());
  // Nothing pointed to them: all swept, the quarantine is empty again.
  EXPECT_EQ(account.quarantine_size.load(), 0u);
  for (void* slot : slots) EXPECT_EQ(SlotState(Address(slot)), kSlotFree);
  EXPECT_EQ(ScanningEnvironment().sink.survived_bytes.load(), 0u);
  // Swept slots are reused.
  void* again = root.Alloc(0, k64KiB);
  EXPECT_EQ(SlotState(Address(again)), kSlotAllocated);
  bool reused = false;
  for (void* slot : slots) reused |= slot == again;
  EXPECT_TRUE(reused);
}

TEST_F(TrawlenTest, StartScanWhileACycleRunsDoesNothing) {
  ScanningEnvironment();
  QuarantineAccount& account = QuarantineAccount::Get();
  const uint64_t epoch = account.epoch.load();
  account.scan_state.store(kScanScanning);
  Trawlen::StartScan(kScanOnCallingThread);
  EXPECT_EQ(account.epoch.load(), epoch);
  EXPECT_EQ(TrawlenState::Instance().AcquireCurrentScan(), nullptr);
  account.scan_state.store(kScanIdle);
}

TEST_F(TrawlenTest, HeapReferenceKeepsSlotUntilItIsGone) {
  CorvelRoot& root = ScanningEnvironment().root;
  auto* referrer = static_cast<uintptr_t*>(root.Alloc(0, 64));
  const uintptr_t target = Address(root.Alloc(0, 48));
  referrer[3] = target;
  CorvelRoot::Free(reinterpret_cast<void*>(target));

  Trawlen::StartScan(kScanOnCallingThread);
  const uint64_t epoch = QuarantineAccount::Get().epoch.load();
  // Marked: it now counts as quarantined in the new epoch.
  EXPECT_EQ(SlotState(target), QuarantineValue(epoch));
  EXPECT_EQ(ScanningEnvironment().sink.survived_bytes.load(), 48u);
  EXPECT_EQ(QuarantineAccount::Get().quarantine_size.load(), 48u);

  referrer[3] = 0;
  Trawlen::StartScan(kScanOnCallingThread);
  EXPECT_EQ(SlotState(target), kSlotFree);
  EXPECT_EQ(ScanningEnvironment().sink.survived_bytes.load(), 0u);
  CorvelRoot::Free(referrer);
}

// A slot that straddles a card boundary, referenced only through its tail
// in the next card, must survive: its cards cover every card it touches.
TEST_F(TrawlenTest, ReferenceToTheTailOfAStraddlingSlotKeepsIt) {
  CorvelRoot& root = ScanningEnvironment().root;
  constexpr size_t kSize = 5120;
  constexpr size_t kTail = 4000;
  void* slots[8];
  uintptr_t target = 0;
  for (void*& slot : slots) {
    slot = root.Alloc(0, kSize);
    if (target == 0 && CardIndex(Address(slot)) != CardIndex(Address(slot) + kTail)) {
      target = Address(slot);
    }
  }
  ASSERT_NE(target, 0u);
  auto* referrer = static_cast<uintptr_t*>(root.Alloc(0, 64));
  referrer[1] = target + kTail;
  CorvelRoot::Free(reinterpret_cast<void*>(target));

  Trawlen::StartScan(kScanOnCallingThread);
  EXPECT_EQ(SlotState(target), QuarantineValue(QuarantineAccount::Get().epoch.load()));

  referrer[1] = 0;
  Trawlen::StartScan(kScanOnCallingThread);
  EXPECT_EQ(SlotState(target), kSlotFree);
  for (void* slot : slots) {
    if (Address(slot) != target) CorvelRoot::Free(slot);
  }
  CorvelRoot::Free(referrer);
}

TEST_F(TrawlenTest, MarkNothingSweepsReferencedSlotsToo) {
  CorvelRoot& root = ScanningEnvironment().root;
  auto* referrer = static_cast<uintptr_t*>(root.Alloc(0, 64));
  const uintptr_t target = Address(root.Alloc(0, 48));
  referrer[0] = target;
  CorvelRoot::Free(reinterpret_cast<void*>(target));
  TrawlenState::Instance().mark_nothing = 1;
  Trawlen::StartScan(kScanOnCallingThread);
  TrawlenState::Instance().mark_nothing = 0;
  EXPECT_EQ(SlotState(target), kSlotFree);
  EXPECT_EQ(ScanningEnvironment().sink.survived_bytes.load(), 0u);
  CorvelRoot::Free(referrer);
}

// Holds the only reference to a quarantined slot on its stack and joins the
// cycle once the scanner asks for it.
class StackHolder final : public PlatformThreadDelegate {
 public:
  explicit StackHolder(CorvelRoot* root) : root_(root) {}

  void ThreadMain() override {
    // The thread's only copy of the slot's address.
    volatile uintptr_t reference = Hide(hidden_target.load());
    ready.store(true);
    while (!(QuarantineAccount::Get().join_requested.load() & 1)) ::Sleep(1);
    // Any allocation in the scanned root takes part in the cycle.
    root_->Alloc(0, 16);
    joined.store(true);
    ScanningEnvironment().guard.Release();
    while (!leave.load()) ::Sleep(1);
    held_to_the_end.store(reference != 0);
  }

  std::atomic<uintptr_t> hidden_target{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> joined{false};
  std::atomic<bool> leave{false};
  std::atomic<bool> held_to_the_end{false};

 private:
  CorvelRoot* root_;
};

TEST_F(TrawlenTest, StackReferenceOfLiveThreadKeepsSlotAlive) {
  test::ScanningRootEnvironment& environment = ScanningEnvironment();
  CorvelRoot& root = environment.root;
  StackHolder holder(&root);
  const uintptr_t hidden = Hide(Address(root.Alloc(0, 96)));
  holder.hidden_target = hidden;
  HANDLE thread = nullptr;
  ASSERT_TRUE(PlatformThread::Create(0, &holder, &thread));
  environment.guard.HoldFirstScan(::GetThreadId(thread));
  while (!holder.ready.load()) ::Sleep(1);
  CorvelRoot::Free(reinterpret_cast<void*>(Hide(hidden)));

  Trawlen::StartScan(kScanOnScannerThread);
  // The holder marks itself joined after its part of the cycle, which can
  // end after the scanner's when the holder reached the heap first.
  EXPECT_TRUE(WaitUntil([&] { return holder.joined.load(); }));
  ASSERT_TRUE(WaitForIdleScanner());
  EXPECT_EQ(SlotState(Hide(hidden)), QuarantineValue(QuarantineAccount::Get().epoch.load()));
  EXPECT_GE(environment.sink.survived_bytes.load(), 96u);
  {
    // The joining thread reported its own phases, the stack scan among them.
    bool stack_phase = false;
    for (const auto& call : environment.sink.mutator_phases) {
      stack_phase |= call.phase == ScanStatistics::kMutatorScanStack;
    }
    EXPECT_TRUE(stack_phase);
  }

  holder.leave = true;
  PlatformThread::Join(thread);
  EXPECT_TRUE(holder.held_to_the_end.load());
  Trawlen::StartScan(kScanOnScannerThread);
  ASSERT_TRUE(WaitForIdleScanner());
  EXPECT_EQ(SlotState(Hide(hidden)), kSlotFree);
}

TEST_F(TrawlenTest, QuarantineLimitFollowsCommittedMemory) {
  CorvelRoot& root = ScanningEnvironment().root;
  QuarantineAccount& account = QuarantineAccount::Get();
  // About 12.5 MiB in use, so a tenth of it is above the 1 MiB floor.
  constexpr int kSlots = 200;
  void* slots[kSlots];
  for (void*& slot : slots) slot = root.Alloc(0, k64KiB);
  for (int i = 0; i < 17; ++i) CorvelRoot::Free(slots[i]);
  ASSERT_TRUE(WaitForIdleScanner());
  const uint64_t committed = root.committed_bytes.load();
  EXPECT_GT(committed, 12 * kMiB);
  EXPECT_EQ(account.quarantine_limit.load(),
            static_cast<uint64_t>(static_cast<double>(committed) * 0.1));
  EXPECT_EQ(account.quarantine_size.load(), ScanningEnvironment().sink.survived_bytes.load());
  for (int i = 17; i < kSlots; ++i) CorvelRoot::Free(slots[i]);
}

TEST_F(TrawlenTest, ScannerOnlyCycleRecordsScannerHistograms) {
  test::ScanningRootEnvironment& environment = ScanningEnvironment();
  int64_t counts_before[2] = {};
  for (int i = 0; i < 2; ++i) {
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(
        i ? "CV.Trawlen.test.Scanner" : "CV.Trawlen.test.Scanner.Scan");
    counts_before[i] = histogram ? histogram->SnapshotSamples()->TotalCount() : 0;
  }
  void* p = environment.root.Alloc(0, 32);
  CorvelRoot::Free(p);
  Trawlen::StartScan(kScanOnScannerThread);
  ASSERT_TRUE(WaitForIdleScanner());

  EXPECT_TRUE(environment.sink.mutator_phases.empty());
  EXPECT_EQ(environment.sink.scanner_phases.size(), 4u);
  // The heap scan lasted at least the guard's few milliseconds.
  for (const char* name : {"CV.Trawlen.test.Scanner.Scan", "CV.Trawlen.test.Scanner"}) {
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    ASSERT_NE(histogram, nullptr) << name;
    EXPECT_EQ(histogram->SnapshotSamples()->TotalCount(),
              counts_before[name == std::string("CV.Trawlen.test.Scanner") ? 1 : 0] + 1)
        << name;
  }
  for (const auto& name : environment.sink.histograms) {
    EXPECT_EQ(name.rfind("CV.Trawlen.test.Scanner", 0), 0u) << name;
  }
}

TEST_F(TrawlenTest, RandomIndexStaysInRange) {
  EXPECT_EQ(AllocatorRandomIndex(1), 0u);
  bool seen[5] = {};
  for (int i = 0; i < 500; ++i) {
    const uint64_t index = AllocatorRandomIndex(5);
    ASSERT_LT(index, 5u);
    seen[index] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace base::corvel
