// How much the scanned roots hold in quarantine, and when a scan cycle is
// due (`QuarantineAccount`, `TrawlenSchedule`).

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_QUARANTINE_ACCOUNT_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_QUARANTINE_ACCOUNT_H_

#include <atomic>
#include <cstdint>

#include "base/time/time.h"

namespace base::corvel {

struct QuarantineAccount;

// Decides when cycles run and what limit follows a cycle.
class TrawlenSchedule {
 public:
  virtual bool ScanAllowed() = 0;
  // Opens a new epoch; returns the quarantine size the cycle starts with.
  virtual uint64_t OnScanStarted() = 0;
  virtual void OnScanFinished(uint64_t survived_bytes, Duration time_taken, uint64_t heap_size) = 0;
  // How long the scanner thread waits before it starts a cycle of its own
  // when none was asked for.
  virtual Duration NextScanDelay() = 0;
  virtual int Unused() = 0;

 protected:
  ~TrawlenSchedule() = default;
};

// Starts a cycle whenever the quarantine exceeds its limit; the limit is a
// tenth of the scanned heap, at least 1 MiB.
class DefaultTrawlenSchedule final : public TrawlenSchedule {
 public:
  explicit constexpr DefaultTrawlenSchedule(QuarantineAccount* account) : account_(account) {}

  bool ScanAllowed() override { return flags_ & 1; }
  uint64_t OnScanStarted() override;
  void OnScanFinished(uint64_t survived_bytes, Duration time_taken, uint64_t heap_size) override;
  Duration NextScanDelay() override { return Duration(); }
  int Unused() override { return 0; }

 private:
  QuarantineAccount* account_;
  uint8_t flags_ = 1;
};

inline constexpr uint64_t kMinimumQuarantineLimit = 1048576;

// Scan states.
inline constexpr uint8_t kScanIdle = 0;
inline constexpr uint8_t kScanSettingUp = 1;
inline constexpr uint8_t kScanScanning = 2;
inline constexpr uint8_t kScanSweeping = 3;

struct QuarantineAccount {
  constexpr QuarantineAccount() = default;
  QuarantineAccount(const QuarantineAccount&) = delete;
  QuarantineAccount& operator=(const QuarantineAccount&) = delete;

  // Bytes quarantined since the current cycle began.
  std::atomic<uint64_t> quarantine_size{0};
  std::atomic<uint64_t> quarantine_limit{kMinimumQuarantineLimit};
  std::atomic<uint64_t> epoch{0};
  DefaultTrawlenSchedule default_schedule{this};
  std::atomic<TrawlenSchedule*> schedule{&default_schedule};
  std::atomic<uint8_t> scan_state{kScanIdle};
  // Bit 0 asks threads that allocate or free in a scanned root to join.
  std::atomic<uint8_t> join_requested{0};
  // Whether cycles accept mutator threads.
  std::atomic<uint8_t> joinable{0};
  // 1: zero a slot when it is quarantined; 0: in the clear phase.
  std::atomic<uint8_t> clear_type{0};

  // The process's account.
  static QuarantineAccount& Get();
};

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_QUARANTINE_ACCOUNT_H_
