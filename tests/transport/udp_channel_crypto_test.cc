// Byte layout of sealed datagrams, written from the framing: the expected
// cipher text and tag come from OpenSSL directly, not from the channel's
// own cipher class. A UDT packet's tag also covers its clear head (bytes 3
// to the body) as additional data; a signaling packet's covers its body only.
#include "transport/udp_channel_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/packet_info.h"

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Sixteen bytes, the key size of AES-128. ReferenceSeal and most calls under test share it, so a
// byte difference points to the framing, nonce or tag rather than to the key.
const Bytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// AES-128-GCM of `plain` under kKey with additional data `aad`: cipher
// text followed by `tag_len` tag bytes.
Bytes ReferenceSeal(const Bytes& plain, const Bytes& nonce, int tag_len, const Bytes& aad = {}) {
  // The order of the OpenSSL calls matters: cipher, IV length, key and IV, additional data, plain
  // text, final, tag. The length has to be set before the IV is given, because the second init
  // reads that many bytes from the nonce.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), nonce.data());
  // GCM cipher text is as long as its plain text, so a 7-byte body with a 16-byte tag needs 23
  // bytes: cipher text at 0 to 6, tag at 7 to 22.
  Bytes out(plain.size() + tag_len);
  int n = 0;
  // A null output pointer marks the input as additional data, which is authenticated but not
  // encrypted and adds nothing to out. The n set here is overwritten by the next update, so the
  // offset used for the final call counts cipher text only.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  int f = 0;
  // Adds no cipher text in GCM mode, but it completes the tag, which cannot be fetched before this
  // call.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tag_len, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Joins the parts in list order, so an expected datagram can be spelled out field by field. An
// empty part adds nothing.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Most significant byte first, whatever the byte order of the host: 10 becomes 00 00 00 0A. The
// length fields need this form, and so does the head length at the start of a signaling nonce.
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The frame is 0x7B, head length H, body length B, head, body, 0x7D, so it takes H + B + 10 bytes
// and the body starts at 9 + H. With kHead and kBody that is 27 bytes with the body at 19; an
// 8-byte tag makes it 35 and raises B from 7 to 15.
Bytes Signaling(const Bytes& head, const Bytes& body) {
  return Concat({{0x7B}, U32(static_cast<uint32_t>(head.size())), U32(static_cast<uint32_t>(body.size())),
                 head, body, {0x7D}});
}

// A UDT v3 packet with one clock TLV (L = 6), stream type `stream` and `body`.
Bytes UdtV3(const Bytes& body, uint8_t stream = 1) {
  // The size field counts the whole packet: 37 fixed bytes ahead of the body, 6 TLV bytes, the
  // body and the closing 0x08. A 20-byte body gives 64 and starts at offset 43, the offset the UDT
  // tests below rely on.
  const uint16_t size = static_cast<uint16_t>(38 + 6 + body.size());
  Bytes p = {0x07, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
             0x00, 0x00, 0x01, 0x02,                          // sender sequence
             0x03, 0xF1,                                      // type 1009
             0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE2, 0x40,  // tiny id 123456
             0x00, 0x00, 0x00, 0x09,                          // room number
             0x00, 0x00, 0x00, 0x01,                          // location
             0x00, 0x00, 0x00, 0x2A,                          // packet sequence
             0x00, 0x06,                                      // L
             0x27, 0x13, 0x00, 0x02, 0xAB, 0xCD,              // TLV 10003
             0x00, 0x00, 0x03, 0xE8, stream, 0x01};           // control head
  p.insert(p.end(), body.begin(), body.end());
  p.push_back(0x08);
  return p;
}

ZVCopyOnWriteBuffer Buf(const Bytes& b) { return ZVCopyOnWriteBuffer(b.data(), b.size()); }
Bytes Vec(const ZVCopyOnWriteBuffer& b) { return Bytes(b.cdata(), b.cdata() + b.size()); }

// Ten bytes, two more than the nonce takes from a head, so a nonce built from the entire head
// would not match the reference.
const Bytes kHead = {0x08, 0x01, 0x12, 0x06, 0x08, 0x96, 0x01, 0x10, 0x81, 0x40};
const Bytes kBody = {0x08, 0x01, 0x12, 0x03, 0x61, 0x62, 0x63};

TEST(UdpChannelCryptoTest, SealedSignalingPacketKeepsHeadAndGrowsBodyLengthByTheTag) {
  for (int tag : {8, 16}) {
    ZVCopyOnWriteBuffer packet = Buf(Signaling(kHead, kBody));
    DatagramInfo info;
    ASSERT_EQ(SealDatagram(packet, Buf(kKey), tag, &info), DatagramCryptoResult::kOk);
    EXPECT_EQ(info.kind, 1);
    // The reported length is that of the body before sealing, 7, although the length field inside
    // the packet now reads 7 plus the tag.
    EXPECT_EQ(info.body_length, kBody.size());
    EXPECT_EQ(info.body_offset, 9 + kHead.size());
    // Nonce: the head-length field, then the first 8 head bytes.
    const Bytes nonce = Concat({U32(10), Bytes(kHead.begin(), kHead.begin() + 8)});
    const Bytes want = Concat({{0x7B}, U32(10), U32(static_cast<uint32_t>(kBody.size() + tag)), kHead,
                               ReferenceSeal(kBody, nonce, tag), {0x7D}});
    EXPECT_EQ(Vec(packet), want) << "tag " << tag;
  }
}

TEST(UdpChannelCryptoTest, AShortHeadIsZeroFilledInTheNonce) {
  const Bytes head = {0x08, 0x03, 0x22};
  ZVCopyOnWriteBuffer packet = Buf(Signaling(head, kBody));
  ASSERT_EQ(SealDatagram(packet, Buf(kKey), 16, nullptr), DatagramCryptoResult::kOk);
  // Four length bytes, three head bytes and five zeros make up the 12-byte nonce. The head itself
  // is not padded: its length field stays 3 in the sealed packet.
  const Bytes nonce = Concat({U32(3), head, Bytes(5, 0)});
  EXPECT_EQ(Vec(packet), Concat({{0x7B}, U32(3), U32(static_cast<uint32_t>(kBody.size() + 16)), head,
                                 ReferenceSeal(kBody, nonce, 16), {0x7D}}));
}

TEST(UdpChannelCryptoTest, SealedUdtV3GrowsByTheTagWithItsSizeRewritten) {
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const Bytes plain = UdtV3(body);
  // 64 here, so the sealed packet must be 80 bytes long and its big-endian size field must read 80
  // as well.
  const size_t n = plain.size();
  ZVCopyOnWriteBuffer packet = Buf(plain);
  DatagramInfo info;
  ASSERT_EQ(SealDatagram(packet, Buf(kKey), 16, &info), DatagramCryptoResult::kOk);
  EXPECT_EQ(info.kind, 3);
  EXPECT_EQ(info.tinyid, 123456u);
  EXPECT_EQ(info.stream_type, KivoStreamTypeAudio);
  const Bytes got = Vec(packet);
  ASSERT_EQ(got.size(), n + 16);
  EXPECT_EQ((got[1] << 8) | got[2], static_cast<int>(n + 16));
  // Everything before the body but the size field is unchanged, as is the end.
  EXPECT_TRUE(std::equal(plain.begin() + 3, plain.begin() + 43, got.begin() + 3));
  EXPECT_EQ(got.back(), 0x08);
  // The nonce is the 12 bytes after the size field: sender sequence, packet type and the upper six
  // bytes of the tiny id. The size field stays out of both nonce and additional data, so rewriting
  // it does not disturb the tag.
  const Bytes nonce(plain.begin() + 3, plain.begin() + 15);
  const Bytes head(plain.begin() + 3, plain.begin() + 43);
  const Bytes sealed = ReferenceSeal(body, nonce, 16, head);
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), got.begin() + 43));
  // The same body without the head as additional data has another tag.
  EXPECT_NE(ReferenceSeal(body, nonce, 16), sealed);
}

// Every clear field of a sealed media datagram is bound to its tag: a
// captured datagram relabelled (another stream type, member, room, number)
// no longer opens, whatever the tag length.
TEST(UdpChannelCryptoTest, AChangedMediaHeadDoesNotOpen) {
  // Offsets count from the start of the packet. Those up to 14 fall inside the nonce as well as
  // the additional data; those from 16 on are covered by the additional data alone, so these cases
  // fail to catch a change only if the head is no longer authenticated.
  const struct {
    const char* field;
    size_t at;
    uint8_t value;  // xor
  } cases[] = {
      {"sender sequence", 6, 0x01},   {"packet type", 8, 0x02},       {"tiny id, high", 9, 0x01},
      {"tiny id, low", 16, 0x01},     {"room number", 20, 0x01},      {"location", 24, 0x01},
      {"packet sequence", 28, 0x01},  {"extension item", 35, 0x01},   {"timestamp", 40, 0x01},
      {"stream type (audio to big video)", 41, 0x03},                 {"frame type", 42, 0x01},
  };
  for (uint32_t tag : {8u, 16u}) {
    ZVCopyOnWriteBuffer sealed = Buf(UdtV3({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(SealDatagram(sealed, Buf(kKey), tag, nullptr), DatagramCryptoResult::kOk);
    const Bytes good = Vec(sealed);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.field) + ", tag " + std::to_string(tag));
      Bytes bad = good;
      // XOR with a nonzero value changes the byte whatever it held: stream type 1 ^ 3 gives 2.
      bad[c.at] ^= c.value;
      ZVCopyOnWriteBuffer packet = Buf(bad);
      DatagramInfo info;
      // OpenDatagram takes the body position from info, so parsing comes first. Requiring kind 3
      // shows that the altered packet is still well framed and that its rejection comes from the
      // cipher.
      info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
      ASSERT_EQ(info.kind, 3);
      EXPECT_EQ(OpenDatagram(packet, info, Buf(kKey), tag), DatagramCryptoResult::kCipherFailed);
    }
    // The control case: the untouched packet opens, so the failures above come from the changed
    // bytes and not from the setup.
    ZVCopyOnWriteBuffer packet = Buf(good);
    DatagramInfo info;
    info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
    EXPECT_EQ(OpenDatagram(packet, info, Buf(kKey), tag), DatagramCryptoResult::kOk);
  }
}

TEST(UdpChannelCryptoTest, OpeningRestoresTheDatagramBytes) {
  for (const Bytes& plain : {Signaling(kHead, kBody), UdtV3({9, 8, 7}), Signaling({1}, {2})}) {
    ZVCopyOnWriteBuffer packet = Buf(plain);
    ASSERT_EQ(SealDatagram(packet, Buf(kKey), 8, nullptr), DatagramCryptoResult::kOk);
    DatagramInfo info;
    // Parsed from the sealed packet, so body_length includes the tag: 15 for kBody. Opening has to
    // drop the 8 tag bytes and also set the length or size field back, or the comparison with
    // plain fails.
    info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
    ASSERT_NE(info.kind, 0);
    ASSERT_EQ(OpenDatagram(packet, info, Buf(kKey), 8), DatagramCryptoResult::kOk);
    EXPECT_EQ(Vec(packet), plain);
  }
}

TEST(UdpChannelCryptoTest, TamperedOrShortBodiesDoNotOpen) {
  ZVCopyOnWriteBuffer sealed = Buf(Signaling(kHead, kBody));
  ASSERT_EQ(SealDatagram(sealed, Buf(kKey), 8, nullptr), DatagramCryptoResult::kOk);
  const Bytes good = Vec(sealed);
  // In the 35-byte sealed packet this is 19, the first cipher text byte. The other two offsets
  // below are 33, the last tag byte, and 10, the second head byte.
  const size_t body_at = 9 + kHead.size();
  // Cipher text, tag, head (part of the nonce) and another key.
  for (size_t at : {body_at, good.size() - 2, size_t{10}}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    ZVCopyOnWriteBuffer packet = Buf(bad);
    DatagramInfo info;
    info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
    EXPECT_EQ(OpenDatagram(packet, info, Buf(kKey), 8), DatagramCryptoResult::kCipherFailed) << at;
  }
  {
    Bytes other = kKey;
    other[0] = 0xFF;
    ZVCopyOnWriteBuffer packet = Buf(good);
    DatagramInfo info;
    info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
    EXPECT_EQ(OpenDatagram(packet, info, Buf(other), 8), DatagramCryptoResult::kCipherFailed);
    // Another tag length splits the body elsewhere and fails too.
    ZVCopyOnWriteBuffer again = Buf(good);
    EXPECT_EQ(OpenDatagram(again, info, Buf(kKey), 4), DatagramCryptoResult::kCipherFailed);
  }
  // A body no longer than the tag cannot hold anything sealed.
  for (size_t body_len : {size_t{1}, size_t{8}}) {
    // Length 8 is the boundary: it equals the tag length and would leave no cipher text, so it is
    // refused just like length 1.
    ZVCopyOnWriteBuffer packet = Buf(Signaling(kHead, Bytes(body_len, 0x55)));
    DatagramInfo info;
    info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
    EXPECT_EQ(OpenDatagram(packet, info, Buf(kKey), 8), DatagramCryptoResult::kBodyTooShort);
  }
  // A body of length zero has its own result, distinct from kBodyTooShort, so a caller can tell an
  // unsealed empty packet from a truncated one.
  ZVCopyOnWriteBuffer empty = Buf(Signaling(kHead, {}));
  DatagramInfo info;
  info.kind = ParsePacketInfo(empty, &info.body_length, &info.body_offset);
  EXPECT_EQ(OpenDatagram(empty, info, Buf(kKey), 8), DatagramCryptoResult::kUnsealedEmpty);
}

TEST(UdpChannelCryptoTest, OnlyFramedDatagramsWithABodyAndAUsableKeyAreSealed) {
  struct Case {
    const char* name;
    Bytes packet;
    Bytes key;
    uint32_t tag;
    DatagramCryptoResult want;
  };
  Bytes mismatch = Signaling(kHead, kBody);
  // Byte 8 is the low byte of the body length. Raising it from 7 to 8 makes the frame claim 28
  // bytes while the packet has 27.
  mismatch[8] += 1;  // body length no longer fits the size
  // 44 bytes with L = 6, so nothing is left for a body. This yields kUnknownKind, whereas an empty
  // signaling body is recognised and yields kEmptyBody.
  Bytes udt_empty = UdtV3({});
  const Case cases[] = {
      {"4 bytes", {0x7B, 0, 0, 0x7D}, kKey, 8, DatagramCryptoResult::kUnknownKind},
      {"size != H + B + 10", mismatch, kKey, 8, DatagramCryptoResult::kUnknownKind},
      {"UDT v3 of exactly L + 38", udt_empty, kKey, 8, DatagramCryptoResult::kUnknownKind},
      {"empty signaling body", Signaling(kHead, {}), kKey, 8, DatagramCryptoResult::kEmptyBody},
      {"key shorter than 16", Signaling(kHead, kBody), Bytes(kKey.begin(), kKey.begin() + 15), 8,
       DatagramCryptoResult::kCipherFailed},
      {"tag longer than 16", Signaling(kHead, kBody), kKey, 17, DatagramCryptoResult::kCipherFailed},
      // A tag of a few bytes would be found by trying: 8 is the floor.
      {"tag of 4", Signaling(kHead, kBody), kKey, 4, DatagramCryptoResult::kCipherFailed},
      {"tag of 7", Signaling(kHead, kBody), kKey, 7, DatagramCryptoResult::kCipherFailed},
  };
  for (const auto& c : cases) {
    ZVCopyOnWriteBuffer packet = Buf(c.packet);
    EXPECT_EQ(SealDatagram(packet, Buf(c.key), c.tag, nullptr), c.want) << c.name;
  }
  // A longer key seals with its first 16 bytes.
  Bytes long_key = kKey;
  // Twenty bytes in all. The nonce comes from the packet and nothing random goes in, so sealing
  // the same packet twice under the same effective key must give identical bytes.
  long_key.insert(long_key.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  ZVCopyOnWriteBuffer a = Buf(Signaling(kHead, kBody));
  ZVCopyOnWriteBuffer b = Buf(Signaling(kHead, kBody));
  ASSERT_EQ(SealDatagram(a, Buf(long_key), 8, nullptr), DatagramCryptoResult::kOk);
  ASSERT_EQ(SealDatagram(b, Buf(kKey), 8, nullptr), DatagramCryptoResult::kOk);
  EXPECT_EQ(Vec(a), Vec(b));
}

TEST(UdpChannelCryptoTest, OnlyErrorAnswersMayArriveUnsealedWithAnEmptyBody) {
  struct Case {
    const char* name;
    Bytes head;
    bool accepted;
  };
  const Case cases[] = {
      {"access answer, error -3000",
       {0x08, 0x02, 0x1A, 0x0B, 0x08, 0x07, 0x10, 0x82, 0x40, 0x20, 0xC8, 0xE8, 0xFF, 0xFF, 0x0F}, true},
      {"access answer, no error", {0x08, 0x02, 0x1A, 0x07, 0x08, 0x07, 0x10, 0x82, 0x40, 0x20, 0x00}, false},
      {"user-list push", {0x08, 0x03, 0x22, 0x05, 0x08, 0x07, 0x10, 0x82, 0x42}, false},
      {"access query answer, error -3000",
       {0x08, 0x05, 0x10, 0x82, 0x60, 0x28, 0xC8, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       true},
      {"access query answer, no error", {0x08, 0x05, 0x10, 0x82, 0x60}, false},
      {"access query request with an error field",
       {0x08, 0x05, 0x10, 0x81, 0x60, 0x28, 0x01}, false},
      {"garbage", {0xFF, 0xFF, 0xFF}, false},
  };
  for (const auto& c : cases) {
    // With the body empty in each case, only the head can decide. The garbage head still frames as
    // kind 1, so IsUnsealedErrorAnswer has to cope with arbitrary head bytes and answer false.
    ZVCopyOnWriteBuffer packet = Buf(Signaling(c.head, {}));
    DatagramInfo info;
    info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
    ASSERT_EQ(info.kind, 1) << c.name;
    EXPECT_EQ(IsUnsealedErrorAnswer(packet, info), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace zvmorvik

namespace zvmorvik {
namespace {

TEST(UdpChannelCryptoTest, ADatagramSealedWithAShortTagIsNotOpened) {
  // The datagram is built with ReferenceSeal because SealDatagram refuses tags under 8 bytes. The
  // nonce and layout are the valid ones, so the rejection below shows that opening enforces the
  // minimum itself.
  const Bytes nonce = Concat({U32(10), Bytes(kHead.begin(), kHead.begin() + 8)});
  for (uint32_t tag : {4u, 7u}) {
    // Correctly sealed, but with a tag a forger could find by trying.
    ZVCopyOnWriteBuffer packet = Buf(Concat({{0x7B}, U32(10), U32(static_cast<uint32_t>(kBody.size() + tag)),
                                             kHead, ReferenceSeal(kBody, nonce, static_cast<int>(tag)), {0x7D}}));
    DatagramInfo info;
    info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset);
    EXPECT_EQ(OpenDatagram(packet, info, Buf(kKey), tag), DatagramCryptoResult::kCipherFailed) << tag;
  }
}

}  // namespace
}  // namespace zvmorvik
