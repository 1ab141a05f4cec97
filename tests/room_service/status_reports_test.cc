// The service's reading of the 0x2011 status report: hand-written bytes
// from the record tables, the client's own encoding read back, refusals of
// broken nested records, and the bound of the kept reports.
#include "room-service/status_reports.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/event/zvc_event_msg.h"
#include "signaling/records/jq_status_report.h"

namespace testroom {
namespace {

bool Decode(const std::vector<uint8_t>& bytes, StatusReport* out) {
  PbMessage record;
  return PbMessage::Parse(bytes.data(), bytes.size(), &record) && DecodeStatusReport(record, out);
}

TEST(StatusReportsTest, HandWrittenReportGoldenBytes) {
  const std::vector<uint8_t> bytes = {
      0x0A, 0x01, 'v',                     // 1 sdk_version "v"
      0x10, 0xE1, 0x21,                    // 2 room_num 4321
      0x18, 0x05,                          // 3 datetime 5
      0x22, 0x05, 0x0A, 0x01, 'a', 0x10, 0x07,  // 4 user {identifier "a", tinyid 7}
      0x2A, 0x07, 0x08, 0x02, 0x12, 0x01, 'd', 0x50, 0x09,  // 5 device {1: 2, 2: "d", 10: 9}
      0x32, 0x0C,                          // 6 up-stream part
      0x0A, 0x04, 0x20, 0x80, 0xF4, 0x03,  //   1 audio {4: 64000}
      0x1A, 0x02, 0x10, 0x1E,              //   3 network {2: 30}
      0x12, 0x00,                          //   2 video {} (field order is free)
      0x42, 0x0A,                          // 8 event
      0x08, 0xB9, 0x17,                    //   1 event id 3001
      0x10, 0x06,                          //   2 timestamp 6
      0x1A, 0x01, 'a',                     //   3 identifier "a"
      0x28, 0x00,                          //   5 param1 0
      0x5A, 0x04, '4', '3', '2', '1',      // 11 string_room_num
  };
  StatusReport r;
  ASSERT_TRUE(Decode(bytes, &r));
  EXPECT_EQ(r.sdk_version, "v");
  EXPECT_EQ(r.room_num, 4321u);
  EXPECT_EQ(r.datetime, 5u);
  EXPECT_TRUE(r.user.present);
  EXPECT_EQ(r.user.identifier, "a");
  EXPECT_EQ(r.user.tiny_id, 7u);
  EXPECT_EQ(r.device.at(1), 2u);
  EXPECT_EQ(r.device.at(10), 9u);
  EXPECT_EQ(r.device_name, "d");
  ASSERT_TRUE(r.has_up);
  EXPECT_TRUE(r.up.has_audio);
  EXPECT_EQ(r.up.audio.at(4), 64000u);
  EXPECT_TRUE(r.up.has_network);
  EXPECT_EQ(r.up.network.at(2), 30u);
  ASSERT_EQ(r.up.video.size(), 1u);
  EXPECT_TRUE(r.up.video[0].empty());
  EXPECT_TRUE(r.down.empty());
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].event_id, 3001u);
  EXPECT_EQ(r.events[0].timestamp, 6u);
  EXPECT_EQ(r.events[0].identifier, "a");
  EXPECT_EQ(r.events[0].param1, 0u);
  EXPECT_EQ(r.string_room_num, "4321");
}

TEST(StatusReportsTest, TheClientsDownStreamReportReadsBack) {
  zvmorvik::JQ_StatusReport report;
  report.set_sdk_version("8.9");
  report.set_room_num(4321);
  report.set_string_room_num("4321");
  for (uint64_t tiny : {101u, 102u}) {
    zvmorvik::JQ_DownStreamInfo part;
    zvmorvik::JQ_UserInfo user;
    user.set_identifier("user" + std::to_string(tiny));
    user.set_tinyid(tiny);
    part.set_user_info(user);
    zvmorvik::JQ_AudioStatus audio;
    audio.set_audio_total_bitrate(static_cast<uint32_t>(tiny * 1000));
    part.set_audio_stat(audio);
    zvmorvik::JQ_VideoStatus video;
    video.set_video_stream_type(2);
    video.set_video_width(640);
    part.add_video_stat(video);
    part.add_video_stat(video);
    report.add_down_stream_info(part);
  }
  report.set_acc_ip("127.0.0.2:18000");
  std::vector<uint8_t> bytes(2048);
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  ASSERT_TRUE(report.CodeStruct(&buf));
  bytes.resize(buf.position);

  StatusReport r;
  ASSERT_TRUE(Decode(bytes, &r));
  EXPECT_FALSE(r.has_up);
  EXPECT_FALSE(r.user.present);
  ASSERT_EQ(r.down.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const uint64_t tiny = 101 + i;
    EXPECT_EQ(r.down[i].user.identifier, "user" + std::to_string(tiny));
    EXPECT_EQ(r.down[i].user.tiny_id, tiny);
    EXPECT_EQ(r.down[i].audio.at(4), tiny * 1000);
    ASSERT_EQ(r.down[i].video.size(), 2u);
    EXPECT_EQ(r.down[i].video[1].at(5), 640u);
    EXPECT_FALSE(r.down[i].has_network);
  }
  EXPECT_EQ(r.acc_ip, "127.0.0.2:18000");
  EXPECT_TRUE(r.events.empty());
}

TEST(StatusReportsTest, BrokenNestedRecordsAreRefused) {
  const std::vector<std::vector<uint8_t>> cases = {
      {0x22, 0x02, 0x0A, 0x05},              // user: text longer than its record
      {0x2A, 0x01, 0x08},                    // device: varint cut off
      {0x32, 0x03, 0x0A, 0x01, 0x20},        // up-stream audio: a value missing
      {0x3A, 0x02, 0x12, 0x03},              // down-stream audio past its end
      {0x42, 0x02, 0x0B, 0x00},              // event: wire type 3
      {0x32, 0x02, 0x0A, 0x00, 0x22, 0x01},  // a record cut off after a good one
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    StatusReport r;
    EXPECT_FALSE(Decode(cases[i], &r)) << "case " << i;
  }
}

TEST(StatusReportsTest, TheLogKeepsTheLatestReports) {
  StatusReportLog log;
  for (uint64_t i = 0; i < StatusReportLog::kKept + 10; ++i) {
    StatusReport r;
    r.sender = i;
    log.Add(r);
  }
  const auto kept = log.Snapshot();
  ASSERT_EQ(kept.size(), StatusReportLog::kKept);
  EXPECT_EQ(kept.front().sender, 10u);
  EXPECT_EQ(kept.back().sender, StatusReportLog::kKept + 9);
}

}  // namespace
}  // namespace testroom
