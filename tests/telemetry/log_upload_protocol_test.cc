// The log upload exchanges against the log services' stand-in: the sign
// reply's required keys, both upload versions with their size and name
// rules, the report, the URL pattern and the masking of credentials.
#include "telemetry/log_upload_protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "net/https/ckivo_http_send_recv.h"
#include "net/json/json.h"
#include "telemetry/log_upload_collector.h"

namespace zvmorvik {
namespace {

using kivo::test::LogUploadCollector;

// Guards g_lines, since the hook may append from one thread while a test reads the list in
// another.
std::mutex g_lines_mutex;
// Nothing in these tests empties this list, so within one process it also holds the lines of tests
// that ran earlier. A search for a secret then covers those lines as well.
std::vector<std::string> g_lines;
// A plain function, because setLogHook() is given a function pointer and there is no fixture to
// capture. A null message is stored as an empty string, as std::string must not be built from
// null.
void Hook(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back(message ? message : "");
}
// Returns a copy made under the lock, so a caller can loop over it while further lines arrive.
std::vector<std::string> Lines() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return g_lines;
}

class LogUploadProtocolTest : public ::testing::Test {
 protected:
  // Starts each test on storage version 4. A test for another version calls pointEnvironment()
  // again before it signs or uploads.
  void SetUp() override {
    ZVCLog::setLogHook(&Hook);
    collector_.pointEnvironment(0);
  }
  void TearDown() override { ZVCLog::setLogHook(nullptr); }

  // A zip path with `size` bytes of content (not a real archive unless
  // `content` is given).
  std::string WriteZip(const std::string& name, size_t size, const std::string& content = "") {
    const std::string path = dir_.file(name);
    // The stream is closed when the function returns, so the file has its full length by the time
    // a caller passes the path to uploadFile(). With `content` given, `size` is ignored.
    std::ofstream out(path, std::ios::binary);
    if (!content.empty()) {
      out << content;
    } else {
      std::string block(size, 'z');
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return path;
  }
  // Runs a real sign exchange against the collector and returns what it filled in, so the later
  // steps work with the collector's bucket, path and credentials. The check is EXPECT_TRUE because
  // the ASSERT macros return without a value and cannot be used in a function that returns one.
  ZVCLopUploaderParam SignedParam() {
    ZVCLopUploaderParam param;
    param.sdkAppId = 1400000001;
    EXPECT_TRUE(log_upload::reqVeskSign(sender_, param));
    return param;
  }

  kivo::test::TempDir dir_;
  LogUploadCollector collector_;
  std::shared_ptr<CKIVOHttpSendRecv> sender_ = std::make_shared<CKIVOHttpSendRecv>();
  log_upload::StorageAccount account_;
};

TEST(LogUploadUrlPatternTest, ExactlyFivePlainSubstitutionsAreAccepted) {
  const std::vector<std::string> values = {"r", "a", "b", "p", "f.zip"};
  struct Case {
    const char* pattern;
    const char* expected;  // "" when refused
    int count;
  } cases[] = {
      {"https://%s.h/files/v2/%s/%s/%s/%s", "https://r.h/files/v2/a/b/p/f.zip", 5},
      {"https://h/%s/%s/%s/%s", "", 4},
      {"https://h/%s/%s/%s/%s/%s/%s", "", 6},
      {"https://h/%s/%s/%s/%s/%s?x=%d", "", 5},
      {"https://h/%s/%s/%s/%s/%s%n", "", 5},
      {"https://h/%s/%s/%s/%s/%s/%", "", 5},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no case expects, so a call that leaves the count unset fails the check.
    int count = -1;
    EXPECT_EQ(log_upload::FillUrlPattern(c.pattern, values, &count), c.expected) << c.pattern;
    EXPECT_EQ(count, c.count) << c.pattern;
  }
  // Substituted values are text, never read as conversions.
  EXPECT_EQ(log_upload::FillUrlPattern("%s%s%s%s%s", {"%s", "%n", "", "", ""}, nullptr), "%s%n");
}

TEST_F(LogUploadProtocolTest, SignReplyNeedsItsSixKeysAndACodeOfZero) {
  ZVCLopUploaderParam param = SignedParam();
  EXPECT_EQ(param.logKey, "logkey-1");
  EXPECT_EQ(param.sign, LogUploadCollector::kSign);
  EXPECT_EQ(param.bucket, "bucket-1");
  EXPECT_EQ(param.path, "logs/day");
  EXPECT_EQ(param.qAk, LogUploadCollector::kQAk);

  // The four credentials besides "sign" may be left out of the reply, while "bucket" and even
  // "errmsg" may not. A complete reply with retcode 1 fails too.
  struct Case {
    std::vector<std::string> omit;
    int retcode;
    bool ok;
  } cases[] = {
      {{"bucket"}, 0, false},
      {{"errmsg"}, 0, false},
      {{"policy", "q-ak", "q-signature", "q-key-time"}, 0, true},
      {{}, 1, false},
  };
  for (const Case& c : cases) {
    LogUploadCollector::Knobs knobs;
    knobs.omitSignKeys = c.omit;
    knobs.signRetcode = c.retcode;
    collector_.setKnobs(knobs);
    // A fresh parameter for each case, so nothing left from an earlier successful reply can hide a
    // key that is missing now.
    ZVCLopUploaderParam p;
    p.sdkAppId = 7;
    EXPECT_EQ(log_upload::reqVeskSign(sender_, p), c.ok) << ::testing::PrintToString(c.omit) << c.retcode;
    if (c.ok) {
      EXPECT_TRUE(p.policy.empty());
    }
  }
  // The credentials never reach a log line; the code and the rest do.
  bool sawReply = false;
  // The lines checked here include the replies of SignedParam() and of every case above, which
  // between them carried all five secrets.
  for (const auto& line : Lines()) {
    for (const char* secret : {LogUploadCollector::kSign, LogUploadCollector::kPolicy, LogUploadCollector::kQAk,
                               LogUploadCollector::kQSignature, LogUploadCollector::kQKeyTime}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // Without this flag the loop would also pass if no reply had been logged at all.
    sawReply = sawReply || (line.find("ret: 0, respData:") != std::string::npos &&
                            line.find("logkey-1") != std::string::npos);
  }
  EXPECT_TRUE(sawReply);
}

TEST_F(LogUploadProtocolTest, VersionFourUploadsUpToTheSizeLimitAndNeedsTheSourceUrl) {
  ZVCLopUploaderParam param = SignedParam();
  // Exactly at the limit, with the extension in capitals: uploaded.
  param.zipPath = WriteZip("limit.ZIP", log_upload::kMaxZipSize);
  ASSERT_TRUE(log_upload::uploadFile(sender_, param, account_));
  EXPECT_EQ(param.fileUrl, "https://storage.invalid/limit.ZIP");
  auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The slash inside param.path, "logs/day", arrives as a path separator, and the file name keeps
  // its capitals.
  EXPECT_EQ(uploads[0].target, "/v4/local/files/v2/1250000000/bucket-1/logs/day/limit.ZIP");
  EXPECT_EQ(uploads[0].headers["authorization"], LogUploadCollector::kSign);
  EXPECT_EQ(uploads[0].headers["content-type"], std::string("multipart/form-data; boundary=") + log_upload::kBoundary);
  EXPECT_EQ(uploads[0].fields["op"], "upload");
  EXPECT_EQ(uploads[0].fileField, "filecontent");
  EXPECT_EQ(uploads[0].zip.size(), log_upload::kMaxZipSize);

  // One byte more, a wrong extension or a missing file: refused before any request.
  for (const std::string& path : {WriteZip("over.zip", log_upload::kMaxZipSize + 1), WriteZip("log.kelm", 10),
                                   dir_.file("missing.zip")}) {
    param.zipPath = path;
    EXPECT_FALSE(log_upload::uploadFile(sender_, param, account_)) << path;
  }
  // The count is still 1 from the first upload, so the three bad files were stopped before
  // anything was sent.
  EXPECT_EQ(collector_.requests("/v4"), 1);

  // An answer without "source_url" fails.
  LogUploadCollector::Knobs knobs;
  knobs.v4EmptyData = true;
  collector_.setKnobs(knobs);
  param.zipPath = WriteZip("small.zip", 100);
  EXPECT_FALSE(log_upload::uploadFile(sender_, param, account_));
  // This time the request did go out, and the failure comes from reading the answer.
  EXPECT_EQ(collector_.requests("/v4"), 2);
}

TEST_F(LogUploadProtocolTest, VersionFiveSendsTheFormFieldsAndNeedsALocation) {
  collector_.pointEnvironment(1);
  ZVCLopUploaderParam param = SignedParam();
  param.zipPath = WriteZip("a.zip", 300);
  ASSERT_TRUE(log_upload::uploadFile(sender_, param, account_));
  EXPECT_EQ(param.fileUrl, "https://storage.invalid/a.zip");
  auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& fields = uploads[0].fields;
  // The key is the path from the sign reply, a slash and the file name: "logs/day" and "a.zip"
  // give "logs/day/a.zip".
  EXPECT_EQ(fields.at("key"), "logs/day/a.zip");
  EXPECT_EQ(fields.at("policy"), LogUploadCollector::kPolicy);
  EXPECT_EQ(fields.at("q-sign-algorithm"), "sha1");
  EXPECT_EQ(fields.at("q-ak"), LogUploadCollector::kQAk);
  EXPECT_EQ(fields.at("q-key-time"), LogUploadCollector::kQKeyTime);
  EXPECT_EQ(fields.at("q-signature"), LogUploadCollector::kQSignature);
  EXPECT_EQ(uploads[0].fileField, "file");
  // In this version the credentials travel as form fields, and the header that version 4 uses for
  // `sign` must be absent.
  EXPECT_EQ(uploads[0].headers.count("authorization"), 0u);

  LogUploadCollector::Knobs knobs;
  knobs.v5NoLocation = true;
  collector_.setKnobs(knobs);
  EXPECT_FALSE(log_upload::uploadFile(sender_, param, account_));

  // An unknown upload type fails without a request.
  collector_.pointEnvironment(2);
  // The prefix "/" matches every target, so the comparison would notice a request to any of the
  // services.
  const int before = collector_.requests("/");
  EXPECT_FALSE(log_upload::uploadFile(sender_, param, account_));
  EXPECT_EQ(collector_.requests("/"), before);
}

TEST_F(LogUploadProtocolTest, AnArchiveHoldingTheFixedBoundaryGoesOutUnderAnotherOne) {
  ZVCLopUploaderParam param = SignedParam();
  // The content holds a complete closing delimiter, "--" + kBoundary + "--" on a line of its own.
  // Sent under the fixed boundary, the file part would end after "head" and the rest would be
  // lost.
  const std::string tricky = std::string("head\r\n--") + log_upload::kBoundary + "--\r\ntail";
  param.zipPath = WriteZip("tricky.zip", 0, tricky);
  ASSERT_TRUE(log_upload::uploadFile(sender_, param, account_));
  auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The content is not a real archive, so the raw bytes of the file part are compared instead of
  // unpacked entries.
  EXPECT_EQ(uploads[0].zip, tricky);
  // The search is for a substring, so a longer boundary that merely contains the fixed one is
  // refused as well.
  EXPECT_EQ(uploads[0].headers["content-type"].find(log_upload::kBoundary), std::string::npos);
}

TEST_F(LogUploadProtocolTest, ReportCarriesTheUploadAndNeedsRetcodeZero) {
  ZVCLopUploaderParam param = SignedParam();
  param.userIds = "alice | bob";
  param.fileUrl = "https://storage.invalid/x.zip";
  param.fileList = "a.kelm,b.kelm";
  param.desc = "platform:ios";
  ASSERT_TRUE(log_upload::report(sender_, param));
  ASSERT_EQ(collector_.reports().size(), 1u);
  // The body is parsed before comparing, so the order of keys and the spacing are left free. The
  // separators in the user and file lists must come through unchanged.
  json::Value body = json::Deserialize(collector_.reports()[0]);
  EXPECT_EQ(body["sdkappid"].ToInt(), 1400000001);
  EXPECT_EQ(body["data"]["logkey"].ToString(), "logkey-1");
  EXPECT_EQ(body["data"]["userid"].ToString(), "alice | bob");
  EXPECT_EQ(body["data"]["fileurl"].ToString(), param.fileUrl);
  EXPECT_EQ(body["data"]["file_list"].ToString(), "a.kelm,b.kelm");
  EXPECT_EQ(body["data"]["desc"].ToString(), "platform:ios");

  LogUploadCollector::Knobs knobs;
  knobs.reportRetcode = 3;
  collector_.setKnobs(knobs);
  // The same parameter succeeded above, so the retcode in the answer is what makes this call fail.
  EXPECT_FALSE(log_upload::report(sender_, param));
}

TEST(LogUploadMaskTest, CredentialFieldsAreMaskedAndOtherTextIsShownByLength) {
  // Each secret has its own short value, so a single field left unmasked can be told from the
  // others.
  const std::string masked = log_upload::MaskedBody(
      R"({"retcode":0,"sign":"S1","policy":"P1","q-ak":"A1","q-signature":"G1","q-key-time":"T1","logkey":"k"})");
  for (const char* secret : {"S1", "P1", "A1", "G1", "T1"}) EXPECT_EQ(masked.find(secret), std::string::npos);
  EXPECT_NE(masked.find("\"logkey\":\"k\""), std::string::npos);
  // Text that is not JSON has no fields to mask, so its length is shown instead: "sign=S1" has 7
  // characters.
  EXPECT_EQ(log_upload::MaskedBody("sign=S1"), "<7 bytes>");
}

}  // namespace
}  // namespace zvmorvik
