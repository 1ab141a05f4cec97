// Protection cost of one 1300-byte UDT datagram, sealed and opened again
// through SealDatagram/OpenDatagram: with a cipher object built for each
// call, with the ciphers kept per key (what the channel does), and the
// construction alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "signaling/crypto/aes_crypto.h"
#include "transport/packet_info.h"
#include "transport/udp_channel_crypto.h"
#include "support/udt_datagram.h"

namespace {

using namespace zvmorvik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kDatagram = 1300;
constexpr uint32_t kTag = 16;

const Bytes& kKey = kivo_bench::DatagramKey();

Bytes Datagram() { return kivo_bench::UdtAudioDatagram(kDatagram); }

void BM_SealOpenCipherPerDatagram(benchmark::State& state) {
  const Bytes plain = Datagram();
  const ZVCopyOnWriteBuffer key(kKey.data(), kKey.size());
  ZVCopyOnWriteBuffer packet(plain.data(), plain.size(), plain.size() + 50);
  for (auto _ : state) {
    packet.SetData(plain.data(), plain.size());
    DatagramInfo info;
    SealDatagram(packet, key, kTag, &info);
    DatagramInfo in;
    in.kind = ParsePacketInfo(packet, &in.body_length, &in.body_offset, &in.tinyid, &in.stream_type);
    const DatagramCryptoResult rc = OpenDatagram(packet, in, key, kTag);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealOpenCipherPerDatagram)->Unit(benchmark::kMicrosecond);

// The same calls with the ciphers the channel keeps per key (one for
// sealing, one for opening).
void BM_SealOpenCipherKept(benchmark::State& state) {
  const Bytes plain = Datagram();
  const ZVCopyOnWriteBuffer key(kKey.data(), kKey.size());
  ZVCAes seal(key, kAESModeGCM, kAESKey128, kTag);
  ZVCAes open(key, kAESModeGCM, kAESKey128, kTag);
  ZVCopyOnWriteBuffer packet(plain.data(), plain.size(), plain.size() + 50);
  for (auto _ : state) {
    packet.SetData(plain.data(), plain.size());
    DatagramInfo info;
    SealDatagram(packet, key, kTag, &info, &seal);
    DatagramInfo in;
    in.kind = ParsePacketInfo(packet, &in.body_length, &in.body_offset, &in.tinyid, &in.stream_type);
    const DatagramCryptoResult rc = OpenDatagram(packet, in, key, kTag, &open);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealOpenCipherKept)->Unit(benchmark::kMicrosecond);

// Building and freeing the cipher object, as each seal and each open does.
void BM_CipherConstruction(benchmark::State& state) {
  const ZVCopyOnWriteBuffer key(kKey.data(), kKey.size());
  for (auto _ : state) {
    ZVCAes aes(key, kAESModeGCM, kAESKey128, kTag);
    benchmark::DoNotOptimize(&aes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CipherConstruction)->Unit(benchmark::kMicrosecond);

}  // namespace
