/*
 * Checks ZVCAes in GCM mode against published vectors, against freshly built objects and against
 * input it must refuse. The vectors are hex text that Hex turns into bytes, and Buf wraps a key
 * for the constructor. Two error codes are told apart throughout: kAESBadInput for arguments
 * refused on sight, and kAESNoContext for a cipher that was built with bad parameters or for data
 * that fails authentication. Both call forms are covered, the one filling buffer objects and the
 * one writing through raw pointers.
 */
#include "signaling/crypto/aes_crypto.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace zvmorvik {
namespace {

// Reads two digits per byte, so "cafe" gives 202 and 254. The bound i + 1 < size drops an odd last
// digit, and std::stoul throws on a pair that does not start with a number.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Passes on the whole key; how much of it the cipher reads is set by the separate key length
// argument.
ZVCopyOnWriteBuffer Buf(const std::vector<uint8_t>& bytes) {
  return ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
}

// Published AES-GCM vectors (96-bit IV, no additional data) for the three
// key lengths; the 64-byte plain text and the IV are shared.
struct GcmVector {
  const char* name;
  // Hex text of 32, 48 or 64 digits, for 16, 24 or 32 bytes. Each shorter key is the beginning of
  // the longer ones, which the last test relies on.
  const char* key;
  const char* cipher;
  const char* tag;
};
// 128 digits make 64 bytes, four whole AES blocks. GCM adds no padding, so each cipher text has
// the same length.
constexpr char kPlain[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr char kIv[] = "cafebabefacedbaddecaf888";
const GcmVector kVectors[] = {
    {"aes128", "feffe9928665731c6d6a8f9467308308",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"aes192", "feffe9928665731c6d6a8f9467308308feffe9928665731c",
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"aes256", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(ZVCAesTest, SealsAndOpensPublishedVectorsWithFullAndShortTags) {
  const auto plain = Hex(kPlain);
  const auto iv = Hex(kIv);
  for (const auto& v : kVectors) {
    const auto key = Hex(v.key);
    const auto want_cipher = Hex(v.cipher);
    const auto want_tag = Hex(v.tag);
    for (uint32_t tag_len : {16u, 8u}) {
      SCOPED_TRACE(std::string(v.name) + " tag " + std::to_string(tag_len));
      // The tag length is fixed at construction, so each length needs its own object. The cipher
      // text expected below is the same for both, since only the tag is shortened.
      ZVCAes aes(Buf(key), kAESModeGCM, static_cast<uint32_t>(key.size()), tag_len);
      EXPECT_EQ(aes.getTagLen(), tag_len);
      ZVCopyOnWriteBuffer cipher, tag;
      ASSERT_EQ(aes.EncryptByAES(plain.data(), plain.size(), iv.data(), iv.size(), cipher, tag), 0);
      EXPECT_EQ(std::vector<uint8_t>(cipher.cdata(), cipher.cdata() + cipher.size()), want_cipher);
      // A short GCM tag is the leading part of the full one.
      EXPECT_EQ(std::vector<uint8_t>(tag.cdata(), tag.cdata() + tag.size()),
                std::vector<uint8_t>(want_tag.begin(), want_tag.begin() + tag_len));

      ZVCopyOnWriteBuffer opened;
      ASSERT_EQ(aes.DecryptByAES(cipher.cdata(), cipher.size(), iv.data(), iv.size(), tag.cdata(),
                                 tag_len, opened),
                0);
      EXPECT_EQ(std::vector<uint8_t>(opened.cdata(), opened.cdata() + opened.size()), plain);
    }
  }
}

// The key schedule is built once per object and the nonce length set only
// when it changes: a long-lived object sealing datagram after datagram, with
// nonces of changing length and a failed open in between, gives the bytes a
// fresh object gives for each.
TEST(ZVCAesTest, OneObjectSealsManyDatagramsAsFreshObjectsDo) {
  const auto key = Hex(kVectors[0].key);
  const auto plain = Hex(kPlain);
  ZVCAes kept(Buf(key), kAESModeGCM, 16, 16);
  // The first two entries keep the length at 12, and each later entry changes it, going both
  // shorter and longer, so a length left over from the previous datagram would show up as a
  // mismatch.
  const uint32_t nonce_lengths[] = {12, 12, 8, 16, 12, 1, 12};
  for (size_t k = 0; k < std::size(nonce_lengths); ++k) {
    SCOPED_TRACE("datagram " + std::to_string(k));
    std::vector<uint8_t> nonce(nonce_lengths[k]);
    // First bytes run 0, 31, 62 up to 186, so no nonce repeats under this key; GCM loses its
    // protection when one does.
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(k * 31 + i);
    ZVCAes fresh(Buf(key), kAESModeGCM, 16, 16);
    ZVCopyOnWriteBuffer c1, t1, c2, t2;
    ASSERT_EQ(kept.EncryptByAES(plain.data(), plain.size(), nonce.data(), nonce.size(), c1, t1), 0);
    ASSERT_EQ(fresh.EncryptByAES(plain.data(), plain.size(), nonce.data(), nonce.size(), c2, t2), 0);
    EXPECT_EQ(std::vector<uint8_t>(c1.cdata(), c1.cdata() + c1.size()),
              std::vector<uint8_t>(c2.cdata(), c2.cdata() + c2.size()));
    EXPECT_EQ(std::vector<uint8_t>(t1.cdata(), t1.cdata() + t1.size()),
              std::vector<uint8_t>(t2.cdata(), t2.cdata() + t2.size()));
    // A tampered datagram fails and leaves the object fit for the next one.
    std::vector<uint8_t> bad(c1.cdata(), c1.cdata() + c1.size());
    // One flipped bit is enough for the tag check to fail. The intact datagram is then opened by
    // the same object with no rebuild in between.
    bad[0] ^= 1;
    ZVCopyOnWriteBuffer opened;
    EXPECT_EQ(kept.DecryptByAES(bad.data(), bad.size(), nonce.data(), nonce.size(), t1.cdata(), 16,
                                opened),
              kAESNoContext);
    ASSERT_EQ(kept.DecryptByAES(c1.cdata(), c1.size(), nonce.data(), nonce.size(), t1.cdata(), 16,
                                opened),
              0);
    EXPECT_EQ(std::vector<uint8_t>(opened.cdata(), opened.cdata() + opened.size()), plain);
  }
}

// Input and output are the same pointer in both directions, which works because GCM output is as
// long as its input. The tag has its own array, as the 64 data bytes leave no room for it.
TEST(ZVCAesTest, SealsAndOpensInPlace) {
  auto data = Hex(kPlain);
  const auto iv = Hex(kIv);
  ZVCAes aes(Buf(Hex(kVectors[0].key)), kAESModeGCM, 16, 16);
  uint8_t tag[16];
  ASSERT_EQ(aes.EncryptByAES(data.data(), data.size(), iv.data(), iv.size(), data.data(), tag), 0);
  EXPECT_EQ(data, Hex(kVectors[0].cipher));
  ASSERT_EQ(aes.DecryptByAES(data.data(), data.size(), iv.data(), iv.size(), tag, 16, data.data()), 0);
  EXPECT_EQ(data, Hex(kPlain));
}

// Bad parameters do not surface at construction; they show when the object is first used, as
// kAESNoContext from both directions.
TEST(ZVCAesTest, ACipherBuiltWithBadParametersSealsAndOpensNothing) {
  const auto key32 = Hex(kVectors[2].key);
  // key_len is the length declared to the constructor, and key_bytes is how many bytes the key
  // buffer really holds.
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t key_len;
    size_t key_bytes;
  };
  // The first two rows pair a valid 16-byte key with a mode that is not accepted. The next three
  // declare lengths other than the AES sizes 16, 24 and 32, and the last two supply one byte fewer
  // than declared.
  const Case cases[] = {
      {"mode 2", 2, 16, 16},          {"mode 0", 0, 16, 16},
      {"key length 20", 1, 20, 32},   {"key length 0", 1, 0, 16},
      {"key length 33", 1, 33, 32},   {"key shorter than 16", 1, 16, 15},
      {"key shorter than 32", 1, 32, 31},
  };
  const uint8_t data[4] = {1, 2, 3, 4};
  const auto iv = Hex(kIv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZVCAes aes(ZVCopyOnWriteBuffer(key32.data(), c.key_bytes), c.mode, c.key_len, 16);
    uint8_t out[4];
    uint8_t tag[16] = {};
    // The arguments of both calls are well formed, so the error can only come from how the object
    // was built.
    EXPECT_EQ(aes.EncryptByAES(data, 4, iv.data(), iv.size(), out, tag), kAESNoContext);
    EXPECT_EQ(aes.DecryptByAES(data, 4, iv.data(), iv.size(), tag, 16, out), kAESNoContext);
  }
}

// Each call has a single thing wrong with it, so each refusal is tied to one check.
TEST(ZVCAesTest, MissingInputsAndAnotherTagLengthAreRefusedBeforeTheLibrary) {
  ZVCAes aes(Buf(Hex(kVectors[0].key)), kAESModeGCM, 16, 8);
  const auto iv = Hex(kIv);
  const uint8_t data[4] = {1, 2, 3, 4};
  uint8_t out[4];
  uint8_t tag[16] = {};
  EXPECT_EQ(aes.EncryptByAES(nullptr, 4, iv.data(), iv.size(), out, tag), kAESBadInput);
  EXPECT_EQ(aes.EncryptByAES(data, 0, iv.data(), iv.size(), out, tag), kAESBadInput);
  EXPECT_EQ(aes.EncryptByAES(data, 4, nullptr, 12, out, tag), kAESBadInput);
  EXPECT_EQ(aes.EncryptByAES(data, 4, iv.data(), 0, out, tag), kAESBadInput);
  // The object was built for 8-byte tags, so both a longer and a shorter one are refused.
  // Accepting the length given by the caller would let 4 bytes pass where 8 are expected.
  EXPECT_EQ(aes.DecryptByAES(data, 4, iv.data(), iv.size(), tag, 16, out), kAESBadInput);
  EXPECT_EQ(aes.DecryptByAES(data, 4, iv.data(), iv.size(), tag, 4, out), kAESBadInput);
  EXPECT_EQ(aes.DecryptByAES(data, 0, iv.data(), iv.size(), tag, 8, out), kAESBadInput);
  EXPECT_EQ(aes.DecryptByAES(data, 4, iv.data(), iv.size(), nullptr, 8, out), kAESBadInput);
}

TEST(ZVCAesTest, TamperedCipherTextTagOrNonceFailsAuthentication) {
  const auto plain = Hex(kPlain);
  const auto iv = Hex(kIv);
  ZVCAes aes(Buf(Hex(kVectors[0].key)), kAESModeGCM, 16, 8);
  ZVCopyOnWriteBuffer cipher, tag;
  ASSERT_EQ(aes.EncryptByAES(plain.data(), plain.size(), iv.data(), iv.size(), cipher, tag), 0);
  enum Target { kCipher, kTag, kNonce };
  for (Target target : {kCipher, kTag, kNonce}) {
    // Fresh clones each round keep the damage to one part; the originals stay intact for the next
    // target.
    ZVCopyOnWriteBuffer c = cipher.clone(cipher.size());
    ZVCopyOnWriteBuffer t = tag.clone(tag.size());
    auto n = iv;
    if (target == kCipher) c[10] ^= 0x01;
    // Index 7 is the last byte of the 8-byte tag, so a comparison that stopped early would miss
    // this change.
    if (target == kTag) t[7] ^= 0x80;
    if (target == kNonce) n[11] ^= 0x01;
    ZVCopyOnWriteBuffer opened;
    EXPECT_EQ(aes.DecryptByAES(c.cdata(), c.size(), n.data(), n.size(), t.cdata(), 8, opened),
              kAESNoContext)
        << "target " << target;
    // A failed open must hand back no plain text, not even unauthenticated bytes.
    EXPECT_TRUE(opened.empty());
  }
}

TEST(ZVCAesTest, KeepsAndReturnsItsKeyAndTagLength) {
  const auto key = Hex(kVectors[2].key);
  ZVCAes aes(Buf(key), kAESModeGCM, 16, 12);
  EXPECT_EQ(aes.getKey(), Buf(key));  // the whole buffer is kept; the cipher reads 16 bytes
  EXPECT_EQ(aes.getTagLen(), 12u);
  // A 32-byte key under key length 16 seals with its first 16 bytes.
  const auto plain = Hex(kPlain);
  const auto iv = Hex(kIv);
  ZVCopyOnWriteBuffer cipher, tag;
  ASSERT_EQ(aes.EncryptByAES(plain.data(), plain.size(), iv.data(), iv.size(), cipher, tag), 0);
  // The 32-byte key begins with the 16 bytes of the first vector's key, so that vector's cipher
  // text is the one expected. Surplus key bytes are thus accepted, while missing ones are refused.
  EXPECT_EQ(std::vector<uint8_t>(cipher.cdata(), cipher.cdata() + cipher.size()),
            Hex(kVectors[0].cipher));
}

}  // namespace
}  // namespace zvmorvik
