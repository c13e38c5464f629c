// The inviter's side of a broker pipe: hands the invitee its node-channel
// pipe and makes shared memory for it.
//
// A host owns itself: it is made with `new` on the I/O thread and deletes
// itself when its pipe fails or the thread's loop goes away.

#ifndef QUIB_CORE_BROKER_HOST_H_
#define QUIB_CORE_BROKER_HOST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/current_thread.h"
#include "base/win/owned_process.h"
#include "quib/core/channel.h"
#include "quib/core/connection_params.h"
#include "quib/core/platform_handle_in_transit.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

class BrokerHost final : public Channel::Delegate, public base::CurrentThread::DestructionObserver {
 public:
  // The largest section a client may ask for: clients never ask for more
  // than their own shared-memory limit.
  static constexpr uint64_t kMaxBufferRequestBytes = uint64_t{1} << 30;

  // Starts serving the pipe of `connection_params` (one endpoint must be
  // valid) for `client_process`, on the current thread's I/O loop.
  // `process_error_callback` (may be null) hears of malformed frames.
  BrokerHost(base::OwnedProcess client_process, ConnectionParams connection_params,
             base::RepeatingCallback<void(const std::string&)> process_error_callback);

  BrokerHost(const BrokerHost&) = delete;
  BrokerHost& operator=(const BrokerHost&) = delete;

  // Hands the client its node-channel pipe end `handle` (duplicated into
  // the client). False, discarding the handle, when the client process is
  // unknown or the duplication fails.
  bool SendChannel(PlatformHandle handle);
  // Tells the client the name of the pipe to connect its node channel to.
  void SendNamedChannel(const std::wstring& pipe_name);
  // Stops serving: closes the pipe, which ends a client's wait for its
  // first message, and deletes the host.
  void ShutDown();

  // Channel::Delegate:
  void OnChannelMessage(const void* payload, size_t payload_size,
                        std::vector<PlatformHandle> handles) override;
  void OnChannelError(ChannelError error) override;
  // Never called: the channel knows no process, and the host places its
  // handles in the client itself before it writes.
  void OnChannelMessageDropped(Channel::MessagePtr message) override;
  // Never called: the host's channel refuses every frame with handles.
  void OnChannelMessageHandlesLost(const void* payload, size_t payload_size,
                                   size_t num_handles) override;

  // DestructionObserver:
  void WillDestroyCurrentMessageLoop() override;

 private:
  ~BrokerHost() override;

  // Answers a request for `size` bytes of shared memory.
  void OnBufferRequest(uint32_t size);
  // Moves each handle into the client; false unless all of them arrived.
  bool PrepareHandlesForClient(std::vector<PlatformHandleInTransit>& handles);

  const base::RepeatingCallback<void(const std::string&)> process_error_callback_;
  base::OwnedProcess client_process_;
  base::RefPtr<Channel> channel_;
};

}  // namespace quib

#endif  // QUIB_CORE_BROKER_HOST_H_
