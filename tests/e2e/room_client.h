// One client of an end-to-end room test: a room facade with its recording
// delegate, signed in and entering a room on the local room service.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"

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

// Asks `viewer` for `user`'s stream once the viewer's own member list holds
// that user, and waits until the stream is a requested one. A request for a
// user the viewer does not know yet does nothing; the stream then arrives
// unrequested, the time-out check drops it after 5 s and the service stops
// forwarding it (on a busy machine the user-list push can come after the
// entry answers). False when either wait runs out.
inline bool RequestDownStreamOnceKnown(KIVONetwork& viewer, uint64_t user, KivoStreamType type,
                                       std::chrono::milliseconds deadline) {
  KIVONetworkImpl& core = *viewer.impl();
  const bool known = kivo::test::WaitUntil(
      [&] {
        const auto members = core.membersSnapshot();
        return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.tinyId == user; });
      },
      deadline);
  if (!known) return false;
  viewer.RequestDownStream(user, type, true);
  return kivo::test::WaitUntil(
      [&] {
        KIVONetworkImpl::_DownStreamInfo info;
        return core.downStreamInfoOf(user, type, &info) && info.reqTick != 0;
      },
      deadline);
}

}  // namespace zvmorvik::e2e
