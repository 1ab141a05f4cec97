// Known-answer tests of the room service's cryptography.
#include "room-service/room_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace testroom {
namespace {

// A bad literal is reported with its text, but EXPECT does not stop the test, so the caller still
// gets whatever was decoded.
Bytes Hex(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(HexDecode(text, &out)) << text;
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// AES-GCM test case 3 of the published GCM test vectors (AES-128, 96-bit IV, no
// additional data).
const char kGcmKey[] = "feffe9928665731c6d6a8f9467308308";
const char kGcmIv[] = "cafebabefacedbaddecaf888";
// 64 bytes, four whole AES blocks. GCM adds no padding, so the cipher text has the same length and
// the sealed form is 64 bytes plus the tag.
const char kGcmPlain[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char kGcmCipher[] =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
const char kGcmTag[] = "4d5c2af327cd64a62cf35abd2ba6fab4";

TEST(RoomCryptoTest, GcmSealMatchesKnownAnswerWithFullAndShortTag) {
  const Bytes key = Hex(kGcmKey);
  const Bytes iv = Hex(kGcmIv);
  const Bytes plain = Hex(kGcmPlain);
  for (size_t tag : {16u, 8u}) {
    Bytes sealed;
    ASSERT_TRUE(AesGcmSeal(key.data(), iv.data(), plain.data(), plain.size(), tag, &sealed));
    // A short tag is the front part of the full one. Two hex digits make a byte, so for tag 8 the
    // first 16 digits are expected, 4d5c2af327cd64a6, and the sealed form is 72 bytes.
    EXPECT_EQ(HexEncode(sealed), std::string(kGcmCipher) + std::string(kGcmTag, 2 * tag));
    Bytes opened;
    ASSERT_TRUE(AesGcmOpen(key.data(), iv.data(), sealed.data(), sealed.size(), tag, &opened));
    EXPECT_EQ(opened, plain);
  }
}

TEST(RoomCryptoTest, GcmOpenRefusesTamperingWrongTagLengthAndShortInput) {
  const Bytes key = Hex(kGcmKey);
  const Bytes iv = Hex(kGcmIv);
  Bytes sealed = Hex(std::string(kGcmCipher) + kGcmTag);
  Bytes plain;
  // The sealed input is 80 bytes, so this flips one bit in byte 0 and then in byte 79.
  for (size_t at : {size_t{0}, sealed.size() - 1}) {  // cipher text, then tag
    Bytes bad = sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(AesGcmOpen(key.data(), iv.data(), bad.data(), bad.size(), 16, &plain));
  }
  // With a tag length of 8 the last 8 bytes are read as the tag and the 72 before them as cipher
  // text, so authentication fails on otherwise intact data.
  EXPECT_FALSE(AesGcmOpen(key.data(), iv.data(), sealed.data(), sealed.size(), 8, &plain));
  // Sixteen bytes leave room for a tag and no cipher text, and these are the first cipher text
  // bytes, not a valid tag.
  EXPECT_FALSE(AesGcmOpen(key.data(), iv.data(), sealed.data(), 16, 16, &plain));
  // A GCM tag is at most 16 bytes, so sealing with 20 must fail.
  EXPECT_FALSE(AesGcmSeal(key.data(), iv.data(), sealed.data(), 4, 20, &plain));
}

// Each thread keeps its contexts keyed with the last key it used: datagrams
// under alternating keys, on two threads at once, still seal to the known
// answer and open only under their own key.
TEST(RoomCryptoTest, GcmAlternatingKeysOnSeveralThreadsKeepTheirAnswers) {
  const Bytes key = Hex(kGcmKey);
  // Any second 16-byte key would do, as long as it differs from the first.
  const Bytes other = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes iv = Hex(kGcmIv);
  const Bytes plain = Hex(kGcmPlain);
  // The result is sticky: once a step fails, *ok stays false and && skips the remaining calls.
  // Each round switches from one key to the other and back, so a context still keyed for the
  // previous call would give a wrong answer.
  auto run = [&](bool* ok) {
    for (int round = 0; round < 50; ++round) {
      Bytes sealed;
      Bytes opened;
      *ok = *ok && AesGcmSeal(key.data(), iv.data(), plain.data(), plain.size(), 16, &sealed) &&
            HexEncode(sealed) == std::string(kGcmCipher) + kGcmTag;
      Bytes sealed_other;
      *ok = *ok && AesGcmSeal(other.data(), iv.data(), plain.data(), plain.size(), 16, &sealed_other) &&
            sealed_other != sealed;
      *ok = *ok && !AesGcmOpen(key.data(), iv.data(), sealed_other.data(), sealed_other.size(), 16, &opened);
      *ok = *ok && AesGcmOpen(other.data(), iv.data(), sealed_other.data(), sealed_other.size(), 16, &opened) &&
            opened == plain;
      *ok = *ok && AesGcmOpen(key.data(), iv.data(), sealed.data(), sealed.size(), 16, &opened) &&
            opened == plain;
    }
  };
  // Each thread writes its own flag, so no lock is needed.
  bool first = true;
  bool second = true;
  std::thread worker(run, &second);
  // The second run takes place on the test's own thread, alongside the worker.
  run(&first);
  // The join must come before second is read, and before the keys and buffers that run captured by
  // reference go out of scope.
  worker.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

TEST(RoomCryptoTest, DigestsMatchKnownAnswers) {
  const Bytes abc = Text("abc");
  EXPECT_EQ(HexEncode(Md5(abc.data(), abc.size())), "900150983cd24fb0d6963f7d28e17f72");
  // HMAC-SHA256 test case 2 of RFC 4231.
  const Bytes data = Text("what do ya want for nothing?");
  // The key is only 4 bytes, so this also covers a key shorter than the 64-byte block of SHA-256,
  // which HMAC pads with zeros.
  EXPECT_EQ(HexEncode(HmacSha256(Text("Jefe"), data.data(), data.size())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Two P-256 keys and their shared x coordinate, computed with the openssl
// command-line tool (pkey -conv_form compressed, pkeyutl -derive).
const char kPrivA[] = "bc625c889c364eeca5b13381a549590a1cb860bd70320b7689eb9ee677f1a177";
// Compressed form is 33 bytes: a prefix, 02 for an even y and 03 for an odd one, then the 32-byte
// x. A has an even y and B an odd one, so both prefixes are exercised.
const char kPubA[] = "02ea5c2abf7b35c92b4fbb366cbc3531fe9a4746494998e33d5403e285695afb25";
const char kPrivB[] = "5adf6a65e3e25510cda4e311f53f821e2a6befa693d8ce33aa947ee37647cea8";
const char kPubB[] = "03e195c614e21ecfafe0888a4f3e45dd92fdcbd6e18249e12e64b0b79a886c1f8a";
const char kSharedX[] = "60e0d7fb93ac0641feb9ea29fc9d7a15313415c854f0b5b208ac4c86cbea98ab";
const char kSessionKey[] = "cda980aff58ef88b9c3f9922b06ee2d6";  // MD5 of the x coordinate

TEST(RoomCryptoTest, EcdhMatchesKnownAnswerBothWays) {
  auto a = EcKey::FromPrivate(Hex(kPrivA));
  auto b = EcKey::FromPrivate(Hex(kPrivB));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(HexEncode(a->PublicCompressed()), kPubA);
  EXPECT_EQ(HexEncode(b->PublicCompressed()), kPubB);
  Bytes x;
  const Bytes pub_b = Hex(kPubB);
  // Each side combines its private key with the other's public key, and both must arrive at the
  // same point, hence the same x.
  ASSERT_TRUE(a->SharedX(pub_b.data(), pub_b.size(), &x));
  EXPECT_EQ(HexEncode(x), kSharedX);
  // The 32-byte x is hashed with MD5 down to 16 bytes, the size of an AES-128 key.
  EXPECT_EQ(HexEncode(Md5(x.data(), x.size())), kSessionKey);
  const Bytes pub_a = Hex(kPubA);
  ASSERT_TRUE(b->SharedX(pub_a.data(), pub_a.size(), &x));
  EXPECT_EQ(HexEncode(x), kSharedX);
}

TEST(RoomCryptoTest, EcdhRefusesBytesThatAreNotAPoint) {
  auto a = EcKey::FromPrivate(Hex(kPrivA));
  ASSERT_TRUE(a);
  Bytes x;
  Bytes bad = Hex(kPubB);
  // The x coordinate stays valid, so the prefix alone must cause the refusal.
  bad[0] = 0x05;  // no such prefix
  EXPECT_FALSE(a->SharedX(bad.data(), bad.size(), &x));
  Bytes off_curve(33, 0xFF);  // x beyond the field
  // A valid prefix this time, so that the refusal comes from x: 2^256 - 1 is larger than the P-256
  // prime.
  off_curve[0] = 0x02;
  EXPECT_FALSE(a->SharedX(off_curve.data(), off_curve.size(), &x));
  EXPECT_FALSE(a->SharedX(bad.data(), 20, &x));
}

TEST(RoomCryptoTest, HexDecodeIsStrict) {
  Bytes out;
  // Upper and lower case may be mixed; six digits give three bytes.
  EXPECT_TRUE(HexDecode("00aFfF", &out));
  EXPECT_EQ(out, (Bytes{0x00, 0xAF, 0xFF}));
  // An odd number of digits is refused rather than padded, and so is a character that is not a hex
  // digit.
  EXPECT_FALSE(HexDecode("abc", &out));
  EXPECT_FALSE(HexDecode("zz", &out));
}

}  // namespace
}  // namespace testroom
