// Encoding a heartbeat request (head and body wrapper) and decoding an
// enter-room answer, with the heap allocations made per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_heads.h"

// The replaced global allocator below counts heap allocations; g++ cannot see
// that its new and delete match once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for a zero-byte request, so zero is raised to one and null here always
  // means failure, which operator new must report by throwing.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must end in free because the replaced operator new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zvmorvik;

JQ_GroupVideoBodyReq HeartBeatBody() {
  JQ_GroupVideoBodyReq body;
  body.uint32_sdkappid = 1400000000;
  body.uint32_cmd = 0x2003;
  // A reference, so everything filled in below lands in the body that is returned.
  JQ_HeartBeatReq& hb = body.msg_heart_beat_req;
  for (uint32_t type : {2u, 3u, 7u}) {
    JQ_VideoStatReport v;
    v.uint32_stream_type = type;
    v.msg_video_enc_stat = {1200, 30, 25};
    v.msg_video_send_stat = {1100, 2, 900};
    hb.rpt_video_stat_report.push_back(v);
  }
  hb.msg_audio_stat_report.msg_audio_enc_stat = {48000, 32};
  hb.msg_audio_stat_report.msg_audio_send_stat = {50, 0, 1};
  hb.msg_net_stat_report = {1, 45, 3, 4, 5};
  hb.msg_time_info = {1700000000000ull, 20, 123456789ull};
  hb.msg_system_load.uint32_system_load = 35;
  hb.msg_bandwidth_est.uint32_bandwidth_est = 1500000;
  return body;
}

void BM_EncodeHeartBeatRequest(benchmark::State& state) {
  JQ_GroupVideoHead head;
  head.head_type = 1;
  head.msg_access_head_req.uint32_seq = 77;
  head.msg_access_head_req.uint32_sub_cmd = 0x2003;
  head.msg_access_head_req.uint64_tinyid = 144115188075855872ull;
  head.msg_access_head_req.uint32_groupid = 123456;
  const JQ_GroupVideoBodyReq body = HeartBeatBody();
  uint8_t storage[2048];
  // Read after the head and body are built, so their own allocations stay out of the count.
  const uint64_t before = g_allocations.load();
  uint32_t bytes = 0;
  for (auto _ : state) {
    // A new cursor at position 0 makes each iteration overwrite the same stack storage. Head and
    // body share it, so the body is written right behind the head and the final position is the
    // size of both.
    zv_pb_buffer_t buf{storage, sizeof(storage), 0};
    bool ok = head.CodeStruct(&buf) && body.CodeStruct(&buf);
    benchmark::DoNotOptimize(ok);
    bytes = buf.position;
  }
  state.counters["bytes"] = bytes;
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_EncodeHeartBeatRequest);

// Builds the answer body by hand: fixed leading bytes, one length-prefixed record per member, then
// a fixed tail. With no members it is 8 + 12 = 20 bytes.
std::vector<uint8_t> EnterAnswer(int members) {
  std::vector<uint8_t> out = {0x08, 0x01, 0x10, 0x0B, 0x20, 0x16, 0x32, 0x00};
  for (int i = 0; i < members; ++i) {
    JQ_AccountInfo a;
    a.uint64_tinyid = 144115188075855872ull + static_cast<uint64_t>(i);
    a.str_userid = "user_" + std::to_string(100000 + i);  // longer than the small-string buffer
    // Takes an id such as user_100000 from 11 to 19 characters; libstdc++ keeps up to 15 inline,
    // so without the suffix decoding would not show the string allocations.
    a.str_userid += "_padding";
    a.uint32_stream_bits = 5;
    uint8_t tmp[128];
    zv_pb_buffer_t b{tmp, sizeof(tmp), 0};
    a.CodeStruct(&b);
    out.push_back(0x3A);
    // One byte is enough for the length only while a record stays below 128 bytes, since a longer
    // varint needs a second byte. Keep that in mind when adding fields.
    out.push_back(static_cast<uint8_t>(b.position));
    out.insert(out.end(), tmp, tmp + b.position);
  }
  const uint8_t tail[] = {0x50, 0x01, 0x5A, 0x08, 0x08, 0xE8, 0x07, 0x10, 0x05, 0x18, 0x90, 0x4E};
  out.insert(out.end(), tail, tail + sizeof(tail));
  return out;
}

void BM_DecodeEnterAnswer(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  std::vector<uint8_t> bytes = EnterAnswer(members);
  // head + wrapper as the answer arrives
  std::vector<uint8_t> packet = {0x08, 0x01, 0x12};
  // Ten bytes is the longest a 64-bit varint can get.
  uint8_t len[10];
  const int k = zv_pb_encode_varint_to_buf(len, bytes.size());
  packet.insert(packet.end(), len, len + k);
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // Constructed inside the loop so that each decode starts from empty containers and pays for
    // their growth again; a reused body could keep its capacity and hide allocations.
    JQ_GroupVideoBodyRes body;
    body.uint32_cmd = 0x2002;
    zv_pb_buffer_t buf{packet.data(), static_cast<uint32_t>(packet.size()), 0};
    bool ok = body.DecodeStruct(&buf);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(body.msg_create_room_and_in_res.rpt_account_info.data());
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
}
// The run with 0 members gives the fixed cost, against which 8 and 64 show the cost per account.
BENCHMARK(BM_DecodeEnterAnswer)->Arg(0)->Arg(8)->Arg(64);

}  // namespace
