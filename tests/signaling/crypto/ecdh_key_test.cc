/*
 * Plays the remote side of a P-256 key agreement with plain OpenSSL and checks that the client
 * code reaches the same session key. A ServerKey gives its public point as hex to GetECDHShareKey,
 * which fills in a 16-byte share and appends the client's 33-byte compressed public key. That
 * client key goes back into SessionKeyFor, whose result must equal the share. Further tests cover
 * the built-in key, points that cannot be decoded, and the hex reader on its own.
 */
#include "signaling/crypto/ecdh_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/util/zvc_md5.h"

namespace zvmorvik {
namespace {

// The service's side of the agreement, written with OpenSSL directly.
class ServerKey {
 public:
  // The object owns the generated pair and its destructor frees it, so a ServerKey must not be
  // copied.
  ServerKey() { key_ = EVP_EC_gen(SN_X9_62_prime256v1); }
  ~ServerKey() { EVP_PKEY_free(key_); }

  // The point format is a property of the key, so it is switched on a duplicate and key_ stays as
  // generated. The result is 66 digits for 33 bytes.
  std::string CompressedHex() const {
    EVP_PKEY* copy = EVP_PKEY_dup(key_);
    EVP_PKEY_set_utf8_string_param(copy, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    // 65 bytes would hold even an uncompressed point: one prefix byte and two coordinates of 32.
    uint8_t point[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(copy, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len);
    EVP_PKEY_free(copy);
    std::string hex;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (size_t i = 0; i < len; ++i) {
      std::snprintf(two, sizeof(two), "%02X", point[i]);
      hex += two;
    }
    return hex;
  }

  // MD5 of the x coordinate agreed with the client's compressed key.
  std::string SessionKeyFor(const uint8_t* client, size_t len) const {
    // An encoded point can only be read once the curve is known, so the parameters are copied from
    // key_ first.
    EVP_PKEY* peer = EVP_PKEY_new();
    EVP_PKEY_copy_parameters(peer, key_);
    EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(peer, client, len), 1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    uint8_t secret[64];
    // Goes in as the room in the buffer and comes back as the bytes written, 32 for P-256.
    size_t secret_len = sizeof(secret);
    EXPECT_EQ(EVP_PKEY_derive(ctx, secret, &secret_len), 1);
    EXPECT_EQ(secret_len, 32u);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return getMD5_Raw(std::string(reinterpret_cast<char*>(secret), secret_len));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

std::string Str(const ZVCopyOnWriteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.cdata()), b.size());
}

TEST(ECDHKeyTest, BothSidesDeriveTheSameSessionKey) {
  ServerKey server;
  ZVCopyOnWriteBuffer share, own;
  ASSERT_EQ(GetECDHShareKey(server.CompressedHex(), share, own), 0);
  ASSERT_EQ(own.size(), 33u);
  // A compressed point starts with 02 or 03, which tells whether y is even or odd.
  EXPECT_TRUE(own[0] == 0x02 || own[0] == 0x03);
  ASSERT_EQ(share.size(), 16u);
  EXPECT_EQ(Str(share), server.SessionKeyFor(own.cdata(), own.size()));
  // Lower-case digits read the same.
  std::string lower = server.CompressedHex();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ZVCopyOnWriteBuffer share2, own2;
  ASSERT_EQ(GetECDHShareKey(lower, share2, own2), 0);
  EXPECT_EQ(Str(share2), server.SessionKeyFor(own2.cdata(), own2.size()));
}

TEST(ECDHKeyTest, EveryAttemptMakesAFreshKeyPairAndAppendsItsPublicHalf) {
  ServerKey server;
  ZVCopyOnWriteBuffer share1, share2, own;
  // Two bytes put in beforehand show that the key is appended: 2 + 33 = 35.
  own.AppendData("ab", 2);
  ASSERT_EQ(GetECDHShareKey(server.CompressedHex(), share1, own), 0);
  ASSERT_EQ(own.size(), 35u);
  EXPECT_EQ(own[0], 'a');
  ZVCopyOnWriteBuffer own2;
  ASSERT_EQ(GetECDHShareKey(server.CompressedHex(), share2, own2), 0);
  EXPECT_NE(Str(share1), Str(share2));
  // Skips the two leading bytes so that only the 33 key bytes are compared.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(own.cdata()) + 2, 33), Str(own2));
}

TEST(ECDHKeyTest, AnEmptyServerKeyUsesTheBuiltInKey) {
  ASSERT_EQ(BuiltInAccessPublicKey().size(), 66u);
  ZVCopyOnWriteBuffer share, own;
  // The private half of the built-in key is not at hand here, so only the sizes can be checked.
  EXPECT_EQ(GetECDHShareKey(std::string(), share, own), 0);
  EXPECT_EQ(share.size(), 16u);
  EXPECT_EQ(own.size(), 33u);
  ZVCopyOnWriteBuffer share2, own2;
  EXPECT_EQ(GetECDHShareKey(share2, own2), 0);
  EXPECT_EQ(share2.size(), 16u);
  EXPECT_EQ(own2.size(), 33u);
}

// The first x (counting up from 1) with prefix 02 that is not on P-256.
std::string OffCurveKey() {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* point = EC_POINT_new(group);
  std::string found;
  // Roughly half of all x values have no point on the curve, so the search ends after a few steps.
  for (int x = 1; x < 256 && found.empty(); ++x) {
    uint8_t bytes[33] = {0x02};
    bytes[32] = static_cast<uint8_t>(x);
    if (EC_POINT_oct2point(group, point, bytes, sizeof(bytes), nullptr) != 1) {
      char hex[67];
      // Each call writes two digits and a zero, and the next call overwrites that zero. The last
      // one lands in hex[66], the final element.
      for (int i = 0; i < 33; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
      found = hex;
    }
  }
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return found;
}

TEST(ECDHKeyTest, AKeyThatIsNoPointFailsAtDecodingAfterTheOwnKeyWasAppended) {
  const std::string bad = OffCurveKey();
  ASSERT_EQ(bad.size(), 66u);
  ZVCopyOnWriteBuffer share, own;
  // Old content in the share makes a write on the failing path visible.
  share.SetData("keep", 4);
  EXPECT_EQ(GetECDHShareKey(bad, share, own), kECDHOct2PointFailed);
  EXPECT_EQ(own.size(), 33u);
  EXPECT_EQ(Str(share), "keep");  // written only on success

  // Texts of the wrong size or with no hex digits fail the same way.
  for (const std::string& text : {std::string("02"), std::string(66, 'z')}) {
    ZVCopyOnWriteBuffer s, o;
    EXPECT_EQ(GetECDHShareKey(text, s, o), kECDHOct2PointFailed) << text;
    EXPECT_TRUE(s.empty());
  }
}

TEST(ReadBufferHexTest, ReadsPairsOfDigits) {
  struct Case {
    std::string text;
    int length;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"0aFf", 4, {0x0A, 0xFF}},
      {"abc", 3, {0xAB, 0x0C}},       // a last single digit is read alone
      {"zz12", 4, {0x00, 0x12}},      // a pair that does not parse gives 0
      {"1g", 2, {0x01}},              // leading digits of a pair count
      {"0aff", 2, {0x0A}},            // only `length` characters are read
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[8];
    // Starting from -1 proves that the count is written even for the empty row, which expects 0.
    int count = -1;
    ReadBufferHex(c.text.c_str(), c.length, out, &count);
    // Must stop on a mismatch, because the next line builds a vector from count bytes of out.
    ASSERT_EQ(count, static_cast<int>(c.bytes.size())) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + count), c.bytes) << c.text;
  }
}

TEST(ReadBufferHexTest, NullPointersDoNothingAndNegativeLengthsGiveNoBytes) {
  // The values 7 and 5 act as markers: a null argument must leave both alone, while a negative
  // length sets the count to 0 and still leaves the bytes.
  uint8_t out[2] = {7, 7};
  int count = 5;
  ReadBufferHex(nullptr, 2, out, &count);
  EXPECT_EQ(count, 5);
  ReadBufferHex("12", 2, nullptr, &count);
  EXPECT_EQ(count, 5);
  ReadBufferHex("12", 2, out, nullptr);
  EXPECT_EQ(out[0], 7);
  ReadBufferHex("12", -1, out, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out[0], 7);
}

}  // namespace
}  // namespace zvmorvik
