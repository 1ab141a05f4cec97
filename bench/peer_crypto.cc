// Datagram protection beside a bare OpenSSL EVP loop, the floor for AES-GCM
// on this machine: one 1,200-byte datagram sealed and opened again per
// iteration (items/s = packets per second on one core). The project's row
// goes through the UDP channel's seal and open with the ciphers it keeps per
// key; the floor reuses one EVP context per direction and only sets the
// nonce, the data and the tag.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "signaling/crypto/aes_crypto.h"
#include "support/peer.h"
#include "transport/packet_info.h"
#include "transport/udp_channel_crypto.h"
#include "support/udt_datagram.h"

namespace {

using namespace zvmorvik;  // NOLINT
using Bytes = std::vector<uint8_t>;

constexpr size_t kDatagram = 1200;
constexpr uint32_t kTag = 16;
const Bytes& kKey = kivo_bench::DatagramKey();

Bytes Datagram() { return kivo_bench::UdtAudioDatagram(kDatagram); }

void Own(benchmark::State& state) {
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
    if (OpenDatagram(packet, in, key, kTag, &open) != DatagramCryptoResult::kOk) {
      return state.SkipWithError("open failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Floor(benchmark::State& state) {
  Bytes data = Datagram(), sealed(kDatagram), opened(kDatagram);
  uint8_t nonce[12] = {0, 0, 0, 30, 8, 1, 18, 26, 8, 1, 2, 3};
  uint8_t tag[kTag];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, kKey.data(), nullptr);
  for (auto _ : state) {
    int n = 0, f = 0;
    ++nonce[11];
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, sealed.data(), &n, data.data(), static_cast<int>(kDatagram));
    EVP_EncryptFinal_ex(enc, sealed.data() + n, &f);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, kTag, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(kDatagram));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, kTag, tag);
    if (EVP_DecryptFinal_ex(dec, opened.data() + n, &f) != 1) return state.SkipWithError("open failed");
  }
  if (opened != data) state.SkipWithError("round trip differs");
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetItemsProcessed(state.iterations());
}

[[maybe_unused]] const bool registered = [] {
  kivo_bench::Row("AES-128-GCM seal + open of a 1200-byte datagram", kivo_bench::kOwn, Own);
  kivo_bench::Row("AES-128-GCM seal + open of a 1200-byte datagram", "openssl evp floor", Floor);
  return true;
}();

}  // namespace
