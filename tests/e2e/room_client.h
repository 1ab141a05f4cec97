// One client of an end-to-end room test: a room facade with its recording
// delegate, signed in and entering a room on the local room service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "room/kivo_network.h"

namespace zvmorvik::e2e {

template <typename Delegate>
struct RoomClient {
  std::shared_ptr<KIVONetwork> network;
  std::shared_ptr<Delegate> delegate;
};

inline void EnterRoomAs(KIVONetwork& network, uint32_t room, uint32_t role, uint32_t recvMode) {
  _KIVONetworkEnterRoomParam param;
  param.roomId = room;
  param.role = role;
  param.recvMode = recvMode;
  network.EnterRoom(param);
}

// Signs `user` in (the service accepts "signature-of-<user>") and enters.
template <typename Delegate>
RoomClient<Delegate> EnterRoomClient(const std::string& user, uint32_t room, uint32_t role, uint32_t recvMode) {
  RoomClient<Delegate> client;
  client.network = std::make_shared<KIVONetwork>(2u, 0x01200003u);
  client.delegate = std::make_shared<Delegate>();
  _KIVONetworkInitParam init;
  init.sdkAppId = 1400000001;
  init.userId = user;
  init.userSig = "signature-of-" + user;
  client.network->Init(client.delegate, init);
  EnterRoomAs(*client.network, room, role, recvMode);
  return client;
}

}  // namespace zvmorvik::e2e
