// The report records read back by libprotobuf, a decoder independent of the
// project's own, from messages written from the records' field tables
// (tests/telemetry/proto/). For each kind, 1000 seeded random records (edge
// values and absent fields included) must parse to exactly the values the
// setters stored, with no field libprotobuf does not know; the key-point
// records must also come out byte for byte as libprotobuf writes them. The
// project's decoders must accept libprotobuf's encodings.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "key_point.pb.h"
#include "signaling/records/jq_status_report.h"
#include "signaling/records_test_util.h"
#include "status_report.pb.h"
#include "telemetry/key_point_records.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_records_envelope.h"
#include "telemetry/key_point_records_stats.h"
#include "telemetry/ping_report.h"

namespace zvmorvik {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
namespace kp = kivo::testproto::kp;
namespace st = kivo::testproto::st;

// Bounds the loop for each kind in ReadBackByLibprotobuf and also the rounds of the decoder test,
// where one round covers four message types.
constexpr int kRecordsPerKind = 1000;

// Seeded values biased toward the edges of each type.
class Gen {
 public:
  // The values are made with remainders and shifts of mt19937_64, whose sequence the standard
  // fixes. The standard distributions may differ between libraries, so using one here would cost
  // the repeatability of a seed.
  explicit Gen(uint64_t seed) : rng_(seed) {}
  bool Coin() { return rng_() & 1; }
  // Gives 0 to n - 1. The caller must pass a nonzero n, since the remainder by zero is undefined.
  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }
  uint64_t U64() {
    switch (Below(6)) {
      case 0: return 0;
      case 1: return UINT64_MAX;
      // 127 is the largest varint that fits one byte (7F) and 128 the smallest that needs two (80
      // 01), so this case sits on both sides of that step.
      case 2: return 127 + Below(2);
      // The shift of 0 to 63 bits spreads the values over all bit lengths, where plain 64-bit
      // draws would nearly all be ten or nine bytes long as varints. Both operands draw from rng_,
      // and since C++17 the left one of a shift is evaluated first, so the order of draws is
      // fixed.
      case 3: return rng_() >> Below(64);
      default: return rng_();
    }
  }
  uint32_t U32() {
    switch (Below(5)) {
      case 0: return 0;
      case 1: return UINT32_MAX;
      case 2: return static_cast<uint32_t>(127 + Below(2));
      // The cast keeps the low 32 bits of the shifted draw. A shift up to 32 leaves 32 random
      // bits, while a shift of 60 leaves a value below 16.
      default: return static_cast<uint32_t>(rng_() >> Below(64));
    }
  }
  int32_t I32() {
    switch (Below(6)) {
      case 0: return 0;
      // Negative values matter because a protobuf int32 is sign-extended to 64 bits before it is
      // written as a varint, so -1 takes ten bytes and not five.
      case 1: return -1;
      case 2: return INT32_MIN;
      case 3: return INT32_MAX;
      default: return static_cast<int32_t>(static_cast<uint32_t>(rng_()));
    }
  }
  // Empty, short or long enough to widen a nested length.
  std::string Text() {
    // One text in four is empty at once. Of the rest, one in eight has 100 to 399 characters and
    // the others 0 to 19. From 128 bytes on, the length prefix takes two bytes: a length of 200 is
    // written as C8 01.
    const size_t n = Below(4) == 0 ? 0 : (Below(8) == 0 ? 100 + Below(300) : Below(20));
    std::string s(n, 'a');
    // 32 plus 0 to 94 stays within printable ASCII. The text is therefore valid UTF-8, as a
    // protobuf string must be, and can be read in a failure message.
    for (char& c : s) c = static_cast<char>(' ' + Below(95));
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// ---- filling records ----

template <class R>
void Fill(Gen& gen, R& record);
// For these types the plain overloads win over the template on an equal match. A record that needs
// more than its VisitFields gets its own overload here, and usually one of CheckRecord to go with
// it.
void Fill(Gen& gen, PingResult& record);
void Fill(Gen& gen, QualityTestResultReqBody& record);
void Fill(Gen& gen, KeyPointReqBody& record);
void Fill(Gen& gen, JQ_Event_Msg& record);
void Fill(Gen& gen, JQ_StatusReport& record);
void Fill(Gen& gen, KeyPointReportReq& record);

template <class T>
void RandomValue(Gen& gen, T& value) {
  // Picks the generator by the member's exact type. A type not listed falls through to Fill and is
  // treated as a nested record, so a new scalar type, such as bool, would not compile until it has
  // a branch here and in CompareValue.
  if constexpr (std::is_same_v<T, std::string>) {
    value = gen.Text();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    value = gen.I32();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    value = gen.U32();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    value = gen.U64();
  } else {
    Fill(gen, value);
  }
}

// Sets about half the fields and puts 0-3 entries in each list.
struct Filler {
  Gen& gen;
  template <class T>
  void Field(uint32_t, const char*, T& value, bool& has) {
    // On tails both the value and its flag keep what the record was constructed with, which is how
    // absent fields arise.
    if (!gen.Coin()) return;
    RandomValue(gen, value);
    // The flag is set whatever value was drawn, so a field can be present and hold 0 or an empty
    // text. The encoder has to send such a field, because Checker goes by the flag and not by the
    // value.
    has = true;
  }
  template <class T>
  void List(uint32_t, const char*, std::vector<T>& list) {
    for (size_t n = gen.Below(4); n > 0; --n) {
      // A new item for each entry keeps the flags and values of the previous one from leaking in.
      // An entry whose fields all stay unset is still pushed, and Checker::List counts it.
      T item{};
      RandomValue(gen, item);
      list.push_back(item);
    }
  }
};

template <class R>
void Fill(Gen& gen, R& record) {
  Filler filler{gen};
  // VisitFields calls back Field or List for the members, and RandomValue comes back to Fill for a
  // nested record, so one call fills the whole tree.
  record.VisitFields(filler);
}

void Fill(Gen& gen, PingResult& record) {
  if (gen.Coin()) record.set_str_ping_dest(gen.Text());
  if (gen.Coin()) record.set_uint32_rtt(gen.U32());
  // CheckRecord for this type compares only fields 1 to 3, so this value is not compared there.
  // Were it encoded under a number the schema lacks, ExpectNoUnknownFields would fail.
  if (gen.Coin()) record.set_uint32_max_rtt(gen.U32());
  if (gen.Coin()) record.set_uint32_loss(gen.U32());
}

void Fill(Gen& gen, QualityTestResultReqBody& record) {
  if (gen.Coin()) record.set_uint32_sdk_app_id(gen.U32());
  if (gen.Coin()) {
    user_info user;
    Fill(gen, user);
    // The user record may have no field set at all. The setter still counts as presence, so the
    // check follows has_msg_user_info() and not the content.
    record.set_msg_user_info(user);
  }
  if (gen.Coin()) record.set_uint64_timestamp(gen.U64());
  if (gen.Coin()) record.set_uint32_seq(gen.U32());
  for (size_t n = gen.Below(4); n > 0; --n) {
    PingResult ping;
    Fill(gen, ping);
    record.add_ping_result(ping);
  }
  for (size_t n = gen.Below(3); n > 0; --n) {
    TraceRouterResult trace;
    Fill(gen, trace);
    record.add_trace_result(trace);
  }
}

void Fill(Gen& gen, KeyPointReqBody& record) {
  Filler filler{gen};
  record.VisitFields(filler);
  path_publish_cdn cdn;
  Fill(gen, cdn);
  // Both ways of storing the value must encode alike. CheckRecord looks only at whether
  // publish_cdn_info has entries, so a cdn without them is expected to be absent from the message
  // even after the setter ran.
  if (gen.Coin()) {
    record.set_msg_path_publish_cdn(cdn);
  } else {
    record.msg_path_publish_cdn = cdn;  // sent when not empty, flag or not
  }
}

void Fill(Gen& gen, JQ_Event_Msg& record) {
  Filler filler{gen};
  // Filler ignores the number and the name, so only the value and flag arguments have an effect in
  // these calls. The numbers that are checked stand in CheckRecord.
  filler.Field(1, "", record.event_id, record.has_event_id);
  filler.Field(0, "", record.tinyid, record.has_tinyid);
  // The timestamp is filled without a flag, and CheckRecord expects it in the message whether or
  // not this line assigned it.
  if (gen.Coin()) record.timestamp = gen.U64();
  filler.Field(3, "", record.str_identifier, record.has_str_identifier);
  filler.Field(4, "", record.video_stream_type, record.has_video_stream_type);
  filler.Field(5, "", record.uint32_param1, record.has_uint32_param1);
  filler.Field(6, "", record.uint32_param2, record.has_uint32_param2);
  filler.Field(7, "", record.event_json, record.has_event_json);
}

void Fill(Gen& gen, JQ_StatusReport& record) {
  Filler filler{gen};
  record.VisitFields(filler);
  if (gen.Coin()) record.set_sdk_version(gen.Text());
}

void Fill(Gen& gen, KeyPointReportReq& record) {
  // No coin is tossed for this record: CheckRecord requires all of its fields, and those of the
  // nested content, to be present.
  record.uint32_sdk_app_id = gen.U32();
  record.uint64_tinyid = gen.U64();
  // Drawing 64 bits and keeping the low 32 still reaches the edges: UINT64_MAX becomes UINT32_MAX,
  // and 0, 127 and 128 pass unchanged.
  record.uint32_timestamp = static_cast<uint32_t>(gen.U64());
  record.uint32_seq = gen.U32();
  record.msg_report_content.uint32_content_type = gen.U32();
  const std::string bytes = gen.Text();
  record.msg_report_content.bytes_content.SetData(bytes.data(), bytes.size());
}

// ---- checking what libprotobuf read ----

template <class R>
void CheckRecord(const Message& m, const R& record);
// These declarations must come before CompareValue. Argument-dependent lookup searches the
// namespaces of Message and of the record type, not this unnamed one, so an overload declared
// later would be passed over for the template.
void CheckRecord(const Message& m, const PingResult& record);
void CheckRecord(const Message& m, const QualityTestResultReqBody& record);
void CheckRecord(const Message& m, const KeyPointReqBody& record);
void CheckRecord(const Message& m, const JQ_Event_Msg& record);
void CheckRecord(const Message& m, const JQ_StatusReport& record);
void CheckRecord(const Message& m, const KeyPointReportReq& record);

const FieldDescriptor* FieldOf(const Message& m, uint32_t number) {
  // Returns null when the schema has no field of this number, so callers assert on the result
  // before they use it.
  return m.GetDescriptor()->FindFieldByNumber(static_cast<int>(number));
}

// `index` < 0: a single field; else the entry of a repeated one.
template <class T>
void CompareValue(const Message& m, const FieldDescriptor* fd, int index, const T& value) {
  const Reflection* r = m.GetReflection();
  const bool one = index < 0;
  // Each branch asserts the schema's type before it reads, because a reflection getter called on a
  // field of another type ends the process instead of failing the test. The conditional matters
  // for the same reason: the single getters must not run on a repeated field, nor the repeated
  // ones on a single field.
  if constexpr (std::is_same_v<T, std::string>) {
    ASSERT_EQ(fd->cpp_type(), FieldDescriptor::CPPTYPE_STRING) << fd->full_name();
    EXPECT_EQ(one ? r->GetString(m, fd) : r->GetRepeatedString(m, fd, index), value) << fd->full_name();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    ASSERT_EQ(fd->cpp_type(), FieldDescriptor::CPPTYPE_INT32) << fd->full_name();
    EXPECT_EQ(one ? r->GetInt32(m, fd) : r->GetRepeatedInt32(m, fd, index), value) << fd->full_name();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    ASSERT_EQ(fd->cpp_type(), FieldDescriptor::CPPTYPE_UINT32) << fd->full_name();
    EXPECT_EQ(one ? r->GetUInt32(m, fd) : r->GetRepeatedUInt32(m, fd, index), value) << fd->full_name();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    ASSERT_EQ(fd->cpp_type(), FieldDescriptor::CPPTYPE_UINT64) << fd->full_name();
    EXPECT_EQ(one ? r->GetUInt64(m, fd) : r->GetRepeatedUInt64(m, fd, index), value) << fd->full_name();
  } else {
    ASSERT_EQ(fd->cpp_type(), FieldDescriptor::CPPTYPE_MESSAGE) << fd->full_name();
    // Nested messages go back to CheckRecord, which picks the overload for the member's type. The
    // second ping of a quality test thus arrives as GetRepeatedMessage(m, fd, 1) with a
    // PingResult.
    CheckRecord(one ? r->GetMessage(m, fd) : r->GetRepeatedMessage(m, fd, index), value);
  }
}

// The message's field of each number must carry the record member's name,
// its presence and its value.
struct Checker {
  const Message& m;
  template <class T>
  void Field(uint32_t number, const char* name, const T& value, bool has) {
    const FieldDescriptor* fd = FieldOf(m, number);
    ASSERT_NE(fd, nullptr) << m.GetTypeName() << " has no field " << number;
    // Comparing names catches two fields of one type whose numbers were swapped, even when their
    // random values happen to be equal.
    EXPECT_EQ(fd->name(), name);
    EXPECT_EQ(m.GetReflection()->HasField(m, fd), has) << fd->full_name();
    // An absent field has no value to compare. If the record has the field and the message does
    // not, the line above has already failed, and the getter here just returns the default.
    if (has) CompareValue(m, fd, -1, value);
  }
  template <class T>
  void List(uint32_t number, const char* name, const std::vector<T>& list) {
    const FieldDescriptor* fd = FieldOf(m, number);
    ASSERT_NE(fd, nullptr) << m.GetTypeName() << " has no field " << number;
    EXPECT_EQ(fd->name(), name);
    // FieldSize may be called only on a repeated field, and the size must match before the loop,
    // as an index past the message's entries would be invalid. Hence both are ASSERTs, which leave
    // this function at once.
    ASSERT_TRUE(fd->is_repeated()) << fd->full_name();
    ASSERT_EQ(m.GetReflection()->FieldSize(m, fd), static_cast<int>(list.size())) << fd->full_name();
    for (size_t i = 0; i < list.size(); ++i) CompareValue(m, fd, static_cast<int>(i), list[i]);
  }
};

void ExpectNoUnknownFields(const Message& m) {
  // A field with an unexpected number does not make parsing fail; libprotobuf keeps it aside as
  // unknown. Each message has its own set of these, so CheckRecord makes this check at every level
  // of nesting.
  EXPECT_TRUE(m.GetReflection()->GetUnknownFields(m).empty()) << m.GetTypeName() << " got fields it does not know";
}

template <class R>
void CheckRecord(const Message& m, const R& record) {
  ExpectNoUnknownFields(m);
  Checker checker{m};
  // The same VisitFields drives Filler and Checker, so what it lets Filler store is also what gets
  // compared. Members it does not visit need lines of their own in both overloads.
  record.VisitFields(checker);
}

void CheckRecord(const Message& m, const PingResult& record) {
  ExpectNoUnknownFields(m);
  Checker checker{m};
  checker.Field(1, "str_ping_dest", record.str_ping_dest(), record.has_str_ping_dest());
  checker.Field(2, "uint32_rtt", record.uint32_rtt(), record.has_uint32_rtt());
  checker.Field(3, "uint32_loss", record.uint32_loss(), record.has_uint32_loss());
}

void CheckRecord(const Message& m, const QualityTestResultReqBody& record) {
  ExpectNoUnknownFields(m);
  Checker checker{m};
  checker.Field(1, "uint32_sdk_app_id", record.uint32_sdk_app_id(), record.has_uint32_sdk_app_id());
  checker.Field(2, "msg_user_info", record.msg_user_info(), record.has_msg_user_info());
  checker.Field(3, "uint64_timestamp", record.uint64_timestamp(), record.has_uint64_timestamp());
  checker.Field(4, "uint32_seq", record.uint32_seq(), record.has_uint32_seq());
  checker.List(5, "ping_result", record.ping_result());
  checker.List(6, "trace_result", record.trace_result());
}

void CheckRecord(const Message& m, const KeyPointReqBody& record) {
  // The explicit template argument selects the generic version. A plain call would choose this
  // overload again and recurse without end.
  CheckRecord<KeyPointReqBody>(m, record);
  // Presence follows the entries and not a flag: with an empty publish_cdn_info, field 14 must be
  // absent.
  const bool sent = !record.msg_path_publish_cdn.publish_cdn_info.empty();
  Checker{m}.Field(14, "msg_path_publish_cdn", record.msg_path_publish_cdn, sent);
}

void CheckRecord(const Message& m, const JQ_Event_Msg& record) {
  ExpectNoUnknownFields(m);
  Checker checker{m};
  checker.Field(1, "event_id", record.event_id, record.has_event_id);
  // Expected to be present in each message, even when the value is 0.
  checker.Field(2, "timestamp", record.timestamp, true);
  checker.Field(3, "str_identifier", record.str_identifier, record.has_str_identifier);
  checker.Field(4, "video_stream_type", record.video_stream_type, record.has_video_stream_type);
  checker.Field(5, "uint32_param1", record.uint32_param1, record.has_uint32_param1);
  checker.Field(6, "uint32_param2", record.uint32_param2, record.has_uint32_param2);
  checker.Field(7, "event_json", record.event_json, record.has_event_json);
}

void CheckRecord(const Message& m, const JQ_StatusReport& record) {
  CheckRecord<JQ_StatusReport>(m, record);
  // The version is expected even if Fill never called the setter, in which case it must arrive
  // with the record's initial value.
  Checker{m}.Field(1, "sdk_version", record.sdk_version, true);
}

void CheckRecord(const Message& m, const KeyPointReportReq& record) {
  ExpectNoUnknownFields(m);
  // The cast is unchecked, so m must really be a kp::KeyPointReportReq, as the message type paired
  // with this record in the envelope test is.
  const auto& req = static_cast<const kp::KeyPointReportReq&>(m);
  EXPECT_TRUE(req.has_uint32_sdk_app_id() && req.has_uint64_tinyid() && req.has_uint32_timestamp() &&
              req.has_uint32_seq() && req.has_msg_report_content());
  EXPECT_EQ(req.uint32_sdk_app_id(), record.uint32_sdk_app_id);
  EXPECT_EQ(req.uint64_tinyid(), record.uint64_tinyid);
  EXPECT_EQ(req.uint32_timestamp(), record.uint32_timestamp);
  EXPECT_EQ(req.uint32_seq(), record.uint32_seq);
  const ReportContent& content = record.msg_report_content;
  EXPECT_TRUE(req.msg_report_content().has_uint32_content_type() && req.msg_report_content().has_bytes_content());
  EXPECT_EQ(req.msg_report_content().uint32_content_type(), content.uint32_content_type);
  // The string is built from pointer and size, so the bytes need no terminating zero and zeros
  // inside them would count.
  EXPECT_EQ(req.msg_report_content().bytes_content(),
            std::string(reinterpret_cast<const char*>(content.bytes_content.cdata()), content.bytes_content.size()));
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Failures the running test has collected so far.
int FailedParts() {
  // current_test_info() is null outside a running test, so this may be called only from within
  // one.
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  // The parts may include successes and skips, so each is asked whether it failed. A count lets a
  // caller tell new failures from earlier ones, which HasFailure() cannot do once it has turned
  // true.
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

// Encodes kRecordsPerKind random records of one kind and reads each back;
// stops at the first record of the kind that fails.
template <class R, class P>
void ReadBackByLibprotobuf(uint64_t seed, bool same_bytes) {
  // Each call has its own generator, so the records of one kind do not depend on which kinds ran
  // before it or on where they stopped.
  Gen gen(seed);
  const int failed_before = FailedParts();
  for (int i = 0; i < kRecordsPerKind; ++i) {
    R record{};
    Fill(gen, record);
    const auto bytes = kivo::test::Encode(record, 1u << 20);
    // An ASSERT here leaves only this function. The calling test goes on with its next kind.
    ASSERT_TRUE(bytes.has_value()) << "record " << i;
    P message;
    ASSERT_TRUE(message.ParseFromString(Text(*bytes))) << P::descriptor()->name() << " record " << i;
    CheckRecord(message, record);
    if (same_bytes) {
      // Finds what a comparison of values cannot: a scalar field written twice, for example,
      // parses to its last value and looks right, but libprotobuf writes it back once and the
      // bytes differ.
      EXPECT_EQ(message.SerializeAsString(), Text(*bytes)) << P::descriptor()->name();
    }
    // An ASSERT inside CheckRecord or Checker returns only from that function, so failures are
    // noticed here by their count. Comparing with failed_before keeps a failure of an earlier kind
    // from ending this one at its first record.
    if (FailedParts() > failed_before) {
      std::string text;
      // Record types without toString() still compile and are reported with an empty text; the
      // seed and record number are enough to generate them again.
      if constexpr (requires { record.toString(); }) text = record.toString();
      ADD_FAILURE() << P::descriptor()->name() << ": seed " << seed << ", record " << i << ": " << text;
      return;
    }
  }
}

TEST(ReportRecordsAgainstLibprotobuf, KeyPointRecords) {
  // libprotobuf writes fields in ascending order with minimal lengths, as
  // these records do: their bytes must match exactly.
  ReadBackByLibprotobuf<user_info, kp::user_info>(1, true);
  ReadBackByLibprotobuf<basic_info, kp::basic_info>(2, true);
  ReadBackByLibprotobuf<path_enter_room, kp::path_enter_room>(3, true);
  ReadBackByLibprotobuf<path_exit_room, kp::path_exit_room>(4, true);
  ReadBackByLibprotobuf<path_recv_video, kp::path_recv_video>(5, true);
  ReadBackByLibprotobuf<path_recv_audio, kp::path_recv_audio>(6, true);
  ReadBackByLibprotobuf<publish_cdn_info, kp::publish_cdn_info>(7, true);
  ReadBackByLibprotobuf<path_publish_cdn, kp::path_publish_cdn>(8, true);
  ReadBackByLibprotobuf<quality_statistics, kp::quality_statistics>(9, true);
  ReadBackByLibprotobuf<local_statistics, kp::local_statistics>(10, true);
  ReadBackByLibprotobuf<KeyPointReqBody, kp::KeyPointReqBody>(11, true);
}

TEST(ReportRecordsAgainstLibprotobuf, ReenterQualityTestAndEnvelopeRecords) {
  ReadBackByLibprotobuf<PathReenterRoom, kp::PathReenterRoom>(21, true);
  ReadBackByLibprotobuf<ReenterRoomKeyPointReqBody, kp::ReenterRoomKeyPointReqBody>(22, true);
  ReadBackByLibprotobuf<PingResult, kp::PingResult>(23, true);
  ReadBackByLibprotobuf<TraceRouterResult, kp::TraceRouterResult>(24, true);
  ReadBackByLibprotobuf<QualityTestResultReqBody, kp::QualityTestResultReqBody>(25, true);
  ReadBackByLibprotobuf<KeyPointReportReq, kp::KeyPointReportReq>(26, true);
}

TEST(ReportRecordsAgainstLibprotobuf, StatusRecords) {
  ReadBackByLibprotobuf<JQ_UserInfo, st::JQ_UserInfo>(31, true);
  ReadBackByLibprotobuf<JQ_DeviceInfo, st::JQ_DeviceInfo>(32, true);
  ReadBackByLibprotobuf<JQ_AudioStatus, st::JQ_AudioStatus>(33, true);
  ReadBackByLibprotobuf<JQ_VideoStatus, st::JQ_VideoStatus>(34, true);
  ReadBackByLibprotobuf<JQ_QOS, st::JQ_QOS>(35, true);
  ReadBackByLibprotobuf<JQ_Event_Msg, st::JQ_Event_Msg>(36, true);
  // The network record writes its jitter (6) before the gateway round trip
  // (5), which libprotobuf would not: compare values only from here up.
  ReadBackByLibprotobuf<JQ_NetworkStat, st::JQ_NetworkStat>(37, false);
  ReadBackByLibprotobuf<JQ_UpStreamInfo, st::JQ_UpStreamInfo>(38, false);
  ReadBackByLibprotobuf<JQ_DownStreamInfo, st::JQ_DownStreamInfo>(39, false);
  ReadBackByLibprotobuf<JQ_StatusReport, st::JQ_StatusReport>(40, false);
}

// ---- the project's decoders on libprotobuf's encodings ----

// Decodes `bytes` with the project's decoder into a fresh record.
template <class R>
R DecodeOurs(const std::string& bytes, bool* ok) {
  // The buffer points into this copy, so the copy has to live until DecodeStruct returns. For a
  // message with no field set the size is 0 and data() may be null, and the tests still expect the
  // decoder to succeed.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  R record{};
  *ok = record.DecodeStruct(&buf);
  return record;
}

// A text field as the project's decoders leave it: an empty one stays unset.
void ExpectText(bool has, const std::string& value, bool sent, const std::string& sent_value, const char* what) {
  // A text sent as "" must come back with its flag off: sent is true, but sent_value is empty, so
  // the expected flag is false. The value is compared only when the flag is on.
  EXPECT_EQ(has, sent && !sent_value.empty()) << what;
  if (has) {
    EXPECT_EQ(value, sent_value) << what;
  }
}

TEST(ReportRecordsAgainstLibprotobuf, DecodersReadLibprotobufEncodings) {
  Gen gen(51);
  // HasFailure() covers the whole test, so the loop ends after the first round in which an EXPECT
  // failed. A failed ASSERT leaves the test at once.
  for (int i = 0; i < kRecordsPerKind && !::testing::Test::HasFailure(); ++i) {
    user_info user;
    Fill(gen, user);
    kp::user_info pb_user;
    // The record goes through libprotobuf first, so that the bytes given to DecodeOurs below come
    // from SerializeAsString and not from the project's encoder.
    ASSERT_TRUE(pb_user.ParseFromString(Text(*kivo::test::Encode(user))));
    bool ok = false;
    const user_info back = DecodeOurs<user_info>(pb_user.SerializeAsString(), &ok);
    ASSERT_TRUE(ok) << user.toString();
    ExpectText(back.has_identifier, back.identifier, user.has_identifier, user.identifier, "identifier");
    EXPECT_EQ(back.has_tinyid, user.has_tinyid);
    // Compared even when the field is absent: Fill leaves an unset member alone, so both records
    // should then hold the same initial value.
    EXPECT_EQ(back.tinyid, user.tinyid);
    EXPECT_EQ(back.has_role, user.has_role);
    EXPECT_EQ(back.role, user.role);

    basic_info info;
    Fill(gen, info);
    kp::basic_info pb_info;
    ASSERT_TRUE(pb_info.ParseFromString(Text(*kivo::test::Encode(info))));
    const basic_info info_back = DecodeOurs<basic_info>(pb_info.SerializeAsString(), &ok);
    ASSERT_TRUE(ok) << info.toString();
    ExpectText(info_back.has_sdk_version, info_back.sdk_version, info.has_sdk_version, info.sdk_version, "sdk");
    EXPECT_EQ(info_back.has_os_type, info.has_os_type);
    EXPECT_EQ(info_back.os_type, info.os_type);
    ExpectText(info_back.has_device_name, info_back.device_name, info.has_device_name, info.device_name, "device");
    ExpectText(info_back.has_os_version, info_back.os_version, info.has_os_version, info.os_version, "os");
    ExpectText(info_back.has_package_name, info_back.package_name, info.has_package_name, info.package_name,
               "package");
    // Built from info_back and not from info, so the comparison of texts below tests one thing:
    // whether the decoder changed any further member that toString() shows. The five fields
    // themselves are compared with info above.
    basic_info first_five;  // fields 6-24 are skipped
    first_five.sdk_version = info_back.sdk_version;
    first_five.has_sdk_version = info_back.has_sdk_version;
    first_five.os_type = info_back.os_type;
    first_five.has_os_type = info_back.has_os_type;
    first_five.device_name = info_back.device_name;
    first_five.has_device_name = info_back.has_device_name;
    first_five.os_version = info_back.os_version;
    first_five.has_os_version = info_back.has_os_version;
    first_five.package_name = info_back.package_name;
    first_five.has_package_name = info_back.has_package_name;
    EXPECT_EQ(info_back.toString(), first_five.toString());

    kp::KeyPointReportRsp pb_rsp;
    if (gen.Coin()) pb_rsp.set_result(gen.U32());
    // About one in eight of these messages is 1024 characters long, well beyond the 399 that
    // Text() can give; its length prefix is 80 08.
    if (gen.Coin()) pb_rsp.set_err_msg(gen.Below(8) == 0 ? std::string(1024, 'e') : gen.Text());
    const KeyPointReportRsp rsp = DecodeOurs<KeyPointReportRsp>(pb_rsp.SerializeAsString(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(rsp.has_result, pb_rsp.has_result());
    // With the field absent, libprotobuf returns its default, and the decoded record must hold the
    // same value.
    EXPECT_EQ(rsp.result, pb_rsp.result());
    ExpectText(rsp.has_err_msg, rsp.err_msg, pb_rsp.has_err_msg(), pb_rsp.err_msg(), "err_msg");

    st::JQ_StatusReportRes pb_res;
    if (gen.Coin()) pb_res.set_timestamp(gen.U32());
    if (gen.Coin()) pb_res.set_report_interval(gen.U32());
    if (gen.Coin()) pb_res.set_video_block_interval(gen.U32());
    const JQ_StatusReportRes res = DecodeOurs<JQ_StatusReportRes>(pb_res.SerializeAsString(), &ok);
    ASSERT_TRUE(ok);
    // The getter returns presence and hands the value out through v. Starting from 0 makes the
    // comparison hold for an absent field whether or not the getter writes to v.
    uint32_t v = 0;
    EXPECT_EQ(res.get_timestamp(v), pb_res.has_timestamp());
    EXPECT_EQ(v, pb_res.timestamp());
    // Without the reset, a timestamp of 5 would still be in v when the report interval is absent
    // and would be compared with libprotobuf's default.
    v = 0;
    EXPECT_EQ(res.get_report_interval(v), pb_res.has_report_interval());
    EXPECT_EQ(v, pb_res.report_interval());
    v = 0;
    EXPECT_EQ(res.get_video_block_interval(v), pb_res.has_video_block_interval());
    EXPECT_EQ(v, pb_res.video_block_interval());
  }
}

}  // namespace
}  // namespace zvmorvik
