// Encoding the two large report records into a caller's buffer:
//  - a key-point report body with 16 remote-stream quality records (every
//    field set), encoded under the key-point module's mutex at the end of a
//    stay;
//  - a status report with 8 remote users (three videos each) and every field
//    set, encoded on the room session's work loop every 2 s. Its size is
//    printed beside the 2048-byte body limit of one signaling datagram.
// Each prints encode time, encoded bytes and heap allocations per encode;
// with the telemetry tests built, libprotobuf's encode of the same values
// (messages written from the same field tables) runs beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "signaling/records/jq_status_report.h"
#include "support/alloc_counter.h"
#include "telemetry/key_point_records_body.h"

#ifdef KIVO_BENCH_WITH_PROTOBUF
#include "key_point.pb.h"
#include "status_report.pb.h"
#endif

namespace {

using namespace zvmorvik;

constexpr uint32_t kSignalingBodyLimit = 2048;

// Sets every field of a record (and of its nested records) to a typical
// value: three-byte varints for counters and rates, a 9-byte tiny id, short
// texts; each list gets `entries` items.
struct SetAll {
  size_t entries = 1;
  template <class T>
  void Field(uint32_t, const char*, T& value, bool& has) {
    Value(value);
    has = true;
  }
  template <class T>
  void List(uint32_t, const char*, std::vector<T>& list) {
    list.assign(entries, T{});
    for (T& item : list) Value(item);
  }
  template <class T>
  void Value(T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      value = "user-0123456789";
    } else if constexpr (std::is_same_v<T, int32_t>) {
      value = -1103;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      value = 144115188075855872ull;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      value = 100000;
    } else {
      SetAll inner{entries};
      value.VisitFields(inner);
    }
  }
};

KeyPointReqBody FullKeyPointBody() {
  KeyPointReqBody body;
  SetAll all{1};
  body.VisitFields(all);
  body.quality_statistics.clear();
  for (int i = 0; i < 16; ++i) {
    quality_statistics q;
    all.Value(q);
    body.add_quality_statistics(q);
  }
  path_publish_cdn cdn;
  all.Value(cdn);
  body.set_msg_path_publish_cdn(cdn);
  return body;
}

JQ_StatusReport FullStatusReport(int users) {
  SetAll all{3};  // three local and remote videos: big, small, sub
  JQ_StatusReport report;
  report.set_sdk_version("1.0.0.1234");
  report.set_room_num(1234567);
  report.set_datetime(1700000000000ull);
  JQ_UserInfo me;
  all.Value(me);
  report.set_user_info(me);
  JQ_DeviceInfo device;
  all.Value(device);
  device.set_device_name("x86_64");
  device.set_os_version("6.1.0-18-amd64");
  report.set_device_info(device);
  JQ_UpStreamInfo up;
  all.Value(up);
  report.set_up_stream_info(up);
  for (int i = 0; i < users; ++i) {
    JQ_DownStreamInfo down;
    all.Value(down);
    report.add_down_stream_info(down);
  }
  for (int i = 0; i < 4; ++i) {
    JQ_Event_Msg event;
    event.has_event_id = event.has_str_identifier = event.has_video_stream_type = true;
    event.has_uint32_param1 = event.has_uint32_param2 = event.has_event_json = true;
    event.event_id = 4006;
    event.timestamp = 1700000000000ull;
    event.str_identifier = "18446744073709551615";
    event.video_stream_type = 2;
    event.uint32_param1 = 1;
    event.uint32_param2 = 0;
    event.event_json = "{\"state\":1,\"reason\":0}";
    report.add_event_msg(event);
  }
  report.set_acc_ip("192.168.100.200");
  report.set_client_ip("10.20.30.40");
  report.set_string_room_num("1234567");
  return report;
}

template <class R>
void EncodeOurs(benchmark::State& state, const R& record) {
  std::vector<uint8_t> storage(1 << 16);
  uint32_t size = 0;
  const int64_t allocs_before = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    zv_pb_buffer_t buf{storage.data(), static_cast<uint32_t>(storage.size()), 0};
    if (!record.CodeStruct(&buf)) state.SkipWithError("encode failed");
    size = buf.position;
    benchmark::DoNotOptimize(storage.data());
  }
  const int64_t allocs = kivo_bench::g_allocations.load() - allocs_before;
  state.counters["bytes"] = size;
  state.counters["allocs/encode"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_KeyPointBody16Streams(benchmark::State& state) { EncodeOurs(state, FullKeyPointBody()); }
BENCHMARK(BM_KeyPointBody16Streams);

// The argument is the number of remote users (8 at most per report); the
// smaller counts show where a report outgrows one datagram.
void BM_StatusReport(benchmark::State& state) {
  EncodeOurs(state, FullStatusReport(static_cast<int>(state.range(0))));
  state.counters["body_limit"] = kSignalingBodyLimit;
  state.counters["fits_one_datagram"] = state.counters["bytes"] <= kSignalingBodyLimit ? 1 : 0;
}
BENCHMARK(BM_StatusReport)->ArgName("users")->Arg(8)->Arg(4)->Arg(3)->Arg(2)->Arg(1);

#ifdef KIVO_BENCH_WITH_PROTOBUF
// libprotobuf writes the same values: the message is read once from our
// bytes, then sized and serialised into a caller's buffer in the loop.
template <class P, class R>
void EncodeLibprotobuf(benchmark::State& state, const R& record) {
  std::vector<uint8_t> ours(1 << 16);
  zv_pb_buffer_t buf{ours.data(), static_cast<uint32_t>(ours.size()), 0};
  if (!record.CodeStruct(&buf)) {
    state.SkipWithError("encode failed");
    return;
  }
  P message;
  if (!message.ParseFromArray(ours.data(), static_cast<int>(buf.position))) {
    state.SkipWithError("libprotobuf cannot read the record");
    return;
  }
  std::vector<uint8_t> storage(1 << 16);
  size_t size = 0;
  const int64_t allocs_before = kivo_bench::g_allocations.load();
  for (auto _ : state) {
    // One sizing pass, then the write with the sizes it cached (as our
    // encoder, which sizes nothing beforehand, writes once): SerializeToArray
    // would size the whole message a second time.
    size = message.ByteSizeLong();
    if (size > storage.size()) {
      state.SkipWithError("the record outgrows the buffer");
      break;
    }
    message.SerializeWithCachedSizesToArray(storage.data());
    benchmark::DoNotOptimize(storage.data());
  }
  const int64_t allocs = kivo_bench::g_allocations.load() - allocs_before;
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["allocs/encode"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_KeyPointBody16Streams_Libprotobuf(benchmark::State& state) {
  EncodeLibprotobuf<kivo::testproto::kp::KeyPointReqBody>(state, FullKeyPointBody());
}
BENCHMARK(BM_KeyPointBody16Streams_Libprotobuf);

void BM_StatusReport_Libprotobuf(benchmark::State& state) {
  EncodeLibprotobuf<kivo::testproto::st::JQ_StatusReport>(state, FullStatusReport(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_StatusReport_Libprotobuf)->ArgName("users")->Arg(8);
#endif

}  // namespace
