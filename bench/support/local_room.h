// The local room service inside a benchmark program: started on this
// process's own loopback address, with the library's data root in a fresh
// temporary folder and its server environment pointed at the service.
// Main thread only; for programs that link test_room and the tests' support.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

#include "net/env/zv_global_env_config.h"
#include "platform/data_root.h"
#include "room-service/test_room.h"
#include "support/test_support.h"

namespace kivo_bench {

struct LocalRoom {
  kivo::test::TempDir dir;
  std::unique_ptr<testroom::TestRoom> room;

  // False, with the benchmark marked as failed, when the service did not
  // start.
  bool Start(benchmark::State& state) {
    kivo::platform::SetDataRoot(dir.path());
    testroom::TestRoomOptions options;
    options.address = kivo::test::ExclusiveLoopbackAddress();
    room = std::make_unique<testroom::TestRoom>(options);
    if (!room->start()) {
      state.SkipWithError("the local room service did not start");
      return false;
    }
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room->envOverrideJson().c_str());
    return true;
  }
  ~LocalRoom() {
    if (room) room->stop();
  }
};

}  // namespace kivo_bench
