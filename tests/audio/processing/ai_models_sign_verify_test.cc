// The signed model list: its wire format and reader rules, the signature
// and MD5 checks over a folder written with a test key, and the warnings a
// failed check raises.
#include "audio/processing/ai_models_sign_verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model_files_test_util.h"
#include "recording_3a.h"
#include "support/model_files_writer.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

using kivo::test::ListEntry;
using kivo::test::ModelFile;
using kivo::test::RawMd5;

// Builds the string byte by byte, so a 0x00 in the middle is kept; a string made from a char
// pointer would end there.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Decodes from a private copy because the buffer struct takes a mutable pointer. The record is
// returned even when DecodeStruct fails, so callers can look at what had been read by then.
ModelsSignInfo Decode(const std::string& bytes, int* result) {
  std::string copy = bytes;
  zv_pb_buffer_t buf{reinterpret_cast<uint8_t*>(copy.data()), static_cast<uint32_t>(copy.size()), 0};
  ModelsSignInfo info;
  *result = info.DecodeStruct(&buf);
  return info;
}

const std::string kMd5x11(16, '\x11');

TEST(ModelsSignInfoCodec, WritesAndReadsTheFieldLayout) {
  // Field 1 "AB"; one entry: tag 0x12, length 21, name "a", 16-byte MD5.
  const std::string fixture = Bytes({0x0A, 0x02, 'A', 'B', 0x12, 0x15, 0x0A, 0x01, 'a', 0x12, 0x10}) + kMd5x11;
  ModelsSignInfo info;
  info.sign = "AB";
  info.files.push_back({"a", kMd5x11});
  std::string out(64, '\0');
  zv_pb_buffer_t buf{reinterpret_cast<uint8_t*>(out.data()), 64, 0};
  ASSERT_EQ(info.EncodeStruct(&buf), 1);
  // position is the number of bytes written: 4 for field 1, 2 for the entry's tag and length, 21
  // for its body, 27 in all.
  EXPECT_EQ(out.substr(0, buf.position), fixture);
  // A window too small for the record fails.
  zv_pb_buffer_t small{reinterpret_cast<uint8_t*>(out.data()), 10, 0};
  // The record needs 27 bytes and the window holds 10.
  EXPECT_EQ(info.EncodeStruct(&small), 0);

  // Reading: unknown fields of every wire type are skipped; a later field 1
  // replaces an earlier one; a zero tag ends the record.
  const std::string read = Bytes({0x0A, 0x01, 'X', 0x18, 0x96, 0x01, 0x25, 1, 2, 3, 4, 0x09, 1, 2, 3, 4, 5, 6, 7, 8}) +
                           fixture + Bytes({0x00, 0x0A, 0x01, 'Z'});
  int result = 0;
  const ModelsSignInfo back = Decode(read, &result);
  EXPECT_EQ(result, 1);
  // "X" was replaced by the later "AB", and "Z" is never reached behind the zero tag. The skipped
  // 0x09 is also field number 1, but with the 64-bit wire type, so a field is known by its whole
  // tag and not by its number alone.
  EXPECT_EQ(back.sign, "AB");
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].name, "a");
  EXPECT_EQ(back.files[0].md5, kMd5x11);
}

TEST(ModelsSignInfoCodec, ReaderRules) {
  const std::string entry = Bytes({0x12, 0x15, 0x0A, 0x01, 'a', 0x12, 0x10}) + kMd5x11;
  // Lengths are varints, low seven bits first: 0x81 0x08 is 1 + 8 * 128 = 1025. The entry's own
  // length is 3 more, for the name's tag and two length bytes: 0x84 0x08 = 1028. Neither this
  // entry nor the next has an MD5 field, which the reader accepts.
  std::string long_name = Bytes({0x12, 0x84, 0x08, 0x0A, 0x81, 0x08}) + std::string(1025, 'n');  // 1025-byte name
  std::string max_name = Bytes({0x12, 0x83, 0x08, 0x0A, 0x80, 0x08}) + std::string(1024, 'n');
  // Most failing inputs start with one whole entry, so a files count of 1 shows where reading
  // stopped. Eleven 0xFF bytes run past the ten a 64-bit varint may take, and 0x0B is field 1 with
  // wire type 3, a group start.
  struct Case {
    const char* what;
    std::string bytes;
    int result;
    size_t files;
  } cases[] = {
      {"empty input", "", 1, 0},
      {"zero-length strings stay empty", Bytes({0x0A, 0x00, 0x12, 0x04, 0x0A, 0x00, 0x12, 0x00}), 1, 1},
      {"name of 1024 bytes", max_name, 1, 1},
      {"name of 1025 bytes", long_name, 0, 0},
      {"empty entry", entry + Bytes({0x12, 0x00}), 0, 1},
      {"malformed tag varint", entry + std::string(11, '\xFF') + Bytes({0x01}), 0, 1},
      {"length past the data", entry + Bytes({0x0A, 0x05, 1}), 0, 1},
      {"entry longer than the data", Bytes({0x12, 0x30, 0x0A, 0x01}), 0, 0},
      {"unknown wire type", entry + Bytes({0x0B}), 0, 1},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a result that was never set cannot pass.
    int result = -1;
    const ModelsSignInfo info = Decode(c.bytes, &result);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(info.files.size(), c.files) << c.what << ": what was read before a failure stays";
  }
}

TEST(ModelsSignVerifyHelpers, DigestsSignaturesAndNames) {
  ZVCAIModelsSignVerify v;
  uint8_t d[20];
  ASSERT_TRUE(v.sha1_string("abc", d));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 20),
            Bytes({0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}));

  kivo::test::ModelSigningKey key;
  const std::string der = key.SignSha1("x");
  ASSERT_GT(der.size(), 8u);
  const auto* p = reinterpret_cast<const uint8_t*>(der.data());
  EXPECT_NE(v.decoder_esda_sig(p, der.size()), nullptr);
  // The signature must fill the input exactly: one byte too many is refused here, one too few just
  // below.
  const std::string trailing = der + '\0';
  EXPECT_EQ(v.decoder_esda_sig(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size()), nullptr);
  EXPECT_EQ(v.decoder_esda_sig(p, der.size() - 1), nullptr);
  EXPECT_EQ(v.decoder_esda_sig(p, 0), nullptr);

  struct {
    const char* in;
    const char* out;
  } names[] = {{"", ""}, {"a.bin", "a.bin"}, {"/x/y/a.bin", "a.bin"}, {"C:\\m\\gru.bin", "gru.bin"}, {"dir/", ""}};
  // Both slash and backslash count as separators, whatever the platform, and a path ending in one
  // gives an empty name.
  for (const auto& n : names) EXPECT_EQ(MORVIK_get_file_name(n.in), n.out) << n.in;
}

TEST(ModelsSignVerifyKey, RefusesWhatIsNotAP256Point) {
  kivo::test::ModelSigningKey key;
  const std::string good = key.PublicPoint();
  // An uncompressed P-256 point is the tag 0x04 followed by two 32-byte coordinates.
  ASSERT_EQ(good.size(), 65u);
  // The key is static state shared by all verifier objects in the process, so it is kept here and
  // put back at the end for the tests that run later.
  const std::string before = ZVCAIModelsSignVerify::PublicKey();
  EXPECT_EQ(before.size(), 65u) << "the placeholder is a real point";
  std::string off_curve = good;
  // Changes the lowest bit of y; length and tag stay right, so only the curve equation can tell.
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  std::string compressed_tag = good;
  compressed_tag[0] = 0x02;
  for (const std::string& bad : {std::string(), good.substr(0, 64), compressed_tag, off_curve, good + "x"}) {
    EXPECT_FALSE(ZVCAIModelsSignVerify::SetPublicKey(bad));
    // A refused key must leave the current one in force.
    EXPECT_EQ(ZVCAIModelsSignVerify::PublicKey(), before);
  }
  EXPECT_TRUE(ZVCAIModelsSignVerify::SetPublicKey(good));
  EXPECT_EQ(ZVCAIModelsSignVerify::PublicKey(), good);
  ASSERT_TRUE(ZVCAIModelsSignVerify::SetPublicKey(before));
}

// Gives each test its own temporary folder, a test signing key installed as the verifier's public
// key, and a listener that collects warnings. The key and the dispatcher outlive the test, so
// TearDown must undo both changes.
class ModelsSignVerifyFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before the next line replaces it, or TearDown could not restore it.
    default_key_ = ZVCAIModelsSignVerify::PublicKey();
    ASSERT_TRUE(ZVCAIModelsSignVerify::SetPublicKey(key_.PublicPoint()));
    warnings_ = ModelWarnings::Register();
  }
  void TearDown() override {
    AudioEventDispatcher::GetInstance()->RemoveCallback(warnings_);
    ZVCAIModelsSignVerify::SetPublicKey(default_key_);
  }
  std::string Dir() const { return dir_.path(); }
  // Signs the message built from signed_entries but stores the other list beside that signature.
  // The signature check can pass only where both give the same message.
  void WriteList(const std::vector<ListEntry>& signed_entries, const std::vector<ListEntry>& stored) {
    ASSERT_TRUE(kivo::test::WriteBytes(
        dir_.file("obra.sign.en"),
        kivo::test::EncodeList(key_.SignSha1(kivo::test::SignedMessage(signed_entries)), stored)));
  }
  bool Verify(std::vector<std::string>* names, const std::string& folder) {
    return ZVCAIModelsSignVerify().verify_en_file(folder, *names);
  }

  // The order matters: it becomes the list order, in which names are returned and MD5s are
  // checked.
  const std::vector<ModelFile> files_ = {
      {"gru_16k.bin", std::string(3000, 'g')}, {"gru_32k.bin", std::string(1024, 'h')}, {"leak.json", "{}"}};
  kivo::test::ModelSigningKey key_;
  kivo::test::TempDir dir_;
  std::string default_key_;
  std::shared_ptr<ModelWarnings> warnings_;
};

TEST_F(ModelsSignVerifyFolderTest, ValidFolderGivesTheNamesInListOrder) {
  ASSERT_TRUE(kivo::test::WriteSignedFolder(Dir(), key_, files_));
  for (const std::string& folder : {Dir(), Dir() + "/"}) {
    std::vector<std::string> names;
    EXPECT_TRUE(Verify(&names, folder)) << folder;
    EXPECT_EQ(names, (std::vector<std::string>{"gru_16k.bin", "gru_32k.bin", "leak.json"}));
  }
  EXPECT_EQ(warnings_->Count(), 0u);
  // A valid list without entries.
  WriteList({}, {});
  // With no entries the signature still has to match the message of an empty list, and no name
  // comes out.
  std::vector<std::string> names;
  EXPECT_TRUE(Verify(&names, Dir()));
  EXPECT_TRUE(names.empty());
  // No folder at all: false, silently.
  EXPECT_FALSE(Verify(&names, ""));
  EXPECT_EQ(warnings_->Count(), 0u);
}

TEST_F(ModelsSignVerifyFolderTest, SignatureFailures) {
  ASSERT_TRUE(kivo::test::WriteSignedFolder(Dir(), key_, files_));
  std::vector<ListEntry> entries;
  for (const auto& [name, bytes] : files_) entries.emplace_back(name, RawMd5(bytes));
  // The same names and digests in another order: the signature covers the order as well.
  const std::vector<ListEntry> reordered = {entries[1], entries[0], entries[2]};
  const std::string good_sig = key_.SignSha1(kivo::test::SignedMessage(entries));
  kivo::test::ModelSigningKey other;
  struct Case {
    const char* what;
    std::string list;  // empty: no list file
    int result;
  } cases[] = {
      {"entries reordered", kivo::test::EncodeList(good_sig, reordered), 0},
      {"signed by another key", kivo::test::EncodeList(other.SignSha1(kivo::test::SignedMessage(entries)), entries), 0},
      {"one byte after the DER sequence", kivo::test::EncodeList(good_sig + '\0', entries), 0},
      {"no list", "", 0},
      {"entry with a 1025-byte name",
       kivo::test::EncodeList(good_sig, {entries[0], {std::string(1025, 'n'), RawMd5("")}}), 0},
  };
  for (const Case& c : cases) {
    // Removes the list of the previous case, or of the signed folder at first, so that the case
    // without a list really finds none.
    std::remove(dir_.file("obra.sign.en").c_str());
    if (!c.list.empty()) {
      ASSERT_TRUE(kivo::test::WriteBytes(dir_.file("obra.sign.en"), c.list));
    }
    warnings_->Clear();
    std::vector<std::string> names;
    EXPECT_FALSE(Verify(&names, Dir())) << c.what;
    // The model files are intact, yet no name is given: names are added only after the signature
    // has passed.
    EXPECT_TRUE(names.empty()) << c.what;
    EXPECT_EQ(warnings_->Texts(), (std::vector<std::string>{std::string(kLoadFailedPrefix) +
                                                            ", verify obra.sign.en failed, verify result:" +
                                                            std::to_string(c.result)}))
        << c.what;
  }
}

// Each list is signed exactly as stored, so the signature check passes and the MD5 check decides.
// Checking stops at the first bad file, and the names that passed before it stay in the output.
TEST_F(ModelsSignVerifyFolderTest, Md5FailuresNameTheFirstBadFile) {
  std::vector<ListEntry> entries;
  for (const auto& [name, bytes] : files_) entries.emplace_back(name, RawMd5(bytes));
  std::vector<ListEntry> hex = entries;
  for (auto& e : hex) e.second = std::string(32, 'a');  // hexadecimal text in place of raw bytes
  struct Case {
    const char* what;
    std::vector<ListEntry> list;
    const char* altered;  // file changed by one byte
    const char* removed;  // file deleted
    const char* named;
    std::vector<std::string> passed;
  } cases[] = {
      {"altered second file", entries, "gru_32k.bin", nullptr, "gru_32k.bin", {"gru_16k.bin"}},
      {"missing third file", entries, nullptr, "leak.json", "leak.json", {"gru_16k.bin", "gru_32k.bin"}},
      {"hex MD5s", hex, nullptr, nullptr, "gru_16k.bin", {}},
  };
  for (const Case& c : cases) {
    // Writes all files afresh, undoing the change or removal made by the case before.
    for (const auto& [name, bytes] : files_) ASSERT_TRUE(kivo::test::WriteBytes(dir_.file(name), bytes));
    if (c.altered != nullptr) {
      std::string bytes = kivo::test::ReadBytes(dir_.file(c.altered));
      // Flips one bit in the middle, byte 512 of 1024, so the size stays the same and only the
      // digest changes.
      bytes[bytes.size() / 2] ^= 0x01;
      ASSERT_TRUE(kivo::test::WriteBytes(dir_.file(c.altered), bytes));
    }
    if (c.removed != nullptr) std::remove(dir_.file(c.removed).c_str());
    WriteList(c.list, c.list);
    warnings_->Clear();
    std::vector<std::string> names;
    EXPECT_FALSE(Verify(&names, Dir())) << c.what;
    EXPECT_EQ(names, c.passed) << c.what;
    EXPECT_EQ(warnings_->Texts(), (std::vector<std::string>{std::string(kLoadFailedPrefix) +
                                                            ", md5 checked failed, md5 failed file:" + c.named}))
        << c.what;
  }
}

TEST_F(ModelsSignVerifyFolderTest, ListsOfFiveMebibytesAreRefusedUnread) {
  ASSERT_TRUE(kivo::test::WriteSignedFolder(Dir(), key_, files_));
  const std::string list = kivo::test::ReadBytes(dir_.file("obra.sign.en"));
  // Padding in an unknown field 15 (tag 0x7A, 4-byte length) up to a total.
  auto padded = [&](size_t total) {
    // The 5 is one tag byte plus four length bytes. Four bytes of seven bits suit this padding:
    // 5242879 >> 21 is 2, so the last byte is not zero and carries no continuation bit.
    const size_t pad = total - list.size() - 5;
    return list +
           Bytes({0x7A, static_cast<int>(0x80 | (pad & 0x7F)), static_cast<int>(0x80 | ((pad >> 7) & 0x7F)),
                  static_cast<int>(0x80 | ((pad >> 14) & 0x7F)), static_cast<int>(pad >> 21)}) +
           std::string(pad, 'p');
  };
  kivo::test::LogCapture log;
  ZVCAIModelsSignVerify v;
  // 5 * 1024 * 1024 is 5242880, so this is the largest size still read.
  ASSERT_TRUE(kivo::test::WriteBytes(dir_.file("obra.sign.en"), padded(5242879)));
  EXPECT_EQ(v.decoder_module_file(dir_.file("obra.sign.en")).files.size(), 3u);
  std::vector<std::string> names;
  // The padding does not upset the signature, which is made over the message built from the
  // entries and not over the file's bytes.
  EXPECT_TRUE(v.verify_en_file(Dir(), names));
  EXPECT_EQ(log.CountContaining("OBRA_SIGN_EN size more than 5M  read file Failed"), 0);
  ASSERT_TRUE(kivo::test::WriteBytes(dir_.file("obra.sign.en"), padded(5242880)));
  const ModelsSignInfo refused = v.decoder_module_file(dir_.file("obra.sign.en"));
  EXPECT_TRUE(refused.files.empty());
  EXPECT_TRUE(refused.sign.empty());
  // The capture has run since before the first read, so the count of 1 belongs to the refused read
  // alone.
  EXPECT_EQ(log.CountContaining("OBRA_SIGN_EN size more than 5M  read file Failed"), 1);
  // A directory in the list's place yields an empty record.
  EXPECT_TRUE(v.decoder_module_file(Dir()).files.empty());
}

}  // namespace
}  // namespace zvmorvik::audio::test
