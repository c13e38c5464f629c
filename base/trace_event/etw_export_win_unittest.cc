/*
 * Tests the export, and the provider beneath it, against fake event-tracing functions that record
 * each registration, unregistration, traits call and EventWrite. Each fixture points `g_fake` at
 * its own FakeEtw, makes an export with `Create()`, and drives enabling through `Control()`, which
 * calls the enable callback that the export handed to the fake register function. Written events
 * are kept as copied byte buffers, so tests can compare metadata and field texts byte for byte
 * after the call returns. Teardown disables and destroys the export before clearing `g_fake`,
 * because unregistering still calls into the fake.
 */
#include "base/trace_event/etw_export_win.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/trace_event/trace_arguments.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_log.h"
#include "base/trace_event/trace_logging_minimal_win.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly `size` bytes, so embedded NULs are kept, which a C-string constructor would cut
// off.
Bytes BytesOf(const char* text, size_t size) {
  return Bytes(reinterpret_cast<const uint8_t*>(text),
               reinterpret_cast<const uint8_t*>(text) + size);
}

// Joins the parts byte for byte; parts built with an explicit length, such as
// std::string("\x11\x00", 2), keep their NULs.
Bytes Concat(std::initializer_list<std::string> parts) {
  Bytes bytes;
  for (const std::string& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// One EventWrite call as the fake saw it.
struct Written {
  EVENT_DESCRIPTOR descriptor;
  // The low byte of each data descriptor's Reserved field, one per descriptor, in the same order
  // as `data`.
  std::vector<uint8_t> types;
  std::vector<Bytes> data;

  // The user fields' texts, without their NULs.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    // Index 0 holds the provider traits and index 1 the event metadata, so user fields start at 2;
    // each field ends in a NUL that size() - 1 drops, so the field "x" arrives as 2 bytes and
    // reads back as "x".
    for (size_t i = 2; i < data.size(); ++i) {
      texts.emplace_back(reinterpret_cast<const char*>(data[i].data()), data[i].size() - 1);
    }
    return texts;
  }
  // The event name in the event metadata.
  std::string Name() const { return reinterpret_cast<const char*>(data[1].data() + 3); }
};

struct FakeEtw {
  std::vector<Written> written;
  // Captured at registration so tests can replay enable and disable requests through the same
  // callback and context.
  PENABLECALLBACK callback = nullptr;
  void* context = nullptr;
  Bytes traits;
  ULONG traits_class = 0;
  // A controller already running: the registration enables at once.
  uint64_t enable_on_register = 0;
  // When set, FakeUnregister records how many names this export's status map holds at that moment,
  // which shows whether the maps outlive unregistration.
  EtwExport* watched = nullptr;
  size_t categories_at_unregister = 0;
  int unregistered = 0;
};
// Every fake reaches its state through this pointer, which each fixture sets for its own lifetime.
FakeEtw* g_fake = nullptr;

ULONG WINAPI FakeRegister(LPCGUID, PENABLECALLBACK callback, PVOID context, PREGHANDLE handle) {
  g_fake->callback = callback;
  g_fake->context = context;
  *handle = 0x5150;
  // Calling back before returning imitates a session that is already running, so the export
  // receives an enable before it is alive.
  if (g_fake->enable_on_register != 0) {
    callback(nullptr, 1, 0, g_fake->enable_on_register, 0, nullptr, context);
  }
  return 0;
}

ULONG WINAPI FakeUnregister(REGHANDLE) {
  ++g_fake->unregistered;
  if (g_fake->watched != nullptr) {
    g_fake->categories_at_unregister = g_fake->watched->CategoryCountForTesting();
  }
  return 0;
}

ULONG WINAPI FakeWrite(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count,
                       PEVENT_DATA_DESCRIPTOR data) {
  // The handle must be the one FakeRegister gave out, so a write through any other handle fails
  // the test.
  EXPECT_EQ(handle, 0x5150u);
  Written& out = g_fake->written.emplace_back();
  out.descriptor = *descriptor;
  for (ULONG i = 0; i < count; ++i) {
    // The bytes are copied because Ptr points into the writer's buffers, which need not outlive
    // this call.
    out.types.push_back(static_cast<uint8_t>(data[i].Reserved & 0xFF));
    out.data.push_back(
        BytesOf(reinterpret_cast<const char*>(static_cast<uintptr_t>(data[i].Ptr)), data[i].Size));
  }
  return 0;
}

ULONG FakeSetInformation(REGHANDLE, ULONG information_class, PVOID information, ULONG length) {
  // Keeps the class and the raw traits bytes; EventLayoutIsByteExact compares these bytes with
  // each event's first data descriptor.
  g_fake->traits_class = information_class;
  g_fake->traits = BytesOf(static_cast<const char*>(information), length);
  return 0;
}

constexpr EtwFunctions kFakeFunctions = {&FakeRegister, &FakeUnregister, &FakeWrite,
                                         &FakeSetInformation};

const TraceCategory* Category(const char* name) { return GetTraceCategory(name); }

// Reads the event-tracing bit from the category's state alone, apart from any other reason the
// category may be enabled.
bool ExportBit(const char* name) {
  return (Category(name)->state() & TraceCategory::kEnabledForEtwExport) != 0;
}

// A test export over the fake, installed as the process's for the test.
class EtwExportTest : public testing::Test {
 protected:
  EtwExportTest() { g_fake = &fake_; }
  ~EtwExportTest() override {
    // Disabling first clears the export bits that the test set. Destroying the export then
    // unregisters through the fake, so `g_fake` must still be valid here.
    if (export_ != nullptr) {
      Control(0, 0);
      export_.reset();
    }
    // Recomputes category states once the export is gone, so no export bit carries over into the
    // next test.
    TraceLog::GetInstance()->UpdateEtwCategoryStates();
    g_fake = nullptr;
  }

  void Create() { export_ = EtwExport::CreateForTesting(kFakeFunctions); }
  // Replays a controller request at level 0. Code 1 enables and code 0 disables, as
  // IsEnabledHonoursLevelAndKeywords shows, and `any_keyword` is the mask.
  void Control(ULONG code, uint64_t any_keyword) {
    fake_.callback(nullptr, code, 0, any_keyword, 0, nullptr, fake_.context);
  }

  FakeEtw fake_;
  std::unique_ptr<EtwExport> export_;
};

TEST_F(EtwExportTest, RegistersWithItsNameAsProviderTraits) {
  Create();
  // The traits begin with their own total length, low byte first: 2 length bytes + 14 name bytes +
  // 1 NUL = 17, which is 0x11.
  EXPECT_EQ(fake_.traits_class, 2u);
  EXPECT_EQ(fake_.traits,
            Concat({std::string("\x11\x00", 2), "Mirtal.Solvane", std::string(1, '\0')}));
}

TEST_F(EtwExportTest, EventLayoutIsByteExact) {
  Create();
  // Bit 19 is the keyword that "base" maps to, as KeywordMasksSetTheExportBit checks.
  Control(1, uint64_t{1} << 19);
  TraceEventArguments arguments;
  arguments.AddString("first", "x");
  arguments.AddString("second", "yz");
  EtwExport::AddEvent('I', Category("base"), "Ev", 5, &arguments);

  ASSERT_EQ(fake_.written.size(), 1u);
  const Written& event = fake_.written[0];
  // One descriptor for the traits, one for the metadata, then one per user field: the phase and
  // the two arguments.
  EXPECT_EQ(event.types, (std::vector<uint8_t>{2, 1, 0, 0, 0}));
  EXPECT_EQ(event.data[0], fake_.traits);
  const std::string nul(1, '\0');
  // In the metadata, each field name is followed by a NUL and the type byte 2, so all three fields
  // have the same type.
  const std::string ansi = nul + "\x02";
  const Bytes metadata_tail =
      Concat({nul, "Ev", nul, "Phase", ansi, "first", ansi, "second", ansi});
  // The length prefix counts itself. The tail is 4 ("\0Ev\0") + 7 + 7 + 8 = 26 bytes, so the
  // prefix is 28, low byte first.
  Bytes metadata = {static_cast<uint8_t>(metadata_tail.size() + 2), 0};
  metadata.insert(metadata.end(), metadata_tail.begin(), metadata_tail.end());
  EXPECT_EQ(event.data[1], metadata);
  EXPECT_EQ(event.Texts(), (std::vector<std::string>{"Instant", "x", "yz"}));
  EXPECT_EQ(event.data[2].back(), 0);
  // Only the channel and the keyword are nonzero, and the keyword is exactly the single bit that
  // enabled the category.
  EXPECT_EQ(event.descriptor.Id, 0);
  EXPECT_EQ(event.descriptor.Version, 0);
  EXPECT_EQ(event.descriptor.Channel, 11);
  EXPECT_EQ(event.descriptor.Level, 0);
  EXPECT_EQ(event.descriptor.Opcode, 0);
  EXPECT_EQ(event.descriptor.Task, 0);
  EXPECT_EQ(event.descriptor.Keyword, uint64_t{1} << 19);
}

class TextValue : public ConvertableToTraceFormat {
 public:
  // Its formatted text is not empty, yet the export writes this argument as an empty text, as
  // checked below.
  void AppendFormatted(std::string* out) const override { out->append("{\"a\":1}"); }
};

TEST_F(EtwExportTest, PhasesArgumentsAndCompleteEnds) {
  Create();
  Control(1, uint64_t{1} << 19);
  // Known phases map to fixed names; 'Z' is not one of them and is written as the phase character
  // itself.
  const struct {
    char phase;
    const char* text;
  } phases[] = {
      {'B', "Begin"},
      {'C', "Phase Counter"},
      {'D', "Phase Delete Object"},
      {'E', "End"},
      {'F', "Async End"},
      {'I', "Instant"},
      {'M', "Phase Metadata"},
      {'N', "Phase Create Object"},
      {'O', "Phase Snapshot Object"},
      {'P', "Phase Sample"},
      {'S', "Async Begin"},
      {'T', "Async Step Into"},
      {'X', "Complete"},
      {'b', "Nestable Async Begin"},
      {'e', "Nestable Async End"},
      {'f', "Phase Flow End"},
      {'n', "Nestable Async Instant"},
      {'p', "Async Step Past"},
      {'s', "Phase Flow Begin"},
      {'t', "Phase Flow Step"},
      {'Z', "Z"},
  };
  for (const auto& c : phases) {
    // Cleared each round so that written[0] is this phase's event.
    fake_.written.clear();
    EtwExport::AddEvent(c.phase, Category("base"), "P", 0, nullptr);
    ASSERT_EQ(fake_.written.size(), 1u);
    EXPECT_EQ(fake_.written[0].Texts(), std::vector<std::string>{c.text}) << c.phase;
  }

  fake_.written.clear();
  TraceEventArguments arguments;
  arguments.AddInt("n", -3);
  arguments.AddConvertable("value", std::make_unique<TextValue>());
  EtwExport::AddEvent('X', Category("base"), "Args", 0, &arguments);
  EtwExport::AddCompleteEndEvent(Category("base"), "Args");
  ASSERT_EQ(fake_.written.size(), 2u);
  // The integer is written in decimal and the convertable as an empty text.
  EXPECT_EQ(fake_.written[0].Texts(), (std::vector<std::string>{"Complete", "-3", ""}));
  EXPECT_EQ(fake_.written[1].Name(), "Args");
  // The complete end carries the event's name and the fixed text "Complete End", with no
  // arguments.
  EXPECT_EQ(fake_.written[1].Texts(), std::vector<std::string>{"Complete End"});

  // A category whose keyword is off writes nothing.
  fake_.written.clear();
  // "toplevel" is not covered by bit 19, so its event is dropped before EventWrite.
  EtwExport::AddEvent('I', Category("toplevel"), "Off", 0, nullptr);
  EXPECT_TRUE(fake_.written.empty());
}

TEST_F(EtwExportTest, CompleteEndWithoutANameIsWrittenWithAnEmptyName) {
  Create();
  Control(1, uint64_t{1} << 19);
  EtwExport::AddCompleteEndEvent(Category("base"), nullptr);
  ASSERT_EQ(fake_.written.size(), 1u);
  // A null name becomes an empty string in the metadata, so Name() finds the NUL at once.
  EXPECT_EQ(fake_.written[0].Name(), "");
  EXPECT_EQ(fake_.written[0].Texts(), std::vector<std::string>{"Complete End"});
}

TEST_F(EtwExportTest, OversizedMetadataWritesNothing) {
  // Uses the provider directly with a full mask, so only the size limits can keep an event from
  // being written.
  EtwTraceProvider provider(kFakeFunctions);
  ASSERT_EQ(provider.Register("P", EtwExport::kProviderGuid, nullptr, nullptr), 0u);
  fake_.callback(nullptr, 1, 0, ~uint64_t{0}, 0, nullptr, fake_.context);
  // An event without fields has metadata of 2 length bytes, 1 zero byte, the name and its NUL. So
  // 252 characters give 256 bytes and fit, while 253 give 257 and overflow.
  const std::string fits(252, 'n');
  const std::string too_long(253, 'n');
  EXPECT_EQ(provider.WriteEvent(fits.c_str(), EVENT_DESCRIPTOR{}, {}), 0u);
  EXPECT_EQ(provider.WriteEvent(too_long.c_str(), EVENT_DESCRIPTOR{}, {}), kEtwBufferOverflow);
  // The metadata is 5 bytes for "E" plus 250 + NUL + type byte = 252 for the field name, 257 in
  // all, which is over the 256 that fit above.
  const std::string field(250, 'f');
  EXPECT_EQ(provider.WriteEvent("E", EVENT_DESCRIPTOR{}, {{field.c_str(), "v"}, {"g", "w"}}),
            kEtwBufferOverflow);
  // Only the 252-character event reached FakeWrite; the overflowing ones returned an error without
  // calling it.
  EXPECT_EQ(fake_.written.size(), 1u);
  provider.Unregister();

  EtwTraceProvider unnamed(kFakeFunctions);
  // The traits would be 2 + 126 + 1 = 129 bytes; registration fails and leaves the provider
  // unregistered.
  EXPECT_EQ(
      unnamed.Register(std::string(126, 'p').c_str(), EtwExport::kProviderGuid, nullptr, nullptr),
      kEtwBufferOverflow);
  EXPECT_FALSE(unnamed.registered());
}

TEST_F(EtwExportTest, IsEnabledHonoursLevelAndKeywords) {
  EtwTraceProvider provider(kFakeFunctions);
  ASSERT_EQ(provider.Register("P", EtwExport::kProviderGuid, nullptr, nullptr), 0u);
  EXPECT_FALSE(provider.IsEnabled(0, 0));
  // Level 4, any-keyword 0x6, all-keyword 0x2. An event passes when its level is at most 4 and its
  // keyword hits 0x6 and holds every bit of 0x2; keyword 0 skips the keyword test.
  fake_.callback(nullptr, 1, 4, 0x6, 0x2, nullptr, fake_.context);
  EXPECT_TRUE(provider.IsEnabled(4, 0));
  EXPECT_FALSE(provider.IsEnabled(5, 0));
  EXPECT_TRUE(provider.IsEnabled(0, 0x2));
  EXPECT_FALSE(provider.IsEnabled(0, 0x4));  // Misses an all-keyword bit.
  EXPECT_FALSE(provider.IsEnabled(0, 0x1));
  // A controller level of 0 accepts every event level, as the 255 check shows.
  fake_.callback(nullptr, 1, 0, 0x1, 0, nullptr, fake_.context);
  EXPECT_TRUE(provider.IsEnabled(255, 0x1));
  // After code 0 even level 0 with keyword 0 fails.
  fake_.callback(nullptr, 0, 0, 0, 0, nullptr, fake_.context);
  EXPECT_FALSE(provider.IsEnabled(0, 0));
}

int g_queries = 0;
// Counts group queries, so the test can tell whether a mask change made the export recompute
// categories.
bool CountingQuery(const char* group) {
  ++g_queries;
  return EtwExport::IsCategoryGroupEnabled(group);
}

TEST_F(EtwExportTest, KeywordMasksSetTheExportBit) {
  Create();
  // Creates the group so its bit can be checked for each mask; a group is on when any of its names
  // is enabled.
  GetTraceCategory("base,toplevel");
  struct Case {
    uint64_t mask;
    std::vector<const char*> on;
    std::vector<const char*> off;
  };
  // Bit 19 enables "base" and the group containing it. Bit 46 enables "ipc" but neither named
  // category, and bit 47 enables only the disabled-by-default one.
  const Case cases[] = {
      {uint64_t{1} << 19,
       {"base", "base,toplevel"},
       {"toplevel", "ipc", "disabled-by-default-base"}},
      {uint64_t{1} << 46,
       {"ipc"},
       {"base", "toplevel", "base,toplevel", "disabled-by-default-base"}},
      {uint64_t{1} << 47, {"disabled-by-default-base"}, {"base", "ipc"}},
      // Bits above 47 are not keywords.
      {(uint64_t{1} << 48) | (uint64_t{1} << 63), {}, {"base", "ipc", "disabled-by-default-base"}},
  };
  for (const Case& c : cases) {
    // Each request replaces the previous mask, so bits from an earlier case do not linger.
    Control(1, c.mask);
    for (const char* name : c.on) EXPECT_TRUE(ExportBit(name)) << c.mask << " " << name;
    for (const char* name : c.off) EXPECT_FALSE(ExportBit(name)) << c.mask << " " << name;
  }

  // The same mask again recomputes nothing.
  internal::SetEtwCategoryGroupQueryForTesting(&CountingQuery);
  // The previous mask had only bits 48 and 63, which count as 0, so this is a real change and the
  // groups are queried.
  Control(1, uint64_t{1} << 19);
  const int after_change = g_queries;
  EXPECT_GT(after_change, 0);
  // Bit 50 is dropped with every bit above 47, leaving the same 48-bit mask, so no group is
  // queried again.
  Control(1, (uint64_t{1} << 19) | (uint64_t{1} << 50));
  EXPECT_EQ(g_queries, after_change);
  internal::SetEtwCategoryGroupQueryForTesting(nullptr);

  // A category made later gets its bit when it is made.
  Control(1, uint64_t{1} << 46);
  // A category first used after the mask was set still gets its bit, and CategoryKeyword reports
  // bit 46 for it.
  EXPECT_TRUE(ExportBit("etw.made.later"));
  EXPECT_EQ(EtwExport::CategoryKeyword(Category("etw.made.later")), uint64_t{1} << 46);
}

TEST_F(EtwExportTest, TracePointsReachEventWrite) {
  Create();
  Control(1, uint64_t{1} << 19);
  const TraceCategory* base = Category("base");
  // With the export bit set, the category counts as enabled, so the trace log hands the trace
  // point below to the export.
  ASSERT_TRUE(base->is_enabled());
  TraceLog::AddTraceEvent('I', base, "Point", nullptr, 0, 0, 1, MonotonicTime::Now(), nullptr, 0);
  ASSERT_FALSE(fake_.written.empty());
  const Written& event = fake_.written.back();
  EXPECT_EQ(event.Name(), "Point");
  EXPECT_EQ(event.Texts(), std::vector<std::string>{"Instant"});
}

TEST_F(EtwExportTest, AControllerAlreadyRunningEnablesAtRegistration) {
  // The fake enables during registration, before CreateForTesting returns, so the export must
  // apply that stored mask when it starts.
  fake_.enable_on_register = uint64_t{1} << 19;
  Create();
  EXPECT_TRUE(ExportBit("base"));
  EXPECT_FALSE(ExportBit("toplevel"));
}

TEST_F(EtwExportTest, UnregistersWhileItsMapsStillExist) {
  Create();
  fake_.watched = export_.get();
  export_.reset();
  EXPECT_EQ(fake_.unregistered, 1);
  // The fake reads the status map during unregistration. Finding all 48 names shows that the
  // destructor unregisters before it frees the maps, so a callback still running then does not see
  // freed maps.
  EXPECT_EQ(fake_.categories_at_unregister, EtwExport::kKeywordCount);
}

}  // namespace
}  // namespace base
