// A room delegate that ignores every report, so an end-to-end test
// overrides only the reports it checks and records them as text.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "room/kivo_network.h"
#include "room/kivo_account_info.h"

namespace zvmorvik::e2e {

// Supplies empty bodies for the room callbacks and a shared log of text entries that a test can
// poll. A subclass overrides the callbacks it cares about and passes a text to Add; the test then
// reads the log through Has, Count or Calls, often inside a wait loop. One mutex guards the log,
// so callbacks may add entries on one thread while the test reads on another. Entries stay in the
// order they were added and are not removed, so a check sees everything since the delegate was
// created.
class SilentRoomDelegate : public KIVONetwork::Delegate {
 public:
  // Returns a copy, so the caller can walk or print the entries without the lock while new ones
  // are added.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Compares the whole text, arguments included: "onEnterRoom(0)" does not match an entry
  // "onEnterRoom(-1)".
  bool Has(const std::string& call) {
    const auto calls = Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Repeats are kept, so an event reported twice gives 2; a test can tell "once" from "at least
  // once".
  int Count(const std::string& call) {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  void onRequestToken(int, const std::string&, uint64_t, const ZVCopyOnWriteBuffer&) override {}
  void onRequestAccIP(int, const std::string&, bool) override {}
  void onTryToReconnect() override {}
  void onExitRoom(int, const std::string&) override {}
  void onKickOut(int, const std::string&) override {}
  void onConnectOtherRoom(const std::string&, int, const std::string&) override {}
  void onDisConnectOtherRoom(int, const std::string&) override {}
  void onSwitchRoom(int, const std::string&) override {}
  void onReceiveCustomJsonCMD(int, const std::string&) override {}
  void onAVUserListChange(const std::vector<_KIVOAccountInfo>&, const std::vector<_KIVOAccountInfo>&,
                          const std::vector<_KIVOAccountInfo>&) override {}
  void onWholeUserListChange(const std::vector<_KIVOAccountInfo>&,
                             const std::vector<_KIVOAccountInfo>&) override {}
  void onAddUpStream(int, const std::string&, KivoStreamType) override {}
  void onRemoveUpStream(int, const std::string&, KivoStreamType) override {}
  void onRequestDownStream(int, const std::string&, uint64_t, KivoStreamType) override {}
  void onCancelDownStream(int, const std::string&, uint64_t, KivoStreamType) override {}
  void onNotify(uint64_t, KivoStreamType, int, const std::string&) override {}
  void onSpeedTest(const _KIVOSpeedInfo&, uint32_t, uint32_t) override {}
  void onVideoQosChanged(const VideoQosPara&) override {}
  void onAudioQosChanged(const AudioQosPara&) override {}
  void onIdrFpsChanged(int) override {}
  void onVideoBlockThresholdChanged(uint32_t) override {}
  void onVideoConfigChanged(const ZVVideoConfig&) override {}
  void onRecvFirstAudio(uint64_t) override {}
  void onRecvFirstVideo(uint64_t, KivoStreamType) override {}
  // Records nothing by itself: an entry appears only if the subclass's override calls Add.
  void onConnectionLost() override {}
  void onConnectionRecovery() override {}
  void onSendCustomCmdMsgResult(uint32_t, uint32_t, int, const std::string&) override {}
  void onRecvCustomCmdMsg(const ZVSMsgItem&) override {}
  void onRecvSEIMsg(uint64_t, int, const ZVCopyOnWriteBuffer&) override {}
  void onStreamPublished(int, const std::string&) override {}
  void onStreamUnpublished(int, const std::string&) override {}
  void onTranscodingUpdated(int, const std::string&) override {}
  void onCancelTranscoding(int, const std::string&) override {}
  void onStartPublishing(int, const std::string&) override {}
  void onStopPublishing(int, const std::string&) override {}
  void onChangeRole(int, const std::string&) override {}
  void onRecvVideoServerConfig(const KIVOVideoServerConfig&) override {}
  void onRecvAudioServerConfig(const KIVOAudioServerConfig&) override {}
  void onRecvEnterRoomVideoConfig(bool) override {}
  void store(const std::string&, const std::string&) override {}
  // Returns 0 for every key and leaves the output string untouched, as store keeps nothing.
  int query(const std::string&, std::string*) override { return 0; }
  void onEnterRoom(int, const std::string&) override {}
  void onSendFirstLocalAudioFrame() override {}
  void onSendFirstLocalVideoFrame(int) override {}

 protected:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  // Not recursive: Has and Count take it only through Calls, and locking it around that call would
  // deadlock.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace zvmorvik::e2e
