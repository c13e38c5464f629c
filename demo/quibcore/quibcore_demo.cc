// Starts a second copy of itself, joins it with an invitation, exchanges
// messages with it and streams 1 MiB to it through a data pipe whose
// consumer end travels in a message; both sides use only the function table
// of quibcore.dll. Prints one verdict line; exits 0 when it all worked.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "quib/core/system_thunks.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace {

// This is the number of timed echo round trips. Their sorted middle value is reported as the
// median.
constexpr int kMessages = 100;
// 1 MiB is streamed through the data pipe.
constexpr uint64_t kDataBytes = 1 << 20;
// Both sides attach and extract the pipe by this name. Its length is passed as sizeof minus 1, so
// the terminator is left out.
constexpr char kPipeName[] = "demo";
constexpr QuibOptionsHeader kCommit = {8, 1};
// Bounds every polling loop (message reads, data reads, data writes) and the wait for the child's
// exit.
constexpr DWORD kWaitMs = 30'000;

// This is filled once by LoadLibraryTable. Every IPC call in both processes goes through it, so it
// must be loaded before Initialize.
QuibSystemThunks g_quib = {};

bool LoadLibraryTable() {
  HMODULE library = ::LoadLibraryW(L"quibcore.dll");
  if (library == nullptr) return false;
  const auto get_thunks = reinterpret_cast<QuibGetSystemThunksFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(library, "QuibGetSystemThunks")));
  if (get_thunks == nullptr) return false;
  // The caller's table size is set before the library fills the table.
  g_quib.size = sizeof(g_quib);
  get_thunks(&g_quib);
  return true;
}

// Sends `text`, and `handle` with it when not 0.
bool Write(QuibHandle pipe, const std::string& text, QuibHandle handle = 0) {
  QuibMessageHandle message = 0;
  void* buffer = nullptr;
  uint32_t size = 0;
  if (g_quib.CreateMessage(nullptr, &message) != QUIB_RESULT_OK ||
      g_quib.AppendMessageData(message, static_cast<uint32_t>(text.size()), &handle,
                               handle == 0 ? 0 : 1, &kCommit, &buffer, &size) != QUIB_RESULT_OK) {
    return false;
  }
  // The text is copied into the buffer that AppendMessageData handed back, which is text.size()
  // bytes long.
  std::memcpy(buffer, text.data(), text.size());
  return g_quib.WriteMessage(pipe, message, nullptr) == QUIB_RESULT_OK;
}

// Waits for the next message; false when the other side went first.
// `handle` gets the one handle the message carried, or 0.
bool Read(QuibHandle pipe, std::string* text, QuibHandle* handle = nullptr) {
  const ULONGLONG end = ::GetTickCount64() + kWaitMs;
  for (;;) {
    QuibMessageHandle message = 0;
    const QuibResult result = g_quib.ReadMessage(pipe, nullptr, &message);
    if (result == QUIB_RESULT_OK) {
      void* buffer = nullptr;
      uint32_t size = 0;
      QuibHandle handles[1] = {};
      // Goes in as the capacity of `handles` and comes back as the number of handles actually
      // carried.
      uint32_t num_handles = 1;
      g_quib.GetMessageData(message, nullptr, &buffer, &size, handles, &num_handles);
      text->assign(static_cast<const char*>(buffer), size);
      if (handle != nullptr) *handle = num_handles == 1 ? handles[0] : 0;
      g_quib.DestroyMessage(message);
      return true;
    }
    // SHOULD_WAIT means nothing has arrived yet. Any other result, such as the peer closing its
    // end, or reaching the deadline ends the wait with false.
    if (result != QUIB_RESULT_SHOULD_WAIT || ::GetTickCount64() >= end) return false;
    ::Sleep(0);
  }
}

// The byte count and a running sum of what `consumer` delivers until its
// producer is closed.
std::string DrainDataPipe(QuibHandle consumer) {
  uint64_t count = 0;
  uint64_t sum = 0;
  const ULONGLONG end = ::GetTickCount64() + kWaitMs;
  std::vector<unsigned char> chunk(64 * 1024);
  for (;;) {
    // Reset on every pass, because ReadData overwrites it with the number of bytes it delivered.
    auto size = static_cast<uint32_t>(chunk.size());
    const QuibResult result = g_quib.ReadData(consumer, nullptr, chunk.data(), &size);
    if (result == QUIB_RESULT_OK) {
      // The same rolling hash as the sender's. Equal sums mean the same bytes in the same order.
      // For bytes 1 then 2 the sum is (0*31+1)*31+2 = 33, and both sides wrap alike modulo 2^64.
      for (uint32_t i = 0; i < size; ++i) sum = sum * 31 + chunk[i];
      count += size;
    } else if (result != QUIB_RESULT_SHOULD_WAIT || ::GetTickCount64() >= end) {
      break;
    } else {
      ::Sleep(0);
    }
  }
  g_quib.Close(consumer);
  // The answer has the form "<count> <sum>", which the parent compares with its own figures.
  return std::to_string(count) + " " + std::to_string(sum);
}

// The invited side: answers every message until the inviter hangs up; a
// message with a data pipe's consumer is answered with what came through
// it.
int RunChild(HANDLE transport) {
  QuibPlatformHandle handle = {sizeof(handle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                               reinterpret_cast<uintptr_t>(transport)};
  // One transport handle: the end of the platform channel that the parent inherited to this
  // process.
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), 0, 1, &handle};
  QuibHandle invitation = 0;
  QuibHandle pipe = 0;
  if (g_quib.AcceptInvitation(&endpoint, nullptr, &invitation) != QUIB_RESULT_OK ||
      g_quib.ExtractMessagePipeFromInvitation(invitation, kPipeName, sizeof(kPipeName) - 1, nullptr,
                                              &pipe) != QUIB_RESULT_OK) {
    return 1;
  }
  std::string text;
  QuibHandle consumer = 0;
  // Read overwrites `consumer` on every message, so only a message that carries a handle is
  // drained. The loop ends when the parent closes the pipe, or after kWaitMs of silence.
  while (Read(pipe, &text, &consumer)) {
    const std::string answer = consumer != 0 ? DrainDataPipe(consumer) : "echo: " + text;
    if (!Write(pipe, answer)) return 1;
  }
  return 0;
}

// Sends a data pipe's consumer over `pipe`, streams kDataBytes through
// the producer and closes it; returns the running sum of what was sent (0
// on failure) and writes the other side's answer.
uint64_t SendThroughDataPipe(QuibHandle pipe, std::string* answer) {
  QuibHandle producer = 0;
  QuibHandle consumer = 0;
  if (g_quib.CreateDataPipe(nullptr, &producer, &consumer) != QUIB_RESULT_OK ||
      !Write(pipe, "data pipe", consumer)) {
    return 0;
  }
  uint64_t sum = 0;
  std::vector<unsigned char> chunk(16 * 1024);
  const ULONGLONG end = ::GetTickCount64() + kWaitMs;
  for (uint64_t sent = 0; sent < kDataBytes;) {
    // Each write offers at most 16 KiB, or whatever remains. WriteData may accept fewer bytes and
    // updates `size`, so the next pass regenerates the pattern from `sent`.
    auto size = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), kDataBytes - sent));
    // Byte n of the stream is n*7 modulo 256. For example, offset 37 gives 259, which is stored as
    // 3.
    for (uint32_t i = 0; i < size; ++i) chunk[i] = static_cast<unsigned char>((sent + i) * 7);
    const QuibResult result = g_quib.WriteData(producer, chunk.data(), &size, nullptr);
    if (result == QUIB_RESULT_OK) {
      // Only accepted bytes are hashed, so the sum covers exactly what entered the pipe.
      for (uint32_t i = 0; i < size; ++i) sum = sum * 31 + chunk[i];
      sent += size;
    } else if (result != QUIB_RESULT_SHOULD_WAIT || ::GetTickCount64() >= end) {
      return 0;
    } else {
      ::Sleep(0);
    }
  }
  // Closing the producer is what ends the child's DrainDataPipe loop and prompts its answer.
  g_quib.Close(producer);
  return Read(pipe, answer) ? sum : 0;
}

int Fail(const std::string& what) {
  std::printf("verdict: quibcore demo failed: %s\n", what.c_str());
  return 1;
}

int RunParent() {
  quib::PlatformChannel channel;
  // The remote end is handed to the child by inheritance. The command-line helpers carry its
  // value.
  quib::PlatformHandle remote = channel.TakeRemoteEndpoint().TakePlatformHandle();
  const HANDLE remote_handle = remote.GetHandle();
  const base::OwnedProcess child = base::test::StartChildProcess(
      L"\"" + base::test::CurrentExecutablePath() + L"\" --child", {&remote_handle, 1});
  // The parent drops its copy once the child has started, so only the child holds that end.
  remote.reset();
  if (!child.IsValid()) return Fail("the second process did not start");

  QuibHandle invitation = 0;
  QuibHandle pipe = 0;
  if (g_quib.CreateInvitation(nullptr, &invitation) != QUIB_RESULT_OK ||
      g_quib.AttachMessagePipeToInvitation(invitation, kPipeName, sizeof(kPipeName) - 1, nullptr,
                                           &pipe) != QUIB_RESULT_OK) {
    return Fail("no invitation");
  }
  const QuibPlatformHandle process = {sizeof(process), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                      reinterpret_cast<uintptr_t>(child.Handle())};
  const QuibPlatformHandle transport = {
      sizeof(transport), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
      reinterpret_cast<uintptr_t>(channel.TakeLocalEndpoint().TakePlatformHandle().Release())};
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), 0, 1, &transport};
  if (g_quib.SendInvitation(invitation, &process, &endpoint, nullptr, 0, nullptr) !=
      QUIB_RESULT_OK) {
    return Fail("the invitation was not sent");
  }

  std::vector<double> round_trips_us;
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = "message " + std::to_string(i);
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    ::QueryPerformanceCounter(&start);
    std::string answer;
    if (!Write(pipe, text) || !Read(pipe, &answer)) {
      return Fail("message " + std::to_string(i) + " got no answer");
    }
    ::QueryPerformanceCounter(&end);
    if (answer != "echo: " + text) return Fail("message " + std::to_string(i) + " came back wrong");
    // Counter ticks are converted to microseconds: 5000 ticks at 10 MHz gives 500 us.
    round_trips_us.push_back(static_cast<double>(end.QuadPart - start.QuadPart) * 1e6 /
                             static_cast<double>(frequency.QuadPart));
  }
  std::string data_answer;
  const uint64_t data_bytes = SendThroughDataPipe(pipe, &data_answer);
  if (data_bytes == 0) return Fail("the data pipe did not reach the second process");
  // The child must report exactly kDataBytes and the same hash that the sender computed.
  if (data_answer != std::to_string(kDataBytes) + " " + std::to_string(data_bytes)) {
    return Fail("the data pipe delivered other bytes: " + data_answer);
  }
  // Closing the pipe makes the child's Read fail, so it leaves its loop and returns 0.
  g_quib.Close(pipe);
  const std::optional<uint32_t> code =
      base::test::WaitForChildExit(child, base::Duration::FromMilliseconds(kWaitMs));
  // A timeout yields an empty optional, which also fails this comparison.
  if (code != 0u) return Fail("the second process did not end cleanly");
  std::sort(round_trips_us.begin(), round_trips_us.end());
  std::printf(
      "verdict: two processes joined by an invitation exchanged %d messages each way and 1 MiB "
      "through a data pipe, all through quibcore.dll (median round trip %.0f us)\n",
      kMessages, round_trips_us[round_trips_us.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = argc > 1 && std::strcmp(argv[1], "--child") == 0;
  if (!LoadLibraryTable()) {
    // The child fails silently, so only the parent prints a verdict.
    return child ? 1 : Fail("quibcore.dll could not be loaded");
  }
  const QuibInitializeOptions options = {
      sizeof(options),
      child ? QUIB_INITIALIZE_FLAG_NONE : QUIB_INITIALIZE_FLAG_AS_BROKER,
      {},
      0,
      nullptr};
  if (g_quib.Initialize(&options) != QUIB_RESULT_OK) return child ? 1 : Fail("no IPC system");
  int result = 1;
  if (child) {
    const std::vector<HANDLE> inherited = base::test::InheritedHandlesFromCommandLine();
    // Exactly one inherited handle is expected. Any other count exits with 2.
    result = inherited.size() == 1 ? RunChild(inherited[0]) : 2;
  } else {
    result = RunParent();
  }
  // Flushed by hand, because ExitProcess ends the process without main returning.
  std::fflush(stdout);
  // The other process is gone: nothing is left for the IPC system to
  // settle.
  ::ExitProcess(static_cast<UINT>(result));
}
