// The report base: the request frame (checked against a byte fixture and
// read back with the collector's own reader), the special keys, what is
// and is not reported, the body limit, the reply and stream ids.
#include "telemetry/data_report_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "support/collectors/report_tcp_collector.h"
#include "support/test_support.h"
#include "telemetry/data_report_tcp_channel.h"
#include "telemetry/log_capture.h"

namespace {

using kivo::test::ReportFrame;
using zvmorvik::CZVDataReportBase;
using zvmorvik::network::DataReportTCPChannel;
using zvmorvik::network::DataReportTCPChannelImpl;

int LogCount(const std::string& part) { return kivo::test::LogCapture::Count(part); }

// Gives two lowercase digits per byte, high half first, so 0xec becomes "ec". The lowercase
// matters because the fixture strings below are compared as text.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string HexOf(const std::string& text) { return Hex(std::vector<uint8_t>(text.begin(), text.end())); }

bool Decode(const std::vector<uint8_t>& frame, ReportFrame* out) { return kivo::test::DecodeReportFrame(frame, out); }

// Drives the two process-wide singletons, the report base and its TCP channel. Tests set values on
// the base, report them reliably, and read the resulting frame back from the channel's cache file
// rather than from a socket. For replies the direction turns round: bytes are fed into the channel
// and the base parses them.
class ReportBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kivo::test::LogCapture>();
    // The base is a singleton, so common values, event values and intervals from an earlier test
    // would otherwise show up in this one.
    base_->ResetForTesting();
    DataReportTCPChannelImpl::Options options;
    // With no period timer the send task runs only when a test steps it, so a reliable frame stays
    // in the cache file long enough to be read.
    options.period_task = false;
    options.cache_path = dir_.file("datareport.mmap");
    DataReportTCPChannel::GetInstance()->ResetForTesting(options);
    channel_ = DataReportTCPChannel::GetInstance()->ImplForTesting();
    channel_->RunSendTaskForTesting();  // opens the cache file
  }
  void TearDown() override {
    log_.reset();
    base_->ResetForTesting();
  }

  // The frames that reliable reports left in the channel's cache file.
  std::vector<std::vector<uint8_t>> CachedFrames() { return kivo::test::ReadReportCacheFile(dir_.file("datareport.mmap")); }
  // Reports (token, command) reliably and decodes the frame it queued.
  bool ReportAndRead(const char* token, uint32_t command, ReportFrame* out) {
    // The record count before the report is what tells a newly queued frame from older ones.
    // Anything but exactly one new record returns false, so a refused report can't pass by
    // decoding a stale frame.
    const size_t before = CachedFrames().size();
    base_->ReportEvtGenaral(token, command, true);
    auto frames = CachedFrames();
    if (frames.size() != before + 1) return false;
    return Decode(frames.back(), out);
  }
  // Hands bytes to the channel as if a socket had received them. They stay buffered there until
  // RecvResponse reads them.
  void Feed(const std::vector<uint8_t>& bytes) {
    sockaddr_storage from{};
    channel_->OnRecvData(0, const_cast<uint8_t*>(bytes.data()), bytes.size(), from);
  }

  std::unique_ptr<kivo::test::LogCapture> log_;
  CZVDataReportBase* base_ = CZVDataReportBase::GetInstance();
  kivo::test::TempDir dir_;
  // Refers to the implementation made by the last channel reset. A test that resets the channel
  // again must fetch this pointer again, or it would inspect the old one.
  std::shared_ptr<DataReportTCPChannelImpl> channel_;
};

// ---- the request frame ----

TEST_F(ReportBaseTest, FrameMatchesTheByteFixture) {
  zvmorvik::stEvtItem item;
  item.mCommandId = 49999;
  item.mModuleId = 1004;
  item.mToken = "T";
  item.mReportCommon = false;
  // A fixed time keeps the frame the same on every run; left at 0, the head would carry the
  // current second.
  item.mReportDatatime = 1700000000;
  item.mValues["k"] = "v";
  std::vector<uint8_t> frame;
  ASSERT_TRUE(base_->EncodeFrame(item, &frame));
  // Each group is a protobuf tag followed by its value, with the tag being field number * 8 + wire
  // type. For example 38 is field 7 as a varint, and ec07 is 0x6c + 7 * 128 = 1004, the module id.
  // Empty texts (1a00, 3200) and the zero (2000) are written out, not omitted.
  const std::string head =
      "0801" "1001" "1a00" "2000" "2a04" + HexOf("5000") + "3200" "38ec07" "4001" "48cf8603" "5080e2cfaa06" "5a01" +
      HexOf("T");
  // With mReportCommon false the url item leads the body, even though no url was set. Its length
  // 0x12 is 18: 2 + 14 bytes for the key and 2 for the empty value.
  const std::string item1 = "0a12" "0a0e" + HexOf("str_stream_url") + "1200";
  const std::string item2 = "0a06" "0a01" + HexOf("k") + "1201" + HexOf("v");
  const std::string body = item1 + item2;
  char lengths[64];
  // Both lengths are four-byte big-endian byte counts, hence the division of the hex text by two.
  // Here the head is 34 bytes and the body 28, giving 00000022 and 0000001c between the
  // parentheses 28 and 29.
  snprintf(lengths, sizeof(lengths), "%08zx%08zx", head.size() / 2, body.size() / 2);
  EXPECT_EQ(Hex(frame), "28" + std::string(lengths) + head + body + "29");
}

TEST_F(ReportBaseTest, SpecialKeysSetTheItemAndCommonValuesGoFirstInKeyOrder) {
  zvmorvik::FakeClock clock;
  zvmorvik::SetClockSourceForTesting(&clock);
  base_->SetCommonValue("platform", "1IOS");
  base_->SetCommonValue("sdk_version", "9.8.7");
  base_->SetCommonValue("zeta", "z");
  base_->SetCommonValue("alpha", "a");
  // A null key must be dropped without a crash, and no item for it may appear in the expected
  // list.
  base_->SetCommonValue(nullptr, "ignored");
  base_->SetEventValue("tok", 40003, "u32_module_id", "1004");
  base_->SetEventValue("tok", 40003, "str_stream_url", "rtmp://h/live/abc?x=1");
  base_->SetEventValue("tok", 40003, "report_status", "yes");
  // m2 is set before m1 on purpose: the expected items come out in key order, not in the order
  // they were set.
  base_->SetEventValue("tok", 40003, "m2", "2");
  base_->SetEventValue("tok", 40003, "m1", "1");
  // A null value leaves the key out altogether; it does not become an item with empty text.
  base_->SetEventValue("tok", 40003, "m3", nullptr);
  ReportFrame frame;
  ASSERT_TRUE(ReportAndRead("tok", 40003, &frame));
  zvmorvik::SetClockSourceForTesting(nullptr);

  EXPECT_EQ(frame.head_numbers.at(1), 1u);
  EXPECT_EQ(frame.head_numbers.at(2), 1u);
  EXPECT_EQ(frame.head_texts.at(3), "9.8.7");
  EXPECT_EQ(frame.head_numbers.at(4), 0u);
  EXPECT_EQ(frame.head_texts.at(5), "5000");
  // The head carries only the stream id taken from the url, "abc", and the url itself is not among
  // the items while common values are reported.
  EXPECT_EQ(frame.head_texts.at(6), "abc");
  EXPECT_EQ(frame.head_numbers.at(7), 1004u);
  // Field 8 is 2 when common values are included and 1 when report_common is "no", as the next
  // test shows.
  EXPECT_EQ(frame.head_numbers.at(8), 2u);
  EXPECT_EQ(frame.head_numbers.at(9), 40003u);
  // The clock counts milliseconds while field 10 holds whole seconds.
  EXPECT_EQ(frame.head_numbers.at(10), static_cast<uint64_t>(zvmorvik::FakeClock::kStartUtcMs / 1000));
  EXPECT_EQ(frame.head_texts.at(11), "tok");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"alpha", "a"}, {"zeta", "z"}, {"m1", "1"}, {"m2", "2"}};
  EXPECT_EQ(frame.items, expected);
}

// Turning common values off drops "zeta" and puts the full url in the body in its place. The given
// report time, 1234, goes into field 10 unchanged instead of the clock's second.
TEST_F(ReportBaseTest, ReportCommonNoSendsTheUrlInsteadAndReportTimeFillsTheHead) {
  base_->SetCommonValue("zeta", "z");
  base_->SetEventValue("t2", 7, "u32_module_id", "3");
  base_->SetEventValue("t2", 7, "report_common", "no");
  base_->SetEventValue("t2", 7, "report_datatime", "1234");
  base_->SetEventValue("t2", 7, "str_stream_url", "u");
  base_->SetEventValue("t2", 7, "v", "1");
  ReportFrame frame;
  ASSERT_TRUE(ReportAndRead("t2", 7, &frame));
  EXPECT_EQ(frame.head_numbers.at(10), 1234u);
  EXPECT_EQ(frame.head_numbers.at(8), 1u);
  const std::vector<std::pair<std::string, std::string>> expected = {{"str_stream_url", "u"}, {"v", "1"}};
  EXPECT_EQ(frame.items, expected);
}

TEST_F(ReportBaseTest, NothingIsSentWithoutValuesOrModuleAndTheValuesAreConsumed) {
  base_->ReportEvtGenaral("never", 40003, true);
  EXPECT_EQ(LogCount("【DR】 no data to report!"), 1);
  // Special keys only: still no event values.
  base_->SetEventValue("special", 40003, "u32_module_id", "1004");
  base_->SetEventValue("special", 40003, "report_common", "no");
  base_->ReportEvtGenaral("special", 40003, true);
  EXPECT_EQ(LogCount("【DR】 no data to report!"), 2);
  // Values without a module id.
  base_->SetEventValue("nomod", 40003, "x", "1");
  base_->ReportEvtGenaral("nomod", 40003, true);
  EXPECT_EQ(LogCount("【DR】 invalid mModuleId, mModuleId may not be set!"), 1);
  // The refused report above already used up "x", so the same call now fails for want of data, not
  // for want of a module id.
  base_->ReportEvtGenaral("nomod", 40003, true);
  EXPECT_EQ(LogCount("【DR】 no data to report!"), 3) << "the values were consumed";
  // A null token or command 0 does nothing at all.
  base_->ReportEvtGenaral(nullptr, 40003, true);
  base_->ReportEvtGenaral("nomod", 0, true);
  EXPECT_EQ(LogCount("no data to report"), 3);
  EXPECT_TRUE(CachedFrames().empty());
}

// The url item takes 20 bytes and five large items 5 * 2010, so 10070 are used. A sixth would make
// 12080 and is left out, while the last item's 15 bytes still fit. An item that doesn't fit is
// skipped and does not end the body.
TEST_F(ReportBaseTest, BodyOverTheLimitLeavesOutWholeItemsAndStaysWellFormed) {
  base_->SetEventValue("big", 40003, "u32_module_id", "1004");
  base_->SetEventValue("big", 40003, "report_common", "no");
  for (int i = 0; i < 8; ++i) {
    base_->SetEventValue("big", 40003, ("k" + std::to_string(i)).c_str(), std::string(2000, 'a' + i).c_str());
  }
  base_->SetEventValue("big", 40003, "last", "small");
  ReportFrame frame;
  ASSERT_TRUE(ReportAndRead("big", 40003, &frame));
  EXPECT_EQ(LogCount("left out"), 3);
  // Each item takes 2010 bytes: k0..k4 fit (with the url item), k5..k7 do
  // not; the small last one does.
  ASSERT_EQ(frame.items.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(frame.items[1 + i].second, std::string(2000, 'a' + i));
  EXPECT_EQ(frame.items.back(), (std::pair<std::string, std::string>{"last", "small"}));
}

// ---- the reply ----

std::vector<uint8_t> Reply(const kivo::test::ReportReplyFields& fields) { return kivo::test::EncodeReportReply(fields); }

TEST_F(ReportBaseTest, ReplySetsIntervalConnectionAndResends) {
  // One reply and the state expected after it. A null log means no log line is checked; result is
  // what RecvResponse returns, with -1 for no bytes at all and 0 for a frame that was refused.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
    uint32_t interval;
    bool closing;
    int resend;
    int send_interval;
    const char* log;
  };
  kivo::test::ReportReplyFields full;
  full.result = 7;
  full.long_conn = 1;
  full.report_interval_s = 3;
  full.send_interval_ms = 900;
  full.resend_times = 12;
  full.stream_id = "s";
  full.err_info = "e";
  // Copies the full reply and clears one optional field, so each case differs from "full" by that
  // field alone. The parameter is auto because the members may differ in type.
  auto without = [&](auto member) {
    kivo::test::ReportReplyFields f = full;
    (f.*member).reset();
    return Reply(f);
  };
  kivo::test::ReportReplyFields zero = full;
  // An interval of 0 is treated like a missing one: the default of 5000 ms stays.
  zero.report_interval_s = 0;
  std::vector<uint8_t> junk = {'x', 'y', 0};
  const auto full_bytes = Reply(full);
  junk.insert(junk.end(), full_bytes.begin(), full_bytes.end());
  std::vector<uint8_t> len0 = {'(', 0, 0, 0, 0, ')'};
  // The length bytes 0, 0, 4, 1 mean 4 * 256 + 1 = 1025, one over the limit. The body and closing
  // parenthesis are really there, so only the length check can refuse the frame.
  std::vector<uint8_t> len1025 = {'(', 0, 0, 4, 1};
  len1025.resize(len1025.size() + 1025, 0);
  len1025.push_back(')');
  std::vector<uint8_t> no_etx = full_bytes;
  no_etx.back() = 'x';
  // Announces 9 body bytes but supplies 2. The expected log says 0 were read, since a short body
  // is not taken in part.
  std::vector<uint8_t> short_body = {'(', 0, 0, 0, 9, 0x18, 1};
  kivo::test::ReportReplyFields long_text = full;
  // 600 characters keep the body under the 1024-byte limit, so the frame passes the length check
  // and fails in decoding the text itself.
  long_text.stream_id = std::string(600, 's');

  const Case cases[] = {
      {"full", full_bytes, 7, 3000, false, 12, 900, nullptr},
      {"junk before (", junk, 7, 3000, false, 12, 900, nullptr},
      {"no field 6", without(&kivo::test::ReportReplyFields::report_interval_s), 7, 5000, false, 12, 900, nullptr},
      {"field 6 = 0", Reply(zero), 7, 5000, false, 12, 900, nullptr},
      {"no field 5", without(&kivo::test::ReportReplyFields::long_conn), 7, 3000, true, 12, 900, nullptr},
      {"no field 9", without(&kivo::test::ReportReplyFields::resend_times), 7, 3000, false, 30, 900, nullptr},
      {"length 0", len0, 0, 5000, false, 30, 0, "【DR】body len 0 (max 1kB) Network packet receiving abnormal"},
      {"length 1025", len1025, 0, 5000, false, 30, 0, "【DR】body len 1025 (max 1kB)"},
      {"no )", no_etx, 0, 5000, false, 30, 0, "【DR】not ETX_C"},
      {"short body", short_body, 0, 5000, false, 30, 0, "【DR】body len 9 ,but read 0"},
      {"nothing", {}, -1, 5000, false, 30, 0, "【DR】TCP timeout (4s): Proxy Drop Report"},
      {"text too long", Reply(long_text), 0, 5000, false, 30, 0, "【DR】failed decode streamID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply's settings outlive the call, and leftover bytes could be read as the next reply, so
    // both singletons start afresh for each case.
    base_->ResetForTesting();
    DataReportTCPChannelImpl::Options options;
    options.period_task = false;
    options.cache_path = dir_.file("other.mmap");
    DataReportTCPChannel::GetInstance()->ResetForTesting(options);
    channel_ = DataReportTCPChannel::GetInstance()->ImplForTesting();
    if (!c.bytes.empty()) Feed(c.bytes);
    // The log capture spans all the cases, so the check is for one more line than before, not for
    // a total.
    const int before = c.log ? LogCount(c.log) : 0;
    EXPECT_EQ(base_->RecvResponse(), c.result);
    EXPECT_EQ(base_->GetStatusReportInterval(), c.interval);
    const auto snap = channel_->SnapshotForTesting();
    EXPECT_EQ(snap.closing, c.closing);
    EXPECT_EQ(snap.max_resend_times, c.resend);
    EXPECT_EQ(snap.send_interval, c.send_interval);
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1);
    }
  }
}

// Tags can take more than one byte: 0x82 0x01 is 2 + 128 = 130, which is field 16 as text, and its
// two bytes must be skipped to reach field 3.
TEST_F(ReportBaseTest, ReplyDecoderSkipsUnknownFieldsAndRefusesBrokenTags) {
  zvmorvik::DataReportReply reply;
  // Field 15 (varint), field 16 (text), then field 3 = 4.
  const uint8_t ok[] = {0x78, 0x05, 0x82, 0x01, 0x02, 'h', 'i', 0x18, 0x04};
  ASSERT_TRUE(CZVDataReportBase::DecodeReply(ok, sizeof(ok), &reply));
  EXPECT_EQ(reply.result, 4u);
  EXPECT_EQ(reply.resend_times, 30u);
  // The final 0x80 promises another tag byte that never comes. The reply is refused even though
  // field 3 before it was valid.
  const uint8_t broken[] = {0x18, 0x04, 0x80};
  EXPECT_FALSE(CZVDataReportBase::DecodeReply(broken, sizeof(broken), &reply));
  const uint8_t wrong_type[] = {0x1a, 0x01, 0x00};  // field 3 as text
  EXPECT_FALSE(CZVDataReportBase::DecodeReply(wrong_type, sizeof(wrong_type), &reply));
}

// ---- stream ids ----

TEST(StreamIdTest, FromUrl) {
  // The id is the last path segment before the first "?". Only when that segment is empty is
  // streamname looked up in the query, after %26 and %3D are decoded. An empty value is passed
  // over for a later one, and a value with a second "=" gives nothing. A slash that appears only
  // after the "?" doesn't count as a path.
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://host/live/abc?x=1", "abc"},
      {"rtmp://host/live/abc", "abc"},
      {"rtmp://host/live/?streamname=abc", "abc"},
      {"rtmp://host/live/?a=1%26streamname%3Dabc", "abc"},
      {"rtmp://host/live/?a=1&streamname=abc&b=2", "abc"},
      {"rtmp://host/live/?streamname=&streamname=xyz", "xyz"},
      {"rtmp://host/live/?streamname=", ""},
      {"rtmp://host/live/?streamname=a=b", ""},
      {"no-slash-here", ""},
      {"alice", ""},
      {"", ""},
      {"abc?x/y", ""},
      {"/", ""},
      {"a/b?c/d", "b"},
  };
  for (const auto& [url, id] : cases) EXPECT_EQ(CZVDataReportBase::GetStreamIDFromUrl(url), id) << url;
}

TEST(StreamIdTest, TextHelpers) {
  EXPECT_EQ(CZVDataReportBase::ReplaceAllDistinct("a%26b%26", "%26", "&"), "a&b&");
  // Replaced text is not searched again; otherwise "a" to "aa" would never finish.
  EXPECT_EQ(CZVDataReportBase::ReplaceAllDistinct("aaa", "a", "aa"), "aaaaaa");
  std::vector<std::string> parts;
  // An empty part between two separators is kept, but the one after a trailing separator is not.
  CZVDataReportBase::SplitString("a&&b&", parts, "&");
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(CZVDataReportBase::GetStreamIDFromQuery("x=1&streamname=s", "streamname"), "s");
}

}  // namespace
