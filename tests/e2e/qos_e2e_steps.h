// Steps the QoS end-to-end tests share: running a body on a room core's
// work loop, waiting for the QoS facade an enter makes, and publishing the
// audio and big video up streams with a 640x368, 15 fps, 900 kbps encode
// configuration. Called from the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"

namespace zvmorvik::e2e {

inline void OnWork(KIVONetworkImpl& core, const std::function<void(KIVONetworkImpl&)>& body) {
  std::promise<void> done;
  core.PostOnWork([&](KIVONetworkImpl& self) {
    body(self);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The facade is made on the work loop as the enter completes, which may be
// after the enter is reported.
inline bool WaitForQos(KIVONetworkImpl& core, std::chrono::milliseconds deadline) {
  bool hasQos = false;
  return kivo::test::WaitUntil(
      [&] {
        OnWork(core, [&](KIVONetworkImpl& self) { hasQos = self.qos() != nullptr; });
        return hasQos;
      },
      deadline);
}

// The big stream's encode configuration, as the encoder stage announces
// it, then the audio and big up streams; true once both exist.
inline bool AddAudioAndBigVideo(KIVONetwork& network, KIVONetworkImpl& core, std::chrono::milliseconds deadline) {
  OnWork(core, [](KIVONetworkImpl& self) {
    KIVONetworkImpl::_UpStreamInfo big;
    big.bitrate = 900;
    big.fps = 15;
    big.width = 640;
    big.height = 368;
    self.setUpStreamInfoForTesting(KivoStreamTypeBigVideo, big);
  });
  network.AddUpStream({KivoStreamTypeAudio, KivoStreamTypeBigVideo});
  return kivo::test::WaitUntil([&] { return core.UpStreamOf(1) && core.UpStreamOf(2); }, deadline);
}

}  // namespace zvmorvik::e2e
