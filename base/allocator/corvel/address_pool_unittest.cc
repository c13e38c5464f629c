#include "base/allocator/corvel/address_pool.h"

#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/corvel_test_util.h"
#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

using test::Address;

constexpr size_t kUnit = kSuperPageSize;

class AddressPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { GetMallocRoot(); }
};

// The allocation base and the extent of the reservation holding `address`.
MEMORY_BASIC_INFORMATION Query(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  EXPECT_TRUE(VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)));
  return info;
}

TEST_F(AddressPoolTest, PoolsAreReservedAlignedToTheirSize) {
  // This executable declares Windows 10, and Wine reports it.
  EXPECT_EQ(PoolSizeForThisSystem(), 16 * kGiB);
  for (uint8_t handle : {kRegularPoolHandle, kGuardedPoolHandle}) {
    SCOPED_TRACE(handle);
    const uintptr_t base = g_pool_locations.base[handle - 1];
    const uintptr_t size = ~g_pool_locations.mask[handle - 1] + 1;
    EXPECT_EQ(size, 16 * kGiB);
    EXPECT_EQ(base % size, 0u);
    EXPECT_TRUE(IsInPool(handle, base));
    EXPECT_TRUE(IsInPool(handle, base + size - 1));
    EXPECT_FALSE(IsInPool(handle, base + size));
    EXPECT_FALSE(IsInPool(handle, base - 1));
    // Both ends belong to one reservation, which ends at the pool's end.
    const MEMORY_BASIC_INFORMATION first = Query(base);
    const MEMORY_BASIC_INFORMATION last = Query(base + size - kSystemPageSize);
    EXPECT_EQ(Address(last.AllocationBase), Address(first.AllocationBase));
    EXPECT_EQ(Address(last.BaseAddress) + last.RegionSize, base + size);
    EXPECT_NE(Address(Query(base + size).AllocationBase), Address(first.AllocationBase));
    EXPECT_EQ(AddressPool::Get(handle).unit_count(), size / kUnit);
  }
  // The regular pool is its own reservation; the guarded one starts 64 KiB
  // into its reservation, and that prefix is never committed. (Other tests of
  // this process may have committed pages inside the pool itself.)
  const uintptr_t regular = g_pool_locations.base[kRegularPoolHandle - 1];
  EXPECT_EQ(Address(Query(regular).AllocationBase), regular);
  const uintptr_t guarded = g_pool_locations.base[kGuardedPoolHandle - 1];
  const MEMORY_BASIC_INFORMATION prefix = Query(guarded - kGuardedPoolPrefix);
  EXPECT_EQ(Address(prefix.AllocationBase), guarded - kGuardedPoolPrefix);
  EXPECT_EQ(prefix.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_GE(prefix.RegionSize, kGuardedPoolPrefix);
  EXPECT_EQ(Address(Query(guarded + 16 * kGiB - kSystemPageSize).AllocationBase),
            guarded - kGuardedPoolPrefix);
  EXPECT_EQ(PoolIndexOf(guarded - 1), -1);
}

TEST_F(AddressPoolTest, FirstUnitOfTheRegularPoolIsNeverHandedOut) {
  const uintptr_t base = g_pool_locations.base[kRegularPoolHandle - 1];
  EXPECT_TRUE(AddressPool::Get(kRegularPoolHandle).IsUnitHandedOut(0));
  const uintptr_t unit = AddressPool::Reserve(kRegularPoolHandle, base, kUnit);
  EXPECT_NE(unit, base);
  AddressPool::Free(kRegularPoolHandle, unit, kUnit);
  // Nothing lies in the configurable pool, which this library never makes.
  EXPECT_EQ(g_pool_locations.mask[kConfigurablePoolHandle - 1], 0u);
  EXPECT_FALSE(IsInPool(kConfigurablePoolHandle, base));
}

// Bookkeeping only: these pools stand for address space nobody reserved.
constexpr uintptr_t kFakeBase = uintptr_t{0x7F00} << 32;

TEST(AddressPoolBookkeepingTest, FindFreeRunIsFirstFitFromTheHint) {
  AddressPool pool;
  pool.Init(kFakeBase, 7 * kUnit);
  // Units 0, 1 and 3 in use.
  for (uint64_t unit : {0, 1, 3}) ASSERT_TRUE(pool.TryReserveAt(kFakeBase + unit * kUnit, kUnit));
  EXPECT_EQ(pool.FindFreeRun(3 * kUnit), kFakeBase + 4 * kUnit);
  EXPECT_EQ(pool.first_free_hint(), 2u);
  // Unit 2 is the only free one left; a run of two no longer fits.
  EXPECT_EQ(pool.FindFreeRun(2 * kUnit), 0u);
  EXPECT_EQ(pool.FindFreeRun(kUnit), kFakeBase + 2 * kUnit);
  EXPECT_EQ(pool.first_free_hint(), 3u);
}

TEST(AddressPoolBookkeepingTest, FreeingBelowTheHintLowersIt) {
  AddressPool pool;
  pool.Init(kFakeBase, 8 * kUnit);
  EXPECT_EQ(pool.FindFreeRun(4 * kUnit), kFakeBase);
  EXPECT_EQ(pool.first_free_hint(), 4u);
  pool.MarkFree(kFakeBase + kUnit, 2 * kUnit);
  EXPECT_EQ(pool.first_free_hint(), 1u);
  EXPECT_FALSE(pool.IsUnitHandedOut(1));
  EXPECT_TRUE(pool.IsUnitHandedOut(3));
  EXPECT_EQ(pool.FindFreeRun(2 * kUnit), kFakeBase + kUnit);
}

TEST(AddressPoolBookkeepingTest, TryReserveAtNeedsEveryUnitFreeAndInside) {
  AddressPool pool;
  pool.Init(kFakeBase, 4 * kUnit);
  EXPECT_TRUE(pool.TryReserveAt(kFakeBase + kUnit, kUnit));
  EXPECT_FALSE(pool.TryReserveAt(kFakeBase, 2 * kUnit));
  EXPECT_FALSE(pool.IsUnitHandedOut(0)) << "a failed try marks nothing";
  EXPECT_FALSE(pool.TryReserveAt(kFakeBase + 3 * kUnit, 2 * kUnit));
  EXPECT_TRUE(pool.TryReserveAt(kFakeBase + 2 * kUnit, 2 * kUnit));
}

TEST(AddressPoolDeathTest, AddTrapsOnBadArguments) {
  EXPECT_TRAP(AddressPool::Add(4, kFakeBase, kUnit));
  EXPECT_TRAP({
    GetMallocRoot();
    AddressPool::Add(kRegularPoolHandle, kFakeBase, kUnit);  // Exists already.
  });
  EXPECT_TRAP(AddressPool::Add(kConfigurablePoolHandle, kFakeBase + 4096, kUnit));
  EXPECT_TRAP(AddressPool::Add(kConfigurablePoolHandle, kFakeBase, (kMaxPoolUnits + 1) * kUnit));
}

struct ProbedPool {
  uint64_t base = 0;
  uint64_t size = 0;
};

// Runs the program at `path` and reads its two pools.
bool RunProbe(const std::wstring& path, ProbedPool (&pools)[2]) {
  const base::test::ChildProcessResult result =
      base::test::RunChildProcess(L"\"" + path + L"\"");
  if (!result.started || result.exit_code != 0) return false;
  int handle1 = 0;
  int handle2 = 0;
  return std::sscanf(result.output.c_str(), "%d %" SCNx64 " %" SCNu64 " %d %" SCNx64 " %" SCNu64,
                     &handle1, &pools[0].base, &pools[0].size, &handle2, &pools[1].base,
                     &pools[1].size) == 6 &&
         handle1 == 1 && handle2 == 2;
}

// The probe beside this executable.
std::wstring ProbePath() {
  return base::test::CurrentExecutableDirectory() + L"\\corvel_pool_probe.exe";
}

// A copy of the probe named `name` in a folder of its own under the
// temporary folder, removed with it.
class ProbeCopy {
 public:
  explicit ProbeCopy(const std::wstring& name) : name_(name) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) return;
    folder_ = std::wstring(temp) + L"corvel-probe-" + std::to_wstring(GetCurrentProcessId()) +
              L"-" + std::to_wstring(GetTickCount64());
    if (!CreateDirectoryW(folder_.c_str(), nullptr)) return;
    made_folder_ = true;
    ok_ = CopyFileW(ProbePath().c_str(), path().c_str(), TRUE);
  }
  ~ProbeCopy() {
    DeleteFileW(path().c_str());
    if (made_folder_) RemoveDirectoryW(folder_.c_str());
  }
  ProbeCopy(const ProbeCopy&) = delete;
  ProbeCopy& operator=(const ProbeCopy&) = delete;

  bool ok() const { return ok_; }
  const std::wstring& name() const { return name_; }
  std::wstring path() const { return folder_ + L"\\" + name_; }

 private:
  const std::wstring name_;
  std::wstring folder_;
  bool made_folder_ = false;
  bool ok_ = false;
};

TEST(AddressPoolVersionTest, PoolsAre16GiBOnWindows10) {
  ProbedPool pools[2];
  ASSERT_TRUE(RunProbe(ProbePath(), pools));
  for (const ProbedPool& pool : pools) {
    EXPECT_EQ(pool.size, 16 * kGiB);
    EXPECT_EQ(pool.base % pool.size, 0u);
  }
}

// Wine reports the version of HKCU\Software\Wine\AppDefaults\<program>\Version
// to that program; the key is removed again when the test ends.
class ScopedWineVersionOverride {
 public:
  ScopedWineVersionOverride(const std::wstring& program, const wchar_t* version)
      : key_path_(L"Software\\Wine\\AppDefaults\\" + program) {
    HKEY key = nullptr;
    ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, key_path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (!ok_) return;
    const DWORD bytes = static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t));
    ok_ = RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                         bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  ~ScopedWineVersionOverride() { RegDeleteKeyW(HKEY_CURRENT_USER, key_path_.c_str()); }
  ScopedWineVersionOverride(const ScopedWineVersionOverride&) = delete;
  ScopedWineVersionOverride& operator=(const ScopedWineVersionOverride&) = delete;

  bool ok() const { return ok_; }

 private:
  std::wstring key_path_;
  bool ok_ = false;
};

TEST(AddressPoolVersionTest, PoolsAre4GiBOnWindows7) {
  // A copy under its own name, so that the override reaches no other run of
  // the probe; outside the build tree, which other tests look through.
  const ProbeCopy copy(L"corvel_pool_probe_win7.exe");
  ASSERT_TRUE(copy.ok());
  ProbedPool pools[2];
  bool probed;
  {
    ScopedWineVersionOverride override_version(copy.name(), L"win7");
    ASSERT_TRUE(override_version.ok());
    probed = RunProbe(copy.path(), pools);
  }
  ASSERT_TRUE(probed);
  for (const ProbedPool& pool : pools) {
    EXPECT_EQ(pool.size, 4 * kGiB);
    EXPECT_EQ(pool.base % pool.size, 0u);
  }
}

TEST_F(AddressPoolTest, OffsetTableTellsBucketsFromMappings) {
  CorvelRoot* root = test::NewTestRoot();
  void* small = root->Alloc(0, 64);
  void* large = root->Alloc(0, 5 * kMiB);
  EXPECT_EQ(OffsetTableEntry(Address(small)), kOffsetNormalBuckets);
  // 5 MiB plus 32 KiB of overhead takes three units.
  const uintptr_t reservation = Address(large) - kPartitionPageSize;
  for (uint16_t k = 0; k < 3; ++k) {
    EXPECT_EQ(OffsetTableEntry(reservation + k * kUnit), k);
    EXPECT_EQ(DirectMapReservationStart(reservation + k * kUnit + 12345), reservation);
  }
  CorvelRoot::Free(large);
  for (uint16_t k = 0; k < 3; ++k) {
    EXPECT_EQ(OffsetTableEntry(reservation + k * kUnit), kOffsetNotHandedOut);
  }
  CorvelRoot::Free(small);
}

}  // namespace
}  // namespace base::corvel
