// Blocks of media sender numbers claimed under a room key: each claim of a
// slot takes the block after the last one, also from a later run (the mark
// is on disk before the claim returns), a new key or another slot starts
// at its own fresh point, and a slot whose numbers are spent gives nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/data_root.h"
#include "platform/user_defaults.h"
#include "signaling/engine/room_key_seq_store.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

constexpr uint32_t kBlock = 1u << 20;

class MediaSeqBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { kivo::platform::SetDataRoot(dir_.path()); }
  void TearDown() override { kivo::platform::SetDataRoot(""); }
  kivo::test::TempDir dir_;
};

TEST_F(MediaSeqBlockTest, ClaimsOfOneKeyNeverOverlap) {
  const std::string key = "0123456789abcdef";
  const uint64_t limit = uint64_t{1} << 30;
  EXPECT_EQ(ClaimMediaSeqBlock(7, key, 0, 1000, kBlock, limit), std::optional<uint32_t>(1000));
  EXPECT_EQ(ClaimMediaSeqBlock(7, key, 0, 1000, kBlock, limit), std::optional<uint32_t>(1000 + kBlock));
  // Another slot, another key, another user: their own fresh points.
  EXPECT_EQ(ClaimMediaSeqBlock(7, key, 1, limit + 1000, kBlock, 2 * limit), std::optional<uint32_t>(limit + 1000));
  EXPECT_EQ(ClaimMediaSeqBlock(7, "fedcba9876543210", 0, 1000, kBlock, limit), std::optional<uint32_t>(1000));
  EXPECT_EQ(ClaimMediaSeqBlock(8, key, 0, 1000, kBlock, limit), std::optional<uint32_t>(1000));

  // The mark is in the file before the claim returns (a later run reads it
  // there), named by user, key digest and slot, never by the key.
  std::ifstream file(kivo::platform::UserDefaults::Standard().path());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"KivoMediaSeq_7_"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(1000 + 2 * kBlock)), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(ClaimMediaSeqBlock(7, key, 0, 1000, kBlock, limit), std::optional<uint32_t>(1000 + 2 * kBlock));

  // Spent: the next block would pass the slot's end.
  const uint32_t last = static_cast<uint32_t>(limit - kBlock);
  EXPECT_EQ(ClaimMediaSeqBlock(9, key, 0, last, kBlock, limit), std::optional<uint32_t>(last));
  EXPECT_EQ(ClaimMediaSeqBlock(9, key, 0, last, kBlock, limit), std::nullopt);
}

}  // namespace
}  // namespace zvmorvik
