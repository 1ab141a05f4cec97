// The event report's entry points end to end: each call goes through the
// report base and the process-wide channel to the test collector.
#include "telemetry/data_report_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "base/event/zv_report_evt40003.h"
#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "net/json/json.h"
#include "platform/data_root.h"
#include "platform/device_info.h"
#include "platform/user_defaults.h"
#include "support/collectors/report_tcp_collector.h"
#include "support/test_support.h"
#include "telemetry/data_report_base.h"
#include "telemetry/data_report_tcp_channel.h"
#include "telemetry/log_capture.h"

namespace {

using kivo::test::ReportFrame;
using kivo::test::ReportTcpCollector;
using zvmorvik::network::DataReportTCPChannel;
using zvmorvik::network::DataReportTCPChannelImpl;

// Points the process-wide report base and channel at a collector of this test's own. Both
// singletons outlive a single test, so they are reset around each one to keep state from leaking
// into the next.
class ReportApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::platform::SetDataRoot(dir_.path());
    // The address is held by this process alone, so test programs running in parallel can each
    // have a collector on it.
    const std::string a = kivo::test::ExclusiveLoopbackAddress();
    // The same address serves as the domain and as the only access IP, so reports go to the local
    // collector by either route.
    const std::string env = "{\"kibana_env\":{\"domain\":\"http://" + a + "/\",\"access_ip\":[\"" + a + "\"]}}";
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(env.c_str()), 0);
    zvmorvik::CZVDataReportBase::GetInstance()->ResetForTesting();
    DataReportTCPChannelImpl::Options options;
    // The cache file lives in the test's own folder, so a test never starts with reports left by
    // another.
    options.cache_path = dir_.file("datareport.mmap");
    DataReportTCPChannel::GetInstance()->ResetForTesting(options);
    collector_ = std::make_unique<ReportTcpCollector>(a);
    kivo::test::ReportReplyFields reply;
    // The reply asks for a long connection, so later reports in a test can reuse the first one's.
    reply.long_conn = 1;
    collector_->SetReply(reply);
    ASSERT_TRUE(collector_->Start());
  }
  void TearDown() override {
    // The channel is reset first, while the collector and the cache folder still exist.
    DataReportTCPChannel::GetInstance()->ResetForTesting(DataReportTCPChannelImpl::Options());
    collector_.reset();
  }
  // Waits for the first frame and expects it to be the only one so far. It returns a value, so it
  // cannot use ASSERT macros; an empty frame is returned instead of reading past the end of the
  // list.
  ReportFrame Only() {
    EXPECT_TRUE(collector_->WaitForFrames(1));
    auto frames = collector_->Frames();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? ReportFrame() : frames[0];
  }

  // Declared before the collector and so destroyed after it.
  kivo::test::TempDir dir_;
  std::unique_ptr<ReportTcpCollector> collector_;
};

TEST_F(ReportApiTest, DailyUseEventCarriesItsValuesAndEveryCommonValue) {
  zvReportDAU(1007);
  const ReportFrame frame = Only();
  EXPECT_EQ(frame.command(), 49999u);
  EXPECT_EQ(frame.head_numbers.at(7), 1004u);
  EXPECT_EQ(frame.head_numbers.at(2), 1u) << "platform \"1IOS\"";
  EXPECT_EQ(frame.head_texts.at(3), zvf_get_sdk_version());
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(frame.head_texts.at(11).size(), 36u) << "a UUID token";
  EXPECT_EQ(frame.Value("event_id"), "1007");
  EXPECT_EQ(frame.Value("err_code"), "0");
  // The free function leaves the error text out altogether, while `ext` is sent though empty. The
  // next test shows the class method differs on the error text.
  EXPECT_FALSE(frame.Has("err_info"));
  EXPECT_TRUE(frame.Has("ext"));
  EXPECT_EQ(frame.Value("ext"), "");
  EXPECT_EQ(frame.Value("event_comm"), "DAU");
  for (const char* key : {"dev_type", "net_type", "dev_id", "dev_uuid", "app_name", "sys_version", "sdk_id"}) {
    EXPECT_TRUE(frame.Has(key)) << key;
  }
  EXPECT_EQ(frame.Value("dev_id"), frame.Value("dev_uuid"));
  EXPECT_EQ(frame.Value("dev_type"), zvmorvik::ZVDRApi::DeviceModelName());
  const std::string net = frame.Value("net_type");
  EXPECT_TRUE(net == "0" || net == "1") << net;
  // Common values first (ascending), then the event's own.
  std::vector<std::string> keys;
  for (const auto& item : frame.items) keys.push_back(item.first);
  const std::vector<std::string> tail = {"err_code", "event_id", "ext"};
  // Has to stop the test here, because the iterators below step back three places from the end.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()), tail);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end() - 3));
}

// Has and Value are both checked, to tell a field that was sent empty from one that was not sent.
TEST_F(ReportApiTest, ClassMethodSendsAnEmptyErrorText) {
  zvmorvik::ZVDRApi::zvReportDAU(1008);
  const ReportFrame frame = Only();
  EXPECT_TRUE(frame.Has("err_info"));
  EXPECT_EQ(frame.Value("err_info"), "");
  EXPECT_EQ(frame.Value("event_id"), "1008");
}

// Two device ids are set in a row to tell the saved id from the common value: the saved one keeps
// the first, the common value takes the latest. The event must carry the saved one.
TEST_F(ReportApiTest, ErrorEventIsReliableAndCarriesTheIdentity) {
  zvmorvik::ResetSavedDeviceIdForTesting();
  zvSetCommonValue("dev_uuid", "first-device");
  zvSetCommonValue("dev_uuid", "second-device");
  EXPECT_EQ(zvmorvik::SavedDeviceIdForTesting(), "first-device");
  EXPECT_EQ(zvmorvik::CZVDataReportBase::GetInstance()->CommonValuesForTesting()["dev_uuid"], "second-device");

  reportEvt40003("alice", 1400000001, "4321", 3, "boom", "more", 17, 1700000000007ULL);
  const ReportFrame frame = Only();
  EXPECT_EQ(frame.command(), 40003u);
  EXPECT_EQ(frame.head_numbers.at(7), 1004u);
  EXPECT_EQ(frame.head_texts.at(6), "") << "the last path segment of the user id";
  ASSERT_FALSE(frame.items.empty());
  // The user id is also sent as the stream URL, and as the first item. It has no slash, so the
  // head text taken from the last path segment stays empty.
  EXPECT_EQ(frame.items[0], (std::pair<std::string, std::string>{"str_stream_url", "alice"}));
  EXPECT_EQ(frame.Value("str_userid"), "alice");
  EXPECT_EQ(frame.Value("u32_sdkappid"), "1400000001");
  EXPECT_EQ(frame.Value("str_roomid"), "4321");
  EXPECT_EQ(frame.Value("u32_error_code"), "3");
  EXPECT_EQ(frame.Value("u32_subcode"), "17");
  EXPECT_EQ(frame.Value("str_error_msg"), "boom");
  EXPECT_EQ(frame.Value("str_msg_more"), "more");
  EXPECT_EQ(frame.Value("u64_timestamp"), "1700000000007");
  // The timestamp 1700000000007 is 2023-11-14 22:13:20.007 UTC; eight hours on it falls on the
  // next day.
  EXPECT_EQ(frame.Value("datatime"), "2023-11-15T06:13:20.007+0800");
  // The device id saved first, whatever ZVDRSetCommonInfo wrote since.
  EXPECT_EQ(frame.Value("dev_uuid"), "first-device");
  EXPECT_FALSE(frame.Has("dev_type")) << "report_common is off";
}

// Changes the zone of the whole process, so the old value has to be put back at the end.
TEST_F(ReportApiTest, DataTimeIsRenderedInUtcPlusEightWhateverTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved = old ? old : "";
  // One zone at UTC, one behind it and one ahead by a half-hour offset, so any use of local time
  // would show.
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed variable.
    tzset();
    // 2024-03-01 04:00:00.007 UTC
    EXPECT_EQ(zvmorvik::zvReportEvtDataTime(1709265600007ULL), "2024-03-01T12:00:00.007+0800") << zone;
  }
  // Across midnight in UTC+08:00.
  EXPECT_EQ(zvmorvik::zvReportEvtDataTime(1709308799999ULL), "2024-03-01T23:59:59.999+0800");
  // One millisecond after the line above, and 16:00 UTC, so the date changes in UTC+08:00 but not
  // in UTC.
  EXPECT_EQ(zvmorvik::zvReportEvtDataTime(1709308800000ULL), "2024-03-02T00:00:00.000+0800");
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ReportApiTest, StreamErrorEventGoesOutNotReliableThroughTheInstalledSender) {
  zvReportEvt40003("rtmp://h/live/room_1", 5, 6, "bob", "err", "more");
  const ReportFrame frame = Only();
  EXPECT_EQ(frame.command(), 40003u);
  EXPECT_EQ(frame.head_texts.at(6), "room_1");
  EXPECT_EQ(frame.Value("u32_sdkappid"), "0");
  EXPECT_EQ(frame.Value("str_roomid"), "");
  EXPECT_EQ(frame.Value("str_userid"), "bob");
  EXPECT_EQ(frame.Value("u32_error_code"), "5");
  EXPECT_EQ(frame.Value("u32_subcode"), "6");
  // Not reliable: nothing waits in the cache file.
  std::ifstream in(dir_.file("datareport.mmap"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is judged by its contents, as a cache file may have a size and still hold only zero
  // bytes. An absent or empty file passes as well.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; }));
}

// The first call has app id 0 and the second an empty room name. Only the third is complete, and
// its values in the single frame show that the others sent nothing.
TEST_F(ReportApiTest, RoomEventNeedsAppIdAndRoomName) {
  zvmorvik::ZVDRApi::ReportAVRoomEvent40003(0, 77, "room", 1, 2, "e", "m");
  zvmorvik::ZVDRApi::ReportAVRoomEvent40003(5, 77, "", 1, 2, "e", "m");
  zvmorvik::ZVDRApi::ReportAVRoomEvent40003(5, 77, "room", 1, 2, "e", "m");
  const ReportFrame frame = Only();
  // The app id and the user id joined by an underscore.
  EXPECT_EQ(frame.head_texts.at(6), "5_77");
  EXPECT_EQ(frame.Value("str_userid"), "77");
  EXPECT_EQ(frame.Value("u32_sdkappid"), "5");
  EXPECT_EQ(frame.Value("str_roomid"), "room");
  EXPECT_FALSE(frame.Has("dev_uuid"));
}

// The interval starts at 5000 ms, and the reply's 3 seconds must turn up as 3000 ms. The junk text
// set before the reply must not keep it from being read.
TEST_F(ReportApiTest, ReplyIntervalReachesTheStatusReportInterval) {
  kivo::test::ReportReplyFields reply;
  reply.long_conn = 1;
  reply.report_interval_s = 3;
  collector_->SetReply(reply);
  collector_->SetJunkBeforeReply("junk");  // skipped before "("
  EXPECT_EQ(zvGetStatusReportInterval(), 5000u);
  zvReportDAU(1);
  ASSERT_TRUE(collector_->WaitForFrames(1));
  // The reply is read by the next report.
  ASSERT_TRUE(kivo::test::WaitUntil([] {
    // Sends a report on each poll, because waiting alone would never read the reply. The number of
    // frames is therefore not fixed, and this test does not call Only.
    zvReportDAU(2);
    return zvGetStatusReportInterval() == 3000u;
  }));
}

// The log line is what shows that the reply was read and refused; without waiting for it, the
// unchanged interval would prove nothing.
TEST_F(ReportApiTest, OversizedReplyIsRefusedAndChangesNothing) {
  // Created before the first report so that the message cannot be missed.
  kivo::test::LogCapture log;
  collector_->SetOversizedReply(true);
  zvReportDAU(1);
  ASSERT_TRUE(collector_->WaitForFrames(1));
  ASSERT_TRUE(kivo::test::WaitUntil([] {
    zvReportDAU(2);
    return kivo::test::LogCapture::Count("【DR】body len 1025 (max 1kB) Network packet receiving abnormal") >= 1;
  }));
  EXPECT_EQ(zvGetStatusReportInterval(), 5000u);
  // Refusing the reply must not put the channel into its closing state.
  EXPECT_FALSE(DataReportTCPChannel::GetInstance()->ImplForTesting()->SnapshotForTesting().closing);
}

// Covers two ways to build an event by hand: a helper object that holds its own event, and static
// calls that find theirs by token and command id.
TEST_F(ReportApiTest, HelperAndClassFrontFillTheirOwnEvent) {
  stExtInfo info;
  // A plain C struct, so it is zeroed before use to leave no field undefined.
  memset(&info, 0, sizeof(info));
  info.report_common = false;
  strcpy(info.url, "rtmp://h/app/sx");
  const std::string long_token(2000, 'K');
  CZVDataReportHelper helper(long_token.c_str(), 321, 9, info);
  // The 2000-character token is cut to 1023, and the frame below must carry exactly the shortened
  // one.
  EXPECT_EQ(strlen(helper.token()), 1023u);
  helper.SetEventIntValue("n", -42);
  helper.SetEventValue("s", "t");
  helper.ReportEvent();
  const ReportFrame frame = Only();
  EXPECT_EQ(frame.command(), 321u);
  EXPECT_EQ(frame.head_numbers.at(7), 9u);
  EXPECT_EQ(frame.head_texts.at(6), "sx");
  EXPECT_EQ(frame.head_texts.at(11), std::string(1023, 'K'));
  EXPECT_EQ(frame.Value("n"), "-42");

  zvmorvik::ZVExtInfo ext;
  ext.command_id_comm = "CMD";
  // The calls that follow repeat the token "tok-x" and the id 555, which tie them to the event
  // started here.
  zvmorvik::ZVDRApi::InitReportEvent("tok-x", 555, 3, ext);
  zvmorvik::ZVDRApi::SetEventIntValue("tok-x", 555, "v", 8);
  zvmorvik::ZVDRApi::ReportEvent("tok-x", 555);
  // The helper's frame is still in the collector's list, so this event is the second, at index 1.
  ASSERT_TRUE(collector_->WaitForFrames(2));
  const ReportFrame second = collector_->Frames()[1];
  EXPECT_EQ(second.command(), 555u);
  EXPECT_EQ(second.Value("event_comm"), "CMD");
  EXPECT_EQ(second.Value("v"), "8");
}

TEST(ReportTokenTest, CreateTokenCopiesAtMostSizeCharactersWithoutTerminator) {
  char buffer[16];
  // Filling the buffer with 'x' makes a stray write visible: index 10 must still hold 'x' after 10
  // characters are copied, which also shows that no terminator was added.
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(CreateToken(buffer, 10), 10);
  EXPECT_EQ(buffer[10], 'x');
  // The first group of a UUID has 8 characters, so the first hyphen is at index 8.
  EXPECT_EQ(buffer[8], '-');
  // Zeroed beforehand, because strlen needs a terminator that the call does not write.
  char full[64] = {0};
  EXPECT_EQ(zvCreateEventToken(full, sizeof(full)), 36);
  EXPECT_EQ(strlen(full), 36u);
  // A null buffer or a size of zero yields 0 characters.
  EXPECT_EQ(CreateToken(nullptr, 10), 0);
  EXPECT_EQ(CreateToken(full, 0), 0);
}

// Needs only a data root, not the collector, so it does not use the fixture.
TEST(CrashReportTest, WritesTheSdkVersionUnderTheIdentifierKeepingOtherEntries) {
  kivo::test::TempDir dir;
  kivo::platform::SetDataRoot(dir.path());
  auto& defaults = kivo::platform::UserDefaults::Standard();
  // An entry under another identifier is stored first, to show that it survives.
  defaults.SetString(zvmorvik::kCrashReportInfoKey, "{\"other\":\"1.0\"}");
  defaults.SetString(zvmorvik::kCrashReportIdentifierKey, "my-id");
  zvmorvik::ZVDRApi::initCrashReport();
  // The second call runs on the dictionary the first one wrote, and must leave both entries as
  // they were.
  zvmorvik::ZVDRApi::initCrashReport();
  // A missing value becomes an empty string, so the test fails at the comparisons below and not on
  // an empty optional.
  json::Value dict = json::Deserialize(defaults.GetString(zvmorvik::kCrashReportInfoKey).value_or(""));
  EXPECT_EQ(dict["other"].ToString(), "1.0");
  EXPECT_EQ(dict["my-id"].ToString(), zvf_get_sdk_version());
}

}  // namespace
