// RecordingDelegate: a room delegate for tests. It records the name of every
// call and the thread it arrived on into a Record that outlives the delegate
// (so a test can show that nothing arrives once the delegate is gone), and
// keeps store/query in a map. The Record is guarded by its own mutex; the
// delegate may be called from any thread.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "room/fake_signaling.h"
#include "room/kivo_network.h"
#include "room/kivo_network_records.h"
#include "transport/qos_para.h"

namespace kivo::test {

// Turns every callback into one line of text and appends it to a shared Record that tests search
// by exact string. A callback builds its text, through Code when it carries a code and a message,
// and hands it to Add, which notes the calling thread and appends under the lock. Callbacks that
// also keep a payload (token bytes, server configurations, stored values) take the lock a second
// time after Add has returned. A reader on another thread can therefore see the entry shortly
// before its payload. Tests read copies through Entries, Tokens and Stored, or lock the mutex and
// read the fields.
class RecordingDelegate : public zvmorvik::KIVONetwork::Delegate {
 public:
  struct Entry {
    std::string call;    // "onEnterRoom(0,)"-style summary
    std::string thread;  // kernel thread name
  };
  // The mutex is not recursive. Code that holds it must not call Entries, Tokens or Stored, nor
  // cause a delegate call on the same thread, or it would wait for itself.
  struct Record {
    std::mutex mutex;
    // Ordered by who took the lock first, not by when a callback began. The room fixture also
    // appends its channel key trace here, with an empty thread name.
    std::vector<Entry> entries;
    std::map<std::string, std::string> stored;
    std::vector<std::string> tokens;  // bytes of every onRequestToken, in order
    // Each new configuration overwrites the one before. There is no accessor for these two, so a
    // test locks the mutex itself to read them.
    zvmorvik::KIVOVideoServerConfig videoConfig;  // the last ones received
    zvmorvik::KIVOAudioServerConfig audioConfig;

    // Returns a copy, so the caller can walk it without the lock while callbacks go on appending.
    std::vector<Entry> Entries() {
      std::lock_guard<std::mutex> lock(mutex);
      return entries;
    }
    std::vector<std::string> Tokens() {
      std::lock_guard<std::mutex> lock(mutex);
      return tokens;
    }
    std::map<std::string, std::string> Stored() {
      std::lock_guard<std::mutex> lock(mutex);
      return stored;
    }
  };

  // The default argument is evaluated at each construction, so delegates made without a record do
  // not share one. A record passed in must not be null, because Add dereferences it unchecked.
  explicit RecordingDelegate(std::shared_ptr<Record> record = std::make_shared<Record>())
      : record_(std::move(record)) {}
  // The reference is to a member of the delegate. Copy the pointer to go on reading after the
  // delegate is destroyed.
  const std::shared_ptr<Record>& record() const { return record_; }

  // The text carries the token's size and not its bytes: code 0, an empty message, tiny id 77 and
  // a 32-byte token give "onRequestToken(0,,77,32)".
  void onRequestToken(int code, const std::string& m, uint64_t tinyId,
                      const zvmorvik::ZVCopyOnWriteBuffer& token) override {
    Add("onRequestToken(" + std::to_string(code) + "," + m + "," + std::to_string(tinyId) + "," +
        std::to_string(token.size()) + ")");
    // Taken only after Add has returned, since Add locks the same mutex.
    std::lock_guard<std::mutex> lock(record_->mutex);
    // An empty token still adds an empty string, which keeps tokens in step with the number of
    // calls. The explicit size keeps zero bytes inside a token.
    record_->tokens.push_back(token.empty() ? std::string()
                                            : std::string(reinterpret_cast<const char*>(token.cdata()),
                                                          token.size()));
  }
  void onRequestAccIP(int code, const std::string& m, bool isAcc) override {
    Add("onRequestAccIP(" + std::to_string(code) + "," + m + "," + (isAcc ? "1" : "0") + ")");
  }
  void onEnterRoom(int code, const std::string& m) override { Add(Code("onEnterRoom", code, m)); }
  void onExitRoom(int code, const std::string& m) override { Add(Code("onExitRoom", code, m)); }
  void onKickOut(int code, const std::string& m) override { Add(Code("onKickOut", code, m)); }
  // The user id joins the name ahead of the parenthesis, as in "onConnectOtherRoom:bob(0,)". The
  // stream callbacks below place their ids and types the same way.
  void onConnectOtherRoom(const std::string& userId, int code, const std::string& m) override {
    Add(Code("onConnectOtherRoom:" + userId, code, m));
  }
  void onDisConnectOtherRoom(int code, const std::string& m) override {
    Add(Code("onDisConnectOtherRoom", code, m));
  }
  void onSwitchRoom(int code, const std::string& m) override { Add(Code("onSwitchRoom", code, m)); }
  void onReceiveCustomJsonCMD(int code, const std::string& json) override {
    Add(Code("onReceiveCustomJsonCMD", code, json));
  }
  // User lists as "[<tiny id>:<user id>:<state hex>,...]".
  static std::string Users(const std::vector<zvmorvik::_KIVOAccountInfo>& users) {
    std::string text = "[";
    for (const auto& u : users) {
      // Eight hex digits and the terminator fit, so a 32-bit state is never cut short.
      char state[16];
      snprintf(state, sizeof(state), "%X", u.state);
      // A size above 1 means an entry already follows the bracket, so a comma is due. Ids 7 and 9
      // with states 0x8 and 0x1A give "[7:seven:8,9:nine:1A]".
      text += (text.size() > 1 ? "," : "") + std::to_string(u.tinyId) + ":" + u.userId + ":" + state;
    }
    return text + "]";
  }
  void onAVUserListChange(const std::vector<zvmorvik::_KIVOAccountInfo>& entered,
                          const std::vector<zvmorvik::_KIVOAccountInfo>& exited,
                          const std::vector<zvmorvik::_KIVOAccountInfo>& changed) override {
    // An empty list still prints as "[]", so the three positions stay fixed: one user entering
    // gives "onAVUserListChange([7:seven:8],[],[])".
    Add("onAVUserListChange(" + Users(entered) + "," + Users(exited) + "," + Users(changed) + ")");
  }
  void onWholeUserListChange(const std::vector<zvmorvik::_KIVOAccountInfo>& entered,
                             const std::vector<zvmorvik::_KIVOAccountInfo>& exited) override {
    Add("onWholeUserListChange(" + Users(entered) + "," + Users(exited) + ")");
  }
  void onAddUpStream(int code, const std::string& m, KivoStreamType t) override {
    Add(Code("onAddUpStream:" + std::to_string(t), code, m));
  }
  void onRemoveUpStream(int code, const std::string& m, KivoStreamType t) override {
    Add(Code("onRemoveUpStream:" + std::to_string(t), code, m));
  }
  void onRequestDownStream(int code, const std::string& m, uint64_t id, KivoStreamType t) override {
    Add(Code("onRequestDownStream:" + std::to_string(id) + ":" + std::to_string(t), code, m));
  }
  void onCancelDownStream(int code, const std::string& m, uint64_t id, KivoStreamType t) override {
    Add(Code("onCancelDownStream:" + std::to_string(id) + ":" + std::to_string(t), code, m));
  }
  // Id and type lead the parameters here, but the text has the same shape as for the down stream
  // calls: "onNotify:7:1(0,ok)".
  void onNotify(uint64_t id, KivoStreamType t, int code, const std::string& m) override {
    Add(Code("onNotify:" + std::to_string(id) + ":" + std::to_string(t), code, m));
  }
  // Of info only the address is recorded.
  void onSpeedTest(const zvmorvik::_KIVOSpeedInfo& info, uint32_t finished, uint32_t total) override {
    Add("onSpeedTest(" + info.ip + "," + std::to_string(finished) + "," + std::to_string(total) + ")");
  }
  // "onVideoQosChanged(type,kbps,fec,arq,fps,width,height,rps,total)"
  void onVideoQosChanged(const zvmorvik::VideoQosPara& p) override {
    // The arq and rps places print arq_max_bitrate and rps_nearest_mode.
    Add("onVideoQosChanged(" + std::to_string(p.stream_type) + "," + std::to_string(p.bitrate) + "," +
        std::to_string(p.fec) + "," + std::to_string(p.arq_max_bitrate) + "," + std::to_string(p.fps) + "," +
        std::to_string(p.width) + "," + std::to_string(p.height) + "," + std::to_string(p.rps_nearest_mode) + "," +
        std::to_string(p.total_bitrate) + ")");
  }
  // "onAudioQosChanged(frame length,bps,fec,fourth,arq)"
  void onAudioQosChanged(const zvmorvik::AudioQosPara& p) override {
    // The fourth place prints the reserved field.
    Add("onAudioQosChanged(" + std::to_string(p.frame_len) + "," + std::to_string(p.bitrate) + "," +
        std::to_string(p.fec) + "," + std::to_string(p.reserved) + "," + std::to_string(p.arq_max_bitrate) + ")");
  }
  void onIdrFpsChanged(int fps) override { Add("onIdrFpsChanged(" + std::to_string(fps) + ")"); }
  void onVideoBlockThresholdChanged(uint32_t v) override {
    Add("onVideoBlockThresholdChanged(" + std::to_string(v) + ")");
  }
  void onVideoConfigChanged(const zvmorvik::ZVVideoConfig& c) override {
    Add("onVideoConfigChanged(" + std::to_string(c.stream_type) + "," + std::to_string(c.enable_rps) + ")");
  }
  void onRecvFirstAudio(uint64_t id) override { Add("onRecvFirstAudio(" + std::to_string(id) + ")"); }
  void onRecvFirstVideo(uint64_t id, KivoStreamType t) override {
    Add("onRecvFirstVideo(" + std::to_string(id) + "," + std::to_string(t) + ")");
  }
  // Callbacks without arguments are recorded without parentheses, so a check for
  // "onConnectionLost()" would find nothing.
  void onConnectionLost() override { Add("onConnectionLost"); }
  void onTryToReconnect() override { Add("onTryToReconnect"); }
  void onConnectionRecovery() override { Add("onConnectionRecovery"); }
  void onSendCustomCmdMsgResult(uint32_t cmd, uint32_t seq, int code, const std::string& m) override {
    Add(Code("onSendCustomCmdMsgResult:" + std::to_string(cmd) + ":" + std::to_string(seq), code, m));
  }
  void onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem& item) override {
    // One message makes two entries: a short one to match by command id alone, and a full one with
    // sequence, data, user and room. Allow for both when counting entries.
    Add("onRecvCustomCmdMsg(" + std::to_string(item.cmdId) + ")");
    Add("onRecvCustomCmdMsg(" + std::to_string(item.cmdId) + "," + std::to_string(item.msgSeq) + "," + item.data +
        ",user " + item.userId + ",room " + item.extra + ")");
  }
  // Only the payload's size is recorded, so its content cannot be checked from the Record.
  void onRecvSEIMsg(uint64_t id, int type, const zvmorvik::ZVCopyOnWriteBuffer& p) override {
    Add("onRecvSEIMsg(" + std::to_string(id) + "," + std::to_string(type) + "," +
        std::to_string(p.size()) + ")");
  }
  void onStreamPublished(int code, const std::string& m) override {
    Add(Code("onStreamPublished", code, m));
  }
  void onStreamUnpublished(int code, const std::string& m) override {
    Add(Code("onStreamUnpublished", code, m));
  }
  void onTranscodingUpdated(int code, const std::string& m) override {
    Add(Code("onTranscodingUpdated", code, m));
  }
  void onCancelTranscoding(int code, const std::string& m) override {
    Add(Code("onCancelTranscoding", code, m));
  }
  void onStartPublishing(int code, const std::string& m) override {
    Add(Code("onStartPublishing", code, m));
  }
  void onStopPublishing(int code, const std::string& m) override {
    Add(Code("onStopPublishing", code, m));
  }
  void onChangeRole(int code, const std::string& m) override { Add(Code("onChangeRole", code, m)); }
  void onSendFirstLocalVideoFrame(int t) override {
    Add("onSendFirstLocalVideoFrame(" + std::to_string(t) + ")");
  }
  void onSendFirstLocalAudioFrame() override { Add("onSendFirstLocalAudioFrame"); }
  void onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig& config) override {
    Add("onRecvVideoServerConfig");
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->videoConfig = config;
  }
  void onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig& config) override {
    Add("onRecvAudioServerConfig");
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->audioConfig = config;
  }
  void onRecvEnterRoomVideoConfig(bool has) override {
    // The std::string is needed because a literal and the conditional's char pointer cannot be
    // added.
    Add(std::string("onRecvEnterRoomVideoConfig(") + (has ? "1" : "0") + ")");
  }
  // The text names only the key. The value is found through Stored, where a later store under the
  // same key replaces it.
  void store(const std::string& key, const std::string& value) override {
    Add("store(" + key + ")");
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->stored[key] = value;
  }
  // Returns 1 when the key is known and 0 otherwise, leaving *value untouched on 0. A null value
  // pointer just asks whether the key exists. Misses are recorded too.
  int query(const std::string& key, std::string* value) override {
    Add("query(" + key + ")");
    std::lock_guard<std::mutex> lock(record_->mutex);
    auto it = record_->stored.find(key);
    if (it == record_->stored.end()) return 0;
    if (value) *value = it->second;
    return 1;
  }

 private:
  static std::string Code(const std::string& name, int code, const std::string& m) {
    return name + "(" + std::to_string(code) + "," + m + ")";
  }
  void Add(std::string call) {
    // Built before locking: the thread name must be read on the calling thread, and the lock then
    // covers only the append.
    Entry entry{std::move(call), CurrentThreadName()};
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->entries.push_back(std::move(entry));
  }

  // Shared with the tests, so the entries outlive the delegate.
  std::shared_ptr<Record> record_;
};

}  // namespace kivo::test
