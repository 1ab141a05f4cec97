// MD5 digests against the test suite of RFC 1321.
#include "base/util/zvc_md5.h"

#include <gtest/gtest.h>

#include <string>

namespace zvmorvik {
namespace {

struct Md5Case {
  const char* input;
  const char* hex;
};

// The inputs of 62 and 80 bytes need a second 64-byte block, the first of them only because of its
// padding.
TEST(Md5, MatchesTheRfcSuite) {
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Md5Case& c : cases) EXPECT_EQ(getMD5(c.input), c.hex) << '"' << c.input << '"';
}

// The same digest as for "abc" above, as bytes instead of hex. The length of 16 is explicit
// because the array has no terminator.
TEST(Md5, RawIsTheSixteenDigestBytes) {
  const std::string raw = getMD5_Raw("abc");
  const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(raw, std::string(reinterpret_cast<const char*>(expected), 16));
}

TEST(Md5, HashesEveryByteIncludingNul) {
  // Without the length the string would end at the NUL and hold only "a", which is also what a
  // hash stopping there would see.
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(getMD5(with_nul), getMD5("a"));
  EXPECT_EQ(getMD5(with_nul), getMD5(std::string("a\0b", 3)));
  EXPECT_EQ(getMD5_Raw(with_nul).size(), 16u);
}

}  // namespace
}  // namespace zvmorvik
