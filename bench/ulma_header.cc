// Cost of the ULMA header per packet: writing and reading the engine's
// 20 ms Opus packet (header, energy TLV, one 16-bit-prefixed payload).
// "allocs_per_packet" counts operator new calls made inside the timed loop;
// the header codec is expected to make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/format/ulma_format.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// The replacement pairs malloc with free; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zvmorvik;

fmt_enc_info_s OpusInfo() {
  fmt_enc_info_s info;
  memset(&info, 0, sizeof(info));
  info.size = kFmtEncInfoSize;
  info.flags = 0xBF;
  info.duration_code = 1;
  info.channels = 1;
  info.rate_index = 7;
  info.codec = FMT_CODEC_OPUS;
  info.has_energy = 1;
  return info;
}

uint8_t g_payload[160];

int EncodeOne(fmt_enc_info_s* info, uint8_t* buf, uint16_t seq) {
  info->seq = seq;
  info->timestamp = seq * 960u;
  info->energy = seq;
  fmt_enc_s enc;
  fmt_enc_begin_v3(info, buf, 2080, &enc);
  fmt_enc_payload_v3(&enc, g_payload, sizeof g_payload);
  int len = 0;
  fmt_enc_end_v3(&enc, &len);
  return len;
}

void BM_UlmaEncodeOpusPacket(benchmark::State& state) {
  fmt_enc_info_s info = OpusInfo();
  static uint8_t buf[2080];
  uint16_t seq = 0;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeOne(&info, buf, seq++));
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UlmaEncodeOpusPacket);

void BM_UlmaDecodeOpusPacket(benchmark::State& state) {
  fmt_enc_info_s info = OpusInfo();
  static uint8_t buf[2080];
  const int len = EncodeOne(&info, buf, 1234);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    frame_s f;
    int rc = fmt_decode(buf, len, &f);
    const uint8_t* p = nullptr;
    int n = 0;
    rc += fmt_payload(&f, &p, &n);
    rc += fmt_payload(&f, &p, &n);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(f.energy);
  }
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UlmaDecodeOpusPacket);

}  // namespace
