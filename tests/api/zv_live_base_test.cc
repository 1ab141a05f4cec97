// The SDK-wide settings: environment, identity and versions, the network
// time against a local SNTP server, the two log delegates sharing one hook,
// and the external H.265 decoder factory.
#include "api/zv_live_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_log_fanout.h"
#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "net/config/zvc_config_center.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "pipeline/zvc_common_helper.h"
#include "pipeline/zvc_render_and_dec.h"
#include "platform/data_root.h"
#include "support/ntp_responder.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::NtpResponder;
using kivo::test::WaitUntil;

// Records what the SDK-wide delegate receives; `methods` limits what it
// says it implements.
class SdkHost : public ZVLiveBaseDelegate {
 public:
  // Every bit starts set, so the host claims all methods by default; a test that wants one left
  // out clears just that bit.
  MethodSet methods = MethodSet().set();
  MethodSet implementedMethods() const override { return methods; }
  // Each call is flattened to "module|level|text", which lets a test compare a whole log call with
  // one string such as "ZVMorvikSDK|2|first line".
  void onLog(const std::string& log, int64_t level, const std::string& module) override {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.push_back(module + "|" + std::to_string(level) + "|" + log);
  }
  void onUpdateNetworkTime(int32_t code, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu_);
    times_.emplace_back(code, message);
  }
  // Hands out a copy made under the lock, so the caller can walk it while further callbacks append
  // to the original.
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  std::vector<std::pair<int32_t, std::string>> times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  // Reads through logs(), which takes mu_ itself. Locking here as well would deadlock, because
  // std::mutex is not recursive.
  bool heard(const std::string& entry) {
    for (const auto& l : logs()) {
      if (l == entry) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::pair<int32_t, std::string>> times_;
};

// Listener for the room side of the log. It drops the level, so its entries have two parts,
// "module|text", where SdkHost's have three.
class RoomLog : public KIVOLogDelegate {
 public:
  void onLog(const std::string& log, int64_t, const std::string& module) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(module + "|" + log);
  }
  bool heard(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l == entry) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The text goes in as an argument to "%s" rather than as the format, so a percent sign in it would
// be printed and not interpreted. The info level used here is the 2 seen in SdkHost's entries.
void Log(const char* text) { zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s", text); }

TEST(LiveBaseSettings, EnvironmentIdentityAndVersions) {
  EXPECT_EQ(-1, ZVLiveBase::setGlobalEnv(nullptr));
  const auto before = zvmorvik::ZVGlobalEnvConfig::GetCurrentEnv();
  // Three ways to be unusable: an object cut off after its key, an array that is never closed, and
  // plain text that is neither JSON nor a known name. Each must give the same -1 as null.
  for (const char* bad : {"{\"unterminated\": ", "[1, 2", "not a name and not json"}) {
    EXPECT_EQ(-1, ZVLiveBase::setGlobalEnv(bad)) << bad;
  }
  EXPECT_EQ(0, ZVLiveBase::setGlobalEnv("default"));

  ZVLiveBase::setAppID("1400000001");
  ZVLiveBase::setUserId("alice");
  // The static setters are checked through the config centre that other code reads, not through a
  // getter on the same class. Both are process-wide, so the values stay after this test.
  EXPECT_EQ("1400000001", zvmorvik::ZVCConfigCenter::shareInstance()->appID());
  EXPECT_EQ("alice", zvmorvik::ZVCConfigCenter::shareInstance()->userId());
  ZVLiveBase::setAppVersion("3.2.1");
  EXPECT_EQ("3.2.1", zvmorvik::ZVCCommonHelper::getAppVersion());

  EXPECT_EQ("1.6.0", ZVLiveBase::getQuendaSDKVersion());
  EXPECT_EQ(std::string(zvf_get_sdk_version()), ZVLiveBase::getSDKVersionStr());
  EXPECT_EQ(ZVLiveBase::sharedInstance(), ZVLiveBase::sharedInstance());
}

// The listener maps the service's result codes and forwards the message;
// with its delegate gone it does nothing.
// The private certificate authority: taken only from a readable PEM file;
// a refused file leaves the previous setting, an empty path clears it.
TEST(LiveBaseSettings, TrustedCaFileIsTakenOnlyWhenItHoldsACertificate) {
  kivo::test::TempDir dir;
  const std::string pem = dir.file("ca.pem");
  // The body between the markers is only a stub, yet this file is expected to be accepted. The
  // test therefore covers recognising a PEM certificate block, not parsing a real certificate.
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not a certificate\n";
  const std::string empty = dir.file("empty.pem");
  // Creates the file with nothing in it. The braces matter: with parentheses the line would
  // declare a new stream named empty instead of opening the path.
  std::ofstream{empty};
  // The rows depend on their order, since they share one process-wide setting. The first installs
  // ca.pem, the next four are refused and must still show ca.pem, and the last clears it, which
  // also leaves nothing behind for other tests. A path that cannot be read as a file gives -1; a
  // readable file without a certificate gives -2.
  const struct {
    std::string path;
    int32_t result;
    std::string trusted;  // what requests trust afterwards
  } cases[] = {
      {pem, 0, pem},
      {dir.file("missing.pem"), -1, pem},
      {dir.path(), -1, pem},
      {text, -2, pem},
      {empty, -2, pem},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, ZVLiveBase::setTrustedCaFile(c.path));
    EXPECT_EQ(c.trusted, kivo::net::HttpsClient::ExtraCaFile());
  }
}

TEST(LiveBaseNetworkTime, ListenerMapsResults) {
  struct Sink : zvmorvik::ZVCNtpServiceDelegate {
    void onUpdateNetworkTime(int32_t code, const std::string& message) override { got.emplace_back(code, message); }
    std::vector<std::pair<int32_t, std::string>> got;
  };
  auto sink = std::make_shared<Sink>();
  zvmorvik::ZVCNtpServiceCallbackImpl callback(sink);
  // Only 0 and 1 pass through unchanged. Every other input in the table comes out as -1, for
  // example 2 and INT32_MIN.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {-1, -1}, {2, -1}, {-7, -1}, {INT32_MIN, -1}};
  for (const auto& [in, out] : cases) {
    sink->got.clear();
    callback.OnFinish(in, "text " + std::to_string(in));
    ASSERT_EQ(1u, sink->got.size());
    EXPECT_EQ(out, sink->got[0].first) << in;
    EXPECT_EQ("text " + std::to_string(in), sink->got[0].second);
  }
  zvmorvik::ZVCNtpServiceCallbackImpl orphan(std::weak_ptr<zvmorvik::ZVCNtpServiceDelegate>{});
  orphan.OnFinish(0, "NTP sync success");  // no delegate: nothing to call, no crash
}

TEST(LiveBaseNetworkTime, WithoutATimeServiceNothingStarts) {
  auto base = ZVLiveBase::sharedInstance();
  // A null service stands for "no time service". It stays in the shared instance after the test,
  // so a test that needs a service has to install its own first, as the next one does.
  base->setNtpServiceForTesting(nullptr);
  EXPECT_EQ(-1, ZVLiveBase::updateNetworkTime());
  EXPECT_EQ(0, ZVLiveBase::getNetworkTimestamp());
}

// A synchronisation against a local time server 1.5 s ahead: the host gets
// one result, and the timestamp then follows the server's clock.
TEST(LiveBaseNetworkTime, SynchronisesOnceWithTheServer) {
  constexpr int64_t kAheadMs = 1500;
  // Each request gets one reply, built from that request with the server clock set 1500 ms ahead.
  NtpResponder responder([](const zvmorvik::ntp_packet_t& request) {
    return std::vector<NtpResponder::Reply>{{NtpResponder::Bytes(NtpResponder::Answer(request, kAheadMs, 0)), false}};
  });
  auto base = ZVLiveBase::sharedInstance();
  base->setNtpServiceForTesting(std::make_shared<zvmorvik::ZVCNtpService>(test::ExclusiveLoopbackAddress()));
  auto host = std::make_shared<SdkHost>();
  // The host is installed before the synchronisation starts; a result that came in earlier would
  // have no one to go to and the wait below would time out.
  base->setDelegate(host);

  // Until a synchronisation has succeeded the timestamp is 0, not the local time.
  EXPECT_EQ(0, ZVLiveBase::getNetworkTimestamp());
  ASSERT_EQ(0, ZVLiveBase::updateNetworkTime());
  EXPECT_EQ(-1, ZVLiveBase::updateNetworkTime());  // one is running
  // The result arrives asynchronously. The 30 seconds are an upper limit for the wait, not a fixed
  // delay.
  ASSERT_TRUE(WaitUntil([&] { return !host->times().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(1u, host->times().size());  // the refused call started nothing
  // Samples that disagree by 30 ms on a loaded machine end a pass "maybe
  // inaccurate"; a finished synchronisation may be started again.
  for (int attempt = 0; attempt < 4 && host->times().back().first == 1; ++attempt) {
    // The count is taken before the restart so that the wait ends on a new result and not on the
    // one already recorded.
    const size_t n = host->times().size();
    ASSERT_EQ(0, ZVLiveBase::updateNetworkTime());
    ASSERT_TRUE(WaitUntil([&] { return host->times().size() > n; }, std::chrono::seconds(30)));
  }
  EXPECT_EQ(std::make_pair(0, std::string("NTP sync success")), host->times().back());
  // With a wall clock of 10,000 ms the expected time is 11,500 ms, and anything from 11,450 to
  // 11,550 passes. Without the offset applied the value would be 1500 ms off, far outside that
  // range.
  const int64_t serverNow = test::WallMs() + kAheadMs;
  EXPECT_NEAR(static_cast<double>(ZVLiveBase::getNetworkTimestamp()), static_cast<double>(serverNow), 50.0);
  // The shared instance outlives the test, so the host is taken out again before the next test
  // runs.
  base->setDelegate(nullptr);
}

// A host delegate without onUpdateNetworkTime hears nothing; the result
// still ends the synchronisation.
TEST(LiveBaseNetworkTime, ResultNeedsTheMethod) {
  auto base = ZVLiveBase::sharedInstance();
  auto host = std::make_shared<SdkHost>();
  // The bit is cleared before the host is installed, so the test holds whether the set is read at
  // installation or at each call.
  host->methods.reset(static_cast<size_t>(ZVLiveBaseDelegate::Method::kOnUpdateNetworkTime));
  base->setDelegate(host);
  // Feeds the result in directly, as the time service's listener would, so neither a server nor a
  // wait is needed.
  base->onUpdateNetworkTime(0, "NTP sync success");
  EXPECT_TRUE(host->times().empty());
  base->setDelegate(nullptr);
}

TEST(LiveBaseLog, BothDelegatesShareTheHook) {
  auto base = ZVLiveBase::sharedInstance();
  auto sdk = std::make_shared<SdkHost>();
  auto room = std::make_shared<RoomLog>();
  // The level is process-wide, so it is saved here and put back on the last line.
  const int oldLevel = ZVCLog::getLevel();
  ZVCLog::setLevel(kLevelFatal);  // the delegates get lines before the level filter

  base->setDelegate(sdk);
  KIVOCloud::setLogDelegate(room);
  Log("first line");
  // One log call reaches both listeners, each under its own module name.
  EXPECT_TRUE(sdk->heard("ZVMorvikSDK|2|first line"));
  EXPECT_TRUE(room->heard("KIVOCloud|first line"));

  // Taking out one delegate must not remove the hook while the other still depends on it, which is
  // why the room has to hear the second line.
  base->setDelegate(nullptr);
  EXPECT_EQ(nullptr, base->delegate());
  Log("second line");
  EXPECT_FALSE(sdk->heard("ZVMorvikSDK|2|second line"));
  EXPECT_TRUE(room->heard("KIVOCloud|second line"));

  // The other way round: clearing the room's delegate leaves the SDK's.
  base->setDelegate(sdk);
  KIVOCloud::setLogDelegate(nullptr);
  Log("third line");
  EXPECT_TRUE(sdk->heard("ZVMorvikSDK|2|third line"));
  EXPECT_FALSE(room->heard("KIVOCloud|third line"));

  base->setDelegate(nullptr);
  // With both slots empty nobody is left to serve. The sdk object is still alive at this point, so
  // the silence checked below comes from the empty slot and not from a dead listener.
  EXPECT_EQ(nullptr, logDelegateSlot(LogDelegateSlot::kSdk));
  EXPECT_EQ(nullptr, logDelegateSlot(LogDelegateSlot::kCloud));
  Log("fourth line");
  EXPECT_FALSE(sdk->heard("ZVMorvikSDK|2|fourth line"));
  ZVCLog::setLevel(oldLevel);
}

TEST(LiveBaseLog, DelegateWithoutOnLogHearsNothing) {
  auto base = ZVLiveBase::sharedInstance();
  auto sdk = std::make_shared<SdkHost>();
  sdk->methods.reset(static_cast<size_t>(ZVLiveBaseDelegate::Method::kOnLog));
  base->setDelegate(sdk);
  Log("unheard");
  // Looks at the whole record rather than one entry, so a call under any module or level would be
  // noticed.
  EXPECT_TRUE(sdk->logs().empty());
  base->setDelegate(nullptr);
}

// Answers neither operation: being set is what counts here.
class NullDecoderFactory : public ZVMorvikDecoderFactoryInterface {};

TEST(LiveBaseDecoderFactory, SetOnceAndKept) {
  test::TempDir dir;
  // Points the data root at a temporary folder, so that the test does not work on the machine's
  // own one.
  platform::SetDataRoot(dir.path());
  // The setter ignores null, so an earlier factory cannot be removed through it; this reset gives
  // the test its unset starting point.
  ZVLiveBase::resetExternalDecoderFactoryForTesting();
  auto base = ZVLiveBase::sharedInstance();
  EXPECT_EQ(nullptr, base->getExternalHevcDecoderFactory());
  EXPECT_EQ(nullptr, zvmorvik::ZVCRenderAndDec::getCurrentDecoderFactory());

  auto factory = std::make_shared<NullDecoderFactory>();
  ZVLiveBase::setExternalDecoderFactory(factory);
  ZVLiveBase::setExternalDecoderFactory(nullptr);  // ignored
  EXPECT_EQ(factory, base->getExternalHevcDecoderFactory());
  EXPECT_EQ(factory, zvmorvik::ZVCRenderAndDec::getCurrentDecoderFactory());
  // The mask is tested for the single bit of value 8: a mask of 12 gives 8 here and a mask of 4
  // gives 0. The factory being set is enough to turn it on.
  EXPECT_EQ(8u, KIVOEncodeTypeDecision().supportVideoCodecOption() & 8u);

  // A separate decision object with the factory still in place: a reported H.265 decoding failure
  // takes the bit away again even so.
  KIVOEncodeTypeDecision failed;
  failed.setEnableH265EncodeByH265DecodeFail(false);
  EXPECT_EQ(0u, failed.supportVideoCodecOption() & 8u);
  ZVLiveBase::resetExternalDecoderFactoryForTesting();
}

}  // namespace
}  // namespace kivo::api
