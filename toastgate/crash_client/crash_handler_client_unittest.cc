#include "toastgate/crash_client/crash_handler_client.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/test_folder.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_environment_variable.h"
#include "gtest/gtest.h"
#include "toastgate/crash_client/stand_in_browser_records.h"

namespace crash_client {
namespace {

// Points the stand-in's records at a fresh folder for the test's lifetime.
class RecordingFolder {
 public:
  const base::FsPath& path() const { return folder_.path(); }

 private:
  // Declared before variable_, so the folder exists when the variable is set to its path. It also
  // outlives the variable, which is destroyed and restored first.
  base::test::TestFolder folder_;
  base::test::ScopedEnvironmentVariable variable_{toastgate::test::kRecordDirVariable,
                                                  folder_.path().value().c_str()};
};

TEST(CrashHandlerClientTest, StartsTheHandlerOnceWithItsSwitchesThenTheArguments) {
  RecordingFolder records;
  CrashHandlerClient client;
  EXPECT_TRUE(client.GetHandlerIpcPipe().empty());
  // The blank in this folder name checks that a path with a space reaches the handler as one
  // argument. The value "1.2 3" and the quoted argument below check the same.
  const base::FsPath database = records.path().Append(L"db with blank");
  ASSERT_TRUE(client.StartHandler(toastgate::test::StandInBrowser(), database,
                                  base::FsPath(L"C:\\metrics"), "https://example.test/cr/report",
                                  {{"prod", "Orvane"}, {"ver", "1.2 3"}},
                                  {"--type=crashpad-handler", "/prefetch:7", "a \"quoted\" arg"}));
  const std::wstring pipe = client.GetHandlerIpcPipe();
  // The pipe name starts with a fixed prefix and the rest is not predicted, so only the prefix is
  // compared.
  EXPECT_EQ(pipe.rfind(L"\\\\.\\pipe\\solvane_crash_handler.", 0), 0u) << pipe;

  const std::vector<toastgate::test::BrowserStart> starts =
      toastgate::test::WaitForBrowserStarts(records.path(), 1);
  ASSERT_EQ(starts.size(), 1u);
  // The client's switches come first, with the annotations in the map's key order (prod before
  // ver). The pipe follows them, then the caller's arguments, unchanged and in their order.
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{
                                "--database=" + base::WideToUtf8(database.value()),
                                "--metrics-dir=C:\\metrics",
                                "--url=https://example.test/cr/report",
                                "--annotation=prod=Orvane",
                                "--annotation=ver=1.2 3",
                                "--pipe-name=" + base::WideToUtf8(pipe),
                                "--type=crashpad-handler",
                                "/prefetch:7",
                                "a \"quoted\" arg",
                            }));

  // Never a second handler.
  EXPECT_FALSE(
      client.StartHandler(toastgate::test::StandInBrowser(), database, base::FsPath(), "", {}, {}));
  // A refused second start leaves the first handler's pipe in place.
  EXPECT_EQ(client.GetHandlerIpcPipe(), pipe);
}

TEST(CrashHandlerClientTest, NoFoldersNoSwitches) {
  RecordingFolder records;
  CrashHandlerClient client;
  ASSERT_TRUE(client.StartHandler(toastgate::test::StandInBrowser(), base::FsPath(), base::FsPath(),
                                  "u", {}, {}));
  const std::vector<toastgate::test::BrowserStart> starts =
      toastgate::test::WaitForBrowserStarts(records.path(), 1);
  ASSERT_EQ(starts.size(), 1u);
  // Only --url=u and --pipe-name= remain: the empty folders drop their switches, and there are no
  // annotations or arguments.
  ASSERT_EQ(starts[0].args.size(), 2u);
  EXPECT_EQ(starts[0].args[0], "--url=u");
}

TEST(CrashHandlerClientTest, AMissingHandlerIsAFailure) {
  base::test::TestFolder folder;
  CrashHandlerClient client;
  EXPECT_FALSE(client.StartHandler(folder.Child(L"no_such_handler.exe"), folder.path(),
                                   base::FsPath(), "", {}, {}));
  // A failed start records no pipe.
  EXPECT_TRUE(client.GetHandlerIpcPipe().empty());
}

// The stand-in renames its record into place; until the rename's handle is
// closed, the record is open for deletion. A reader must still see it whole.
TEST(StandInBrowserRecordsTest, ARecordStillHeldByItsRenameReadsWhole) {
  base::test::TestFolder folder;
  const base::FsPath record = folder.Child(L"start-1.txt");
  const std::string text = "command_line=b.exe x\narg=x\n";
  {
    base::File file(record, base::File::kFileCreateNew | base::File::kFileWrite);
    ASSERT_TRUE(file.IsValid());
    ASSERT_EQ(file.WriteAtCurrentPos(text.data(), static_cast<int32_t>(text.size())),
              static_cast<int32_t>(text.size()));
  }
  // Opening with DELETE access and full sharing holds the record the way the rename's handle does
  // while the test reads it.
  const HANDLE renaming = ::CreateFileW(record.value().c_str(), DELETE | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(renaming, INVALID_HANDLE_VALUE) << ::GetLastError();
  const std::vector<toastgate::test::BrowserStart> starts =
      toastgate::test::ReadBrowserStarts(folder.path());
  ::CloseHandle(renaming);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].command_line, "b.exe x");
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"x"});
}

TEST(CrashHandlerClientTest, KeepsTheIndirectMemoryLimit) {
  CrashHandlerClient client;
  // Nothing sets the limit until SetIndirectMemoryLimit is called, so it starts at 0.
  EXPECT_EQ(client.indirect_memory_limit(), 0u);
  client.SetIndirectMemoryLimit(16384);
  EXPECT_EQ(client.indirect_memory_limit(), 16384u);
}

}  // namespace
}  // namespace crash_client
