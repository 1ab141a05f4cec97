// The engine adapter: argument conversion, forwarding on the calling
// thread, the weak room object, the status-sink registration, and the
// settings store behind store/query.
#include "api/kivo_engine_adapter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_settings_store.h"
#include "base/log/zvc_log.h"
#include "base/sink/zvc_sink_manager.h"
#include "platform/data_root.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using zvmorvik::_KIVOAccountInfo;
using zvmorvik::KIVOEngineAdapter;

// Notes every call as one line of text.
class RecordingHandler : public KIVOCoreReportHandler {
 public:
  // Grows by one line per noted report, so comparing the whole vector also catches extra, missing
  // or reordered calls.
  std::vector<std::string> calls;
  // Replaced by each list report, not appended to: three lists after onAVUserListChange, two after
  // onWholeUserListChange.
  std::vector<UserInfoList> lists;
  std::shared_ptr<KIVOSpeedTestResult> speed;
  // The thread of the latest noted call only; earlier ones are overwritten.
  std::thread::id thread;

  void note(std::string line) {
    thread = std::this_thread::get_id();
    calls.push_back(std::move(line));
  }
  // Joins code and message the way most lines end or begin: -3301 and "bad room" become "-3301,bad
  // room".
  static std::string S(int c, const std::string& m) { return std::to_string(c) + "," + m; }

  // Notes the buffer's size rather than its bytes, so the expected line for a 3-byte token ends in
  // ",3". The pointer is read without a check and must not be null.
  void onRequestToken(int c, std::string m, uint64_t t, const zvmorvik::ZVCopyOnWriteBuffer* b) override {
    note("token " + S(c, m) + "," + std::to_string(t) + "," + std::to_string(b->size()));
  }
  void onRequestAccIP(int c, std::string m, bool a) override { note("acc " + S(c, m) + (a ? ",1" : ",0")); }
  void onEnterRoom(int c, std::string m) override { note("enter " + S(c, m)); }
  void onExitRoom(int c, std::string m) override { note("exit " + S(c, m)); }
  void onKickOut(int c, std::string m) override { note("kick " + S(c, m)); }
  void onConnectOtherRoom(std::string u, int c, std::string m) override { note("connect " + u + "," + S(c, m)); }
  void onDisconnectOtherRoom(int c, std::string m) override { note("disconnect " + S(c, m)); }
  void onSwitchRoom(int c, std::string m) override { note("switch " + S(c, m)); }
  void onCallExperimentalAPI(int c, std::string j) override { note("experimental " + S(c, j)); }
  // The note is taken even if all lists are empty, which lets a test tell an empty report from
  // none.
  void onAVUserListChange(const UserInfoList& a, const UserInfoList& b, const UserInfoList& c) override {
    note("avlist");
    lists = {a, b, c};
  }
  void onWholeUserListChange(const UserInfoList& a, const UserInfoList& b) override {
    note("whole");
    lists = {a, b};
  }
  void onAddUpStream(int c, std::string m, KivoStreamType t) override { note("addup " + S(c, m) + "," + std::to_string(t)); }
  void onRemoveUpStream(int c, std::string m, KivoStreamType t) override { note("removeup " + S(c, m) + "," + std::to_string(t)); }
  void onRequestDownStream(int c, std::string m, uint64_t id, KivoStreamType t) override {
    note("down " + S(c, m) + "," + std::to_string(id) + "," + std::to_string(t));
  }
  void onNotify(uint64_t id, KivoStreamType t, int c, std::string m) override {
    note("notify " + std::to_string(id) + "," + std::to_string(t) + "," + S(c, m));
  }
  // Keeps the result object itself, so its fields can be checked after the call.
  void onNetworkTestCallback(std::shared_ptr<KIVOSpeedTestResult> r, uint32_t f, uint32_t t) override {
    speed = std::move(r);
    note("speed " + std::to_string(f) + "/" + std::to_string(t));
  }
  // For reports that carry a structure by pointer, only whether it was null is noted; the pointer
  // is not kept, as nothing here shows that it outlives the call.
  void onVideoQosChange(const zvmorvik::VideoQosPara* p) override { note(p ? "vqos" : "vqos null"); }
  void onAudioQosChange(const zvmorvik::AudioQosPara* p) override { note(p ? "aqos" : "aqos null"); }
  void onIdrFpsChanged(int f) override { note("idr " + std::to_string(f)); }
  void onVideoBlockThresholdChanged(uint32_t t) override { note("block " + std::to_string(t)); }
  void onVideoConfigChanged(const zvmorvik::ZVVideoConfig* c) override { note(c ? "vconf" : "vconf null"); }
  // The id comes by pointer and is read at once; a null here would crash the test.
  void onRecvFirstAudio(const uint64_t* id) override { note("firstaudio " + std::to_string(*id)); }
  void onRecvFirstVideo(const uint64_t* id, KivoStreamType t) override {
    note("firstvideo " + std::to_string(*id) + "," + std::to_string(t));
  }
  void onConnectionLost() override { note("lost"); }
  void onTryToReconnect() override { note("retry"); }
  void onConnectionRecovery() override { note("recovered"); }
  void onSendCustomCmdMsgResult(uint32_t s, uint32_t q, int c, std::string m) override {
    note("cmdresult " + std::to_string(s) + "," + std::to_string(q) + "," + S(c, m));
  }
  void onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem* i) override { note(i ? "cmd" : "cmd null"); }
  void onRecvSEIMsg(uint64_t id, int t, const zvmorvik::ZVCopyOnWriteBuffer* b) override {
    note("sei " + std::to_string(id) + "," + std::to_string(t) + "," + std::to_string(b->size()));
  }
  void onStreamPublished(int c, std::string m) override { note("published " + S(c, m)); }
  void onStreamUnpublished(int c, std::string m) override { note("unpublished " + S(c, m)); }
  void onTranscodingUpdated(int c, std::string m) override { note("transcoding " + S(c, m)); }
  void onCancelTranscoding(int c, std::string m) override { note("canceltranscoding " + S(c, m)); }
  void onStartPublishing(int c, std::string m) override { note("startpub " + S(c, m)); }
  void onStopPublishing(int c, std::string m) override { note("stoppub " + S(c, m)); }
  void onChangeRole(int c, std::string m) override { note("role " + S(c, m)); }
  void onSendFirstLocalVideoFrame(int t) override { note("firstlocalvideo " + std::to_string(t)); }
  void onSendFirstLocalAudioFrame() override { note("firstlocalaudio"); }
  void onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig* c) override { note(c ? "vserver" : "vserver null"); }
  void onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig* c) override { note(c ? "aserver" : "aserver null"); }
  void onRecvEnterRoomVideoConfig(bool h) override { note(h ? "h265 1" : "h265 0"); }
  // These two leave no line in `calls`. They pass straight on to the settings store, so a test of
  // the adapter's store and query runs against real settings.
  void store(const std::string* k, const std::string* v) override { KIVOStoreSetting(*k, *v); }
  bool query(const std::string* k, std::string* v) override { return KIVOQuerySetting(*k, v); }
  // This and the audio counterpart below are the reports that reach the adapter through the status
  // sink.
  void OnRemoteVideoStatusUpdated(std::string u, int32_t t, int32_t s, int32_t r) override {
    note("vstatus " + u + "," + std::to_string(t) + "," + std::to_string(s) + "," + std::to_string(r));
  }
  void OnRemoteAudioStatusUpdated(std::string u, int32_t s, int32_t r) override {
    note("astatus " + u + "," + std::to_string(s) + "," + std::to_string(r));
  }
};

class EngineAdapterTest : public ::testing::Test {
 protected:
  // The data root moves to a temporary directory before anything is stored, so the settings test
  // works on its own files. Handing over the handler also registers the adapter's status sink,
  // which the sink test relies on.
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    adapter_->setWeakKivoCloud(handler_);
  }
  // `adapter_` is null after the test that releases it. Otherwise the handler is taken away here,
  // which removes the sink from the shared registry so that the next test does not find this
  // one's.
  void TearDown() override {
    if (adapter_) adapter_->setWeakKivoCloud(nullptr);
    platform::SetDataRoot("");
  }
  // Builds the engine's account record. `state` is taken signed and stored unsigned, bit for bit;
  // the defaults give an account with no state and no exit reason.
  static _KIVOAccountInfo Account(uint64_t tiny, const std::string& id, int32_t state = 0,
                                  uint32_t reason = 0) {
    _KIVOAccountInfo a;
    a.tinyId = tiny;
    a.userId = id;
    a.state = static_cast<uint32_t>(state);
    a.exitReason = reason;
    return a;
  }
  // Looks the sink up under the user id and key the adapter registers with. The weak pointer and
  // `extra` are only there to receive the result.
  bool StatusSinkRegistered() {
    std::weak_ptr<zvmorvik::SinkManager::ISink> sink;
    long extra = -1;
    return zvmorvik::ZVCSinkManager::Instance()->QuerySink(
        zvmorvik::SINK_REMOTE_AV_STATUS, zvmorvik::kSinkLocalUserID, ~0ULL, sink, extra);
  }

  // Members are destroyed in reverse order: the adapter first, then the handler, and the directory
  // last, when nothing above it is left to use it.
  test::TempDir dir_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<KIVOEngineAdapter> adapter_ = std::make_shared<KIVOEngineAdapter>();
};

TEST_F(EngineAdapterTest, ForwardsReportsUnchangedOnTheCallingThread) {
  // Called through the delegate interface, as the network side sees the adapter, so the overrides
  // are tested and not just methods of the same name.
  zvmorvik::KIVONetwork::Delegate& d = *adapter_;
  const uint8_t token_bytes[] = {1, 2, 3};
  d.onRequestToken(0, "OK", 42, zvmorvik::ZVCopyOnWriteBuffer(token_bytes, 3));
  d.onRequestAccIP(-1, "no", true);
  d.onEnterRoom(-3301, "bad room");
  d.onDisConnectOtherRoom(0, "x");
  d.onReceiveCustomJsonCMD(7, "{\"resultData\":1}");
  // The largest id must pass through as unsigned; any signed step on the way would print it as -1.
  d.onRequestDownStream(0, "", 18446744073709551615ULL, KivoStreamType(7));
  // Has no counterpart among the expected lines: the adapter ends this report itself, so twelve
  // calls give eleven lines.
  d.onCancelDownStream(0, "ignored", 1, KivoStreamType(2));
  d.onRecvFirstVideo(9, KivoStreamType(3));
  d.onSendCustomCmdMsgResult(4, 5, -6, "late");
  d.onRecvSEIMsg(8, 2, zvmorvik::ZVCopyOnWriteBuffer(token_bytes, 2));
  d.onRecvEnterRoomVideoConfig(true);
  adapter_->OnRemoteAudioStatusUpdated("18446744073709551615", 1, 2);
  // The calls are checked at once with no wait, which works only because each report is forwarded
  // before the adapter's method returns.
  EXPECT_EQ(std::this_thread::get_id(), handler_->thread);
  EXPECT_EQ((std::vector<std::string>{
                "token 0,OK,42,3", "acc -1,no,1", "enter -3301,bad room", "disconnect 0,x",
                "experimental 7,{\"resultData\":1}", "down 0,,18446744073709551615,7",
                "firstvideo 9,3", "cmdresult 4,5,-6,late", "sei 8,2,2", "h265 1",
                "astatus 18446744073709551615,1,2"}),
            handler_->calls);
}

TEST_F(EngineAdapterTest, UserListsKeepArgumentOrderAndEmptyListsStillArrive) {
  // One distinct account per list shows that the three arguments are not swapped. The state 8 + 64
  // = 72 has to come out as a muted microphone and stream type 2, and the exit reason 3 has to
  // survive in the second list.
  adapter_->onAVUserListChange({Account(1, "in", 8 + 64)}, {Account(2, "out", 0, 3)},
                               {Account(18446744073709551615ULL, "max"), Account(4, "b")});
  // Fatal, since the lines below index into the lists.
  ASSERT_EQ(3u, handler_->lists.size());
  ASSERT_EQ(1u, handler_->lists[0].size());
  EXPECT_EQ("in", handler_->lists[0][0]->userId);
  EXPECT_TRUE(handler_->lists[0][0]->muteAudio());
  EXPECT_EQ(2, handler_->lists[0][0]->streamType);
  EXPECT_EQ("out", handler_->lists[1][0]->userId);
  EXPECT_EQ(3u, handler_->lists[1][0]->exitReason);
  ASSERT_EQ(2u, handler_->lists[2].size());
  // The numeric id is also given as text, unsigned, so the largest value keeps all its digits.
  EXPECT_EQ("18446744073709551615", handler_->lists[2][0]->strTinyId);
  EXPECT_EQ("b", handler_->lists[2][1]->userId);

  // After the three lists above, exactly two empty ones must be held, so the handler was called
  // and did not just keep the old ones.
  adapter_->onWholeUserListChange({}, {});
  EXPECT_EQ("whole", handler_->calls.back());
  ASSERT_EQ(2u, handler_->lists.size());
  EXPECT_TRUE(handler_->lists[0].empty());
  EXPECT_TRUE(handler_->lists[1].empty());
}

TEST_F(EngineAdapterTest, SpeedResultKeepsTheRatesAndLeavesTheGrade) {
  zvmorvik::_KIVOSpeedInfo info;
  info.ip = "127.0.0.9";
  info.rtt = 35;
  // 0.25 and 0.5 are exact in binary, so the rates can be compared with plain equality after
  // conversion.
  info.upLostRate = 0.25f;
  info.downLostRate = 0.5f;
  adapter_->onSpeedTest(info, 2, 5);
  ASSERT_NE(nullptr, handler_->speed);
  EXPECT_EQ("127.0.0.9", handler_->speed->ip);
  EXPECT_EQ(0.25f, handler_->speed->upLostRate);
  EXPECT_EQ(0.5f, handler_->speed->downLostRate);
  EXPECT_EQ(35u, handler_->speed->rtt);
  // The adapter copies the measurements but does not grade them; the quality stays at 0 for other
  // code to fill in.
  EXPECT_EQ(0, handler_->speed->quality);
  EXPECT_EQ("speed 2/5", handler_->calls.back());
}

TEST_F(EngineAdapterTest, StatusSinkFollowsTheRoomObject) {
  // SetUp already set the handler, and that alone must have registered the sink.
  ASSERT_TRUE(StatusSinkRegistered());
  std::weak_ptr<zvmorvik::SinkManager::ISink> sink;
  // Starts at -1 so that the 0 expected below can only have come from the query.
  long extra = -1;
  ASSERT_TRUE(zvmorvik::ZVCSinkManager::Instance()->QuerySink(
      zvmorvik::SINK_REMOTE_AV_STATUS, zvmorvik::kSinkLocalUserID, ~0ULL, sink, extra));
  EXPECT_EQ(0, extra);
  // Producers reach the adapter through the listener interface.
  auto listener = std::static_pointer_cast<zvmorvik::IRemoteAVStatusListener>(sink.lock()->get());
  // Stream type 2, state 1 and reason 4 must arrive in that order, again before the call returns.
  listener->OnRemoteVideoStatusUpdated("12", KivoStreamType(2), 1, 4);
  EXPECT_EQ("vstatus 12,2,1,4", handler_->calls.back());
  // The adapter is still alive here, and `listener` holds it too, so the registration goes because
  // the handler was cleared and not because the object died.
  adapter_->setWeakKivoCloud(nullptr);
  EXPECT_FALSE(StatusSinkRegistered());
}

TEST_F(EngineAdapterTest, ReleasedRoomObjectReachesNothing) {
  std::weak_ptr<RecordingHandler> weak = handler_;
  // The fixture held the only strong reference. The check that `weak` has expired shows that the
  // adapter does not keep the handler alive.
  handler_.reset();
  ASSERT_TRUE(weak.expired());
  // With the handler gone, reports have to be dropped quietly; this line and the next pass if they
  // simply return.
  adapter_->onEnterRoom(0, "late");
  adapter_->onAVUserListChange({Account(1, "a")}, {}, {});
  std::string value = "unchanged";
  // Without a handler a query counts as not found: it returns 0 and leaves the caller's string
  // alone.
  EXPECT_EQ(0, adapter_->query("k", &value));
  EXPECT_EQ("unchanged", value);
  // The registry drops the dead registration on its next look-up only once
  // the adapter is gone too.
  adapter_.reset();
  // No unregistering call was made; the registry holds the sink weakly and finds it dead at this
  // look-up.
  EXPECT_FALSE(StatusSinkRegistered());
}

// Collects every log line (values must never appear).
std::mutex g_log_mutex;
// Guarded by `g_log_mutex`, as log lines may come from any thread. It sits at file level because
// the hook is a plain function and cannot capture a test's state.
std::string g_log_text;
void CollectLog(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_text += message;
  g_log_text += '\n';
}

TEST_F(EngineAdapterTest, StoreAndQueryGoThroughTheSettings) {
  // Hooked before the first store, so the lines logged by every store and query below are
  // collected.
  zvf_log_set_hooker(&CollectLog);
  // An easily found text: it must come back from the query whole and yet appear nowhere in the
  // log.
  const std::string secret = "cached-access-list-secret";
  adapter_->store("anycast.host", secret);
  std::string value;
  EXPECT_EQ(1, adapter_->query("anycast.host", &value));
  EXPECT_EQ(secret, value);
  adapter_->store("anycast.host", "");  // an empty value removes the key
  // A fresh value before each failed look-up shows that a missing key returns 0 without writing to
  // the output, both for a removed key and for one that was never stored.
  value = "untouched";
  EXPECT_EQ(0, adapter_->query("anycast.host", &value));
  EXPECT_EQ("untouched", value);
  EXPECT_EQ(0, adapter_->query("never.stored", &value));
  EXPECT_EQ("untouched", value);
  // Unhooked before the lock is taken: CollectLog locks the same mutex, which is not recursive, so
  // a line logged on this thread while holding it would hang.
  zvf_log_set_hooker(nullptr);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  EXPECT_EQ(std::string::npos, g_log_text.find(secret));
}

}  // namespace
}  // namespace kivo::api
