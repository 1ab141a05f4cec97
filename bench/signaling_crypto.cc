// Cost of the signaling's cryptography: sealing and opening one 1,200-byte
// datagram body with AES-128-GCM the way the UDP channel does (a fresh
// cipher object per datagram), and one P-256 key agreement.
#include <cstdint>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "benchmark/benchmark.h"
#include "signaling/crypto/aes_crypto.h"
#include "signaling/crypto/ecdh_key.h"

namespace {

using zvmorvik::ZVCAes;
using zvmorvik::ZVCopyOnWriteBuffer;

void BM_SealOpen(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint32_t tag_len = static_cast<uint32_t>(state.range(1));
  const uint8_t key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ZVCopyOnWriteBuffer key(key_bytes, sizeof(key_bytes));
  std::vector<uint8_t> data(size, 0x5A);
  uint8_t nonce[12] = {0, 0, 0, 30, 8, 1, 18, 26, 8, 1, 2, 3};
  uint8_t tag[16];
  for (auto _ : state) {
    {
      ZVCAes seal(key, zvmorvik::kAESModeGCM, 16, tag_len);
      if (seal.EncryptByAES(data.data(), size, nonce, 12, data.data(), tag) != 0) {
        state.SkipWithError("seal failed");
        break;
      }
    }
    {
      ZVCAes open(key, zvmorvik::kAESModeGCM, 16, tag_len);
      if (open.DecryptByAES(data.data(), size, nonce, 12, tag, tag_len, data.data()) != 0) {
        state.SkipWithError("open failed");
        break;
      }
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.SetLabel("one seal + one open per iteration");
}
BENCHMARK(BM_SealOpen)->Args({1200, 16})->Args({1200, 8})->Unit(benchmark::kMicrosecond);

void BM_ECDHAgreement(benchmark::State& state) {
  for (auto _ : state) {
    ZVCopyOnWriteBuffer share;
    ZVCopyOnWriteBuffer own;
    if (zvmorvik::GetECDHShareKey(share, own) != 0) {
      state.SkipWithError("agreement failed");
      break;
    }
    benchmark::DoNotOptimize(share.cdata());
  }
  state.SetLabel("key pair + agreement + MD5");
}
BENCHMARK(BM_ECDHAgreement)->Unit(benchmark::kMillisecond);

}  // namespace
