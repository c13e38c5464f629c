// The node controller's side of joining other processes. This node neither
// invites nor accepts invitations yet, so every handshake message is out of
// place here and ends the connection to its sender.

#include "quib/core/node_controller.h"

namespace quib {

void NodeController::OnAcceptInvitee(const ports::NodeName& from_node,
                                     const ports::NodeName& /*inviter_name*/,
                                     const ports::NodeName& /*token*/) {
  DropPeer(from_node, nullptr);
}

void NodeController::OnAcceptInvitation(const ports::NodeName& from_node,
                                        const ports::NodeName& /*token*/,
                                        const ports::NodeName& /*invitee_name*/) {
  DropPeer(from_node, nullptr);
}

void NodeController::OnAddBrokerClient(const ports::NodeName& from_node,
                                       const ports::NodeName& /*client_name*/,
                                       base::OwnedProcess /*process_handle*/) {
  DropPeer(from_node, nullptr);
}

void NodeController::OnBrokerClientAdded(const ports::NodeName& from_node,
                                         const ports::NodeName& /*client_name*/,
                                         PlatformHandle /*broker_channel*/) {
  DropPeer(from_node, nullptr);
}

void NodeController::OnAcceptBrokerClient(const ports::NodeName& from_node,
                                          const ports::NodeName& /*broker_name*/,
                                          PlatformHandle /*broker_channel*/,
                                          uint64_t /*broker_capabilities*/) {
  DropPeer(from_node, nullptr);
}

void NodeController::OnAcceptPeer(const ports::NodeName& from_node,
                                  const ports::NodeName& /*token*/,
                                  const ports::NodeName& /*peer_name*/,
                                  const ports::PortName& /*port_name*/) {
  DropPeer(from_node, nullptr);
}

}  // namespace quib
