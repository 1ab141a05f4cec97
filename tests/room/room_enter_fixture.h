// RoomEnterTest: a room facade on a fake signaling with a recording
// delegate, signed in as "alice", and the answers that walk an enter: the
// fixture the enter, retry and leaving tests share. Helpers post to the
// work loop and wait for it to settle, so checks read settled state.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "room/fake_signaling.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/log_lines.h"
#include "room/recording_delegate.h"
#include "signaling/env/kivo_env.h"
#include "support/test_support.h"

namespace zvmorvik::room_test {

using kivo::test::FakeSignaling;
using kivo::test::FakeSignalingFactory;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;

// Builds a network around a fake signaling and turns its asynchronous work into steps a test can
// check one by one. OnWork posts a body to the work loop and blocks until it has run, failing the
// test after ten seconds. Settle is OnWork with an empty body, and Deliver and Enter end with it.
// SetUp calls Make, which fills network_, delegate_ and fake_, so the other helpers depend on it
// having succeeded. Token, Access and V4Server build the answers a test feeds to the signaling
// sink, in the order token, access, room.
inline void OnWork(KIVONetworkImpl& core, std::function<void(KIVONetworkImpl&)> body) {
  std::promise<void> done;
  core.PostOnWork([&](KIVONetworkImpl& self) {
    body(self);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The app id and identifier match what Make passes to Init. tokenSize sets only the length of
// str_token, so a test can vary the size the delegate reports.
inline JQ_NetworkResult Token(uint64_t tinyId, size_t tokenSize = 32) {
  JQ_NetworkResult token;
  token.uint32_sdkappid = 1400;
  token.str_identifier = "alice";
  token.uint32_encrypt_param = 16;
  token.uint64_tinyid = tinyId;
  token.uint64_expire_time = 1900000000;
  token.str_token_key = std::string("0123456789abcdef");
  token.str_token = std::string(tokenSize, 't');
  return token;
}

inline JQ_GroupVideoQueryAccessBodyRes Access(uint32_t nocrypt = 0, uint32_t reenterDisabled = 0) {
  JQ_GroupVideoQueryAccessBodyRes body;
  JQ_Server server;
  server.ip = htonl(0x7F000001);
  server.port = 8000;
  body.rpt_access_server.push_back(server);
  body.uint32_nocrypt = nocrypt;
  body.uint32_res_12 = reenterDisabled;
  return body;
}

inline JQ_Server V4Server() {
  JQ_Server server;
  server.ip = htonl(0x7F000001);
  server.port = 8000;
  return server;
}

class RoomEnterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Clear();
    // Hooked before Make, so lines logged while the network starts are caught as well.
    zvf_log_set_hooker(&LogLines::Hook);
    Make();
  }
  void TearDown() override {
    // The network goes first, while the log hook and any test clock are still in place. Both of
    // those are global and are cleared so they do not reach the next test.
    network_.reset();
    zvf_log_set_hooker(nullptr);
    SetClockSourceForTesting(nullptr);
  }
  void Make() {
    network_ = std::make_shared<KIVONetwork>(2u, 0x01200003u, fakes_.factory());
    delegate_ = std::make_shared<RecordingDelegate>();
    _KIVONetworkInitParam init;
    init.sdkAppId = 1400;
    init.userId = "alice";
    init.userSig = "sig";
    network_->Init(delegate_, init);
    // The signaling may not exist yet when Init returns, and fake_ can be taken only once it does.
    ASSERT_TRUE(WaitUntil([&] { return fakes_.last() != nullptr; }));
    fake_ = fakes_.last();
    // Captures the record and not the delegate, so the trace does not depend on the delegate's
    // lifetime. Sharing the list lets a test compare the order of channel key calls and delegate
    // calls.
    core().setChannelKeyTraceForTesting([rec = delegate_->record()](const std::string& call) {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->entries.push_back({call, ""});
    });
    Settle();
    // Init resolves the anycast host on a thread of its own and stores the
    // answer through the delegate; let that land before a test starts, so it
    // never interleaves with the calls a test checks.
    const std::string anycast_store =
        "store(" + std::string(KIVONetworkImpl::kAnycastStoreKey) + KIVOEnv::getAnycastHostName() + ")";
    // The result is not checked: without the store, setup goes on after five seconds.
    WaitUntil([&] { return Has(anycast_store); }, std::chrono::seconds(5));
    Settle();
  }
  KIVONetworkImpl& core() { return *network_->impl(); }
  void Settle() { OnWork(core(), [](KIVONetworkImpl&) {}); }
  // Sink calls made inside one function follow each other with no settling in between. Use
  // separate Delivers to check the state between two answers.
  void Deliver(std::function<void(KIvoSignalSink&)> deliver) {
    fake_->Deliver(std::move(deliver));
    Settle();
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& e : delegate_->record()->Entries()) out.push_back(e.call);
    return out;
  }
  // Matches the whole text, so "onEnterRoom(0,)" does not match "onEnterRoom(0,ok)".
  bool Has(const std::string& call) {
    const auto calls = Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Gives the first occurrence, or -1 when absent. An order check must also rule out -1, which
  // would compare as earlier than any real call.
  int Index(const std::string& call) {
    const auto calls = Calls();
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
  }
  // The signaling's recorded arguments (FakeSignaling::details).
  bool HasDetail(const std::string& detail) {
    const auto all = fake_->details();
    return std::find(all.begin(), all.end(), detail) != all.end();
  }
  int DetailsStartingWith(const std::string& prefix) {
    int n = 0;
    // rfind from position 0 can match only at the start, and the comparison adds 1 or 0.
    for (const auto& d : fake_->details()) n += d.rfind(prefix, 0) == 0;
    return n;
  }
  int EnterCalls() {
    int n = 0;
    for (const auto& c : fake_->calls()) n += c.name == "enterroom";
    return n;
  }
  int SignalCalls(const std::string& name) {
    int n = 0;
    for (const auto& c : fake_->calls()) n += c.name == name;
    return n;
  }
  void Enter(_KIVONetworkEnterRoomParam param = DefaultParam()) {
    network_->EnterRoom(param);
    Settle();
  }
  static _KIVONetworkEnterRoomParam DefaultParam() {
    _KIVONetworkEnterRoomParam p;
    p.roomId = 4321;
    p.role = 20;
    return p;
  }
  // Walks a first enter (new token) to state 6.
  void EnterFully(const _KIVONetworkEnterRoomParam& param = DefaultParam()) {
    // Set before Enter, because the request has already been handled when Enter returns.
    fake_->setEnterResult(1);
    Enter(param);
    const JQ_NetworkResult token = Token(77);
    const auto access = Access();
    Deliver([token, access](KIvoSignalSink& sink) {
      // The captured token is const inside the lambda and the sink takes a non-const pointer, so
      // it gets a local copy.
      JQ_NetworkResult t = token;
      sink.onRequestToken(0, "", &t);
      sink.onRequestACCIP(0, "", &access, V4Server(), nullptr);
      JQ_CreateRoomAndInRes res;
      // The answer names room 4321 whatever param asked for, which fits DefaultParam.
      res.uint32_roomnum = 4321;
      sink.onRequestEnterRoom(0, "", &res, V4Server());
    });
  }

  // Declared before the objects made through it, so it is destroyed after them.
  FakeSignalingFactory fakes_;
  std::shared_ptr<KIVONetwork> network_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<FakeSignaling> fake_;
};

}  // namespace zvmorvik::room_test
