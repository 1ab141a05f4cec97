// The log uploader: recording log copies, the upload record, the daily
// allowance, packing and uploading against the log services' stand-in.
// The uploader is a process-wide singleton that loads its record once:
// ctest runs each test in its own process with its own data folder.
#include "telemetry/log_uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>

#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "base/logfacade/zvc_log_utils.h"
#include "base/time/zvc_clock.h"
#include "net/json/json.h"
#include "platform/data_root.h"
#include "telemetry/log_upload_collector.h"

namespace zvmorvik {
namespace {

using kivo::test::LogUploadCollector;
using kivo::test::WaitUntil;

// Guards g_lines, which is written from whichever thread logs, including the uploader's work in
// the background.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void Hook(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back(message ? message : "");
}
// Counts lines, not occurrences: a line that holds `part` twice adds 1.
int CountLines(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  int n = 0;
  for (const auto& l : g_lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// True for whatever stat() can reach, a folder included.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Without a slash find_last_of() returns npos, and npos + 1 wraps to 0, so the whole string is
// returned.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Fixture for an uploader that starts with no stored record. Uploads are off until a test calls
// Enable(), so a test can first collect copies and look at them.
class LogUploaderTest : public ::testing::Test {
 protected:
  // The clock, data folder and log path must be set before the first uploader() call, because
  // making the singleton loads the stored record. The user id "a/b c" and room id "../x" contain
  // characters that would change the path if they went into a file name as they are.
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    kivo::platform::SetDataRoot(root_.path());
    ZVCLog::setLogPath(root_.file("logs"));
    ZVCLog::setLogHook(&Hook);
    // Puts content into the log file before a test asks for a copy of it.
    Log("a first line");
    collector_.pointEnvironment(0);
    uploader()->setSDKInfo(1400000001, "a/b c");
    uploader()->setRoomId("../x");
    uploader()->setExtraInfo(20, "machine");
  }
  void TearDown() override {
    // Comes first, so that uploader work still pending runs while the hook and the fake clock are
    // in place. clock_ is a member of the fixture, and its address must be withdrawn before the
    // fixture is destroyed.
    uploader()->flushForTesting();
    ZVCLog::setLogHook(nullptr);
    SetClockSourceForTesting(nullptr);
  }

  static ZVCLogUploader* uploader() { return ZVCLogUploader::instance(); }
  // The text goes through "%s", so a percent sign in it is not read as a conversion. The flush
  // puts the line into the file at once, which the tests that measure file sizes rely on.
  static void Log(const std::string& text) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s", text.c_str());
    zvf_log_flush();
  }
  std::vector<ZVCLogSDKInfo> Records() {
    // Works on a local copy of the map, so looking up an app id without entries gives an empty
    // list and adds nothing to the uploader's own data.
    auto all = uploader()->recordsForTesting();
    return all[1400000001];
  }
  // Turns upload on with `max` uploads a day.
  static void Enable(uint32_t max = 10, uint32_t size = 10485760) { uploader()->setServerConfig(0, max, size); }
  // The first argument is the "off" flag: 1 stops uploads, 0 allows them. Recording goes on while
  // uploads are off. The default size of 10485760 bytes is 10 * 1024 * 1024.
  static void Disable() { uploader()->setServerConfig(1, 10, 10485760); }

  FakeClock clock_;
  kivo::test::TempDir root_;
  LogUploadCollector collector_;
};

TEST_F(LogUploaderTest, WithTheDefaultsNothingIsUploaded) {
  uploader()->tryUploadLog();
  uploader()->recordLogInfo();
  uploader()->flushForTesting();
  // The prefix "/" matches any target, so not even a sign request may have been made.
  EXPECT_EQ(collector_.requests("/"), 0);
  EXPECT_EQ(uploader()->infoForTesting().offUpload, 1u);
  // The copy is recorded for a later upload.
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(LogUploaderTest, RecordingsInOneSecondAreCountedAndNamesStayInsideTheLogFolder) {
  // The fake clock is not moved between the calls, so all three copies have the same time and need
  // a counter to keep their names apart.
  for (int i = 0; i < 3; ++i) uploader()->recordLogInfo();
  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  const std::string folder = ZVCLog::getLogPath();
  std::vector<std::string> names;
  for (const auto& r : records) {
    // rfind() with position 0 can match at the start alone, which makes this a "begins with" test.
    // The added slash keeps a sibling folder such as "logs2" from matching.
    EXPECT_EQ(r.fullpath.rfind(folder + "/", 0), 0u) << r.fullpath;
    EXPECT_TRUE(Exists(r.fullpath)) << r.fullpath;
    EXPECT_TRUE(r.needDelLog);
    // The record keeps the room id as given; the cleaning applies to the file name.
    EXPECT_EQ(r.roomId, "../x");
    names.push_back(BaseName(r.fullpath));
  }
  EXPECT_EQ(names[0].find('('), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("(1)"), std::string::npos) << names[1];
  EXPECT_NE(names[2].find("(2)"), std::string::npos) << names[2];
  for (const auto& name : names) {
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_NE(name[0], '.');
    // An allow list: whatever is not a letter, a digit or one of "._-()" fails, so a slash or a
    // space from the ids would be found.
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-()"),
              std::string::npos)
        << name;
    EXPECT_NE(name.find("_1400000001_"), std::string::npos) << name;
  }
  // The record is stored with all seven keys of each entry.
  json::Value stored = json::Deserialize(readLogConfigFromDisk());
  ASSERT_EQ(stored["uploadFileList"].ToArray().size(), 3u);
  json::Value first = stored["uploadFileList"].ToArray()[0];
  // The result -1 stands for no key missing.
  EXPECT_EQ(first.HasKeys({"sdkAppId", "userId", "roomId", "role", "deviceName", "fullpath", "needDelLog"}), -1);
  // The role was given to setExtraInfo() as the number 20 and is stored as text.
  EXPECT_EQ(first["role"].ToString(), "Anchor");
}

TEST_F(LogUploaderTest, AnExitUploadsTheCopyInBothVersionsAndReportsIt) {
  Enable();
  Log("line of the first room");
  uploader()->recordLogInfo();
  // The report is the last request of an upload, so its arrival shows that signing and storing are
  // done.
  ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == 1; }));
  // The collector has the report before the uploader has read the answer. The flush lets the
  // uploader finish its own part, which is deleting the copy, emptying the list and counting the
  // upload.
  uploader()->flushForTesting();
  auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].version, "v4");
  ASSERT_TRUE(uploads[0].unpacked);
  ASSERT_EQ(uploads[0].entries.size(), 1u);
  // The name inside the archive is the file name of the copy without its folder. It is kept here
  // because the record that held it is gone after the upload.
  const std::string copy = uploads[0].entries.begin()->first;
  EXPECT_FALSE(uploads[0].entries.begin()->second.empty());
  // The zip name is made of safe parts and ends in the platform name.
  EXPECT_EQ(uploads[0].fileName.rfind("1400000001_", 0), 0u) << uploads[0].fileName;
  EXPECT_EQ(uploads[0].fileName.find(".."), std::string::npos);
  EXPECT_NE(uploads[0].fileName.find("_ios.zip"), std::string::npos);
  json::Value report = json::Deserialize(collector_.reports()[0]);
  EXPECT_EQ(report["data"]["file_list"].ToString(), copy);
  EXPECT_EQ(report["data"]["userid"].ToString(), "a/b c");
  EXPECT_EQ(report["data"]["fileurl"].ToString(), "https://storage.invalid/" + uploads[0].fileName);
  // Uploaded: the copy is gone, the list is empty and one upload counted.
  EXPECT_FALSE(Exists(ZVCLog::getLogPath() + "/" + copy));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 1);
  EXPECT_EQ(CountLines("uploadFile succ, sdkappid:1400000001"), 1);

  // The same again through the version 5 storage.
  collector_.pointEnvironment(1);
  clock_.AdvanceMs(1000);
  uploader()->recordLogInfo();
  ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == 2; }));
  uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].version, "v5");
  ASSERT_TRUE(uploads[1].unpacked);
  EXPECT_EQ(json::Deserialize(collector_.reports()[1])["data"]["file_list"].ToString(),
            uploads[1].entries.begin()->first);
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 2);
  // The credentials of the sign replies appear in no log line.
  for (const char* secret : {LogUploadCollector::kSign, LogUploadCollector::kPolicy, LogUploadCollector::kQAk,
                             LogUploadCollector::kQSignature}) {
    EXPECT_EQ(CountLines(secret), 0) << secret;
  }
}

TEST_F(LogUploaderTest, AFailedStepKeepsTheRecordForTheNextStart) {
  Enable();
  LogUploadCollector::Knobs knobs;
  // The archive reaches the storage and just the last step fails. The upload must still not count,
  // and the copy must stay on disk.
  knobs.reportRetcode = 1;
  collector_.setKnobs(knobs);
  uploader()->recordLogInfo();
  ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == 1; }));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(Exists(records[0].fullpath));
  EXPECT_EQ(CountLines("tryUploadLog failure report, sdkappid:1400000001"), 1);
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 0);
  // The record is stored for a later process.
  EXPECT_EQ(json::Deserialize(readLogConfigFromDisk())["uploadFileList"].ToArray().size(), 1u);

  // Default knobs make every step succeed again. The retry takes the stored entry, so no new
  // recordLogInfo() is needed.
  collector_.setKnobs({});
  uploader()->tryUploadLog();
  ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == 2; }));
  uploader()->flushForTesting();
  EXPECT_TRUE(Records().empty());
}

TEST_F(LogUploaderTest, ALargeLogIsCutAndKeptAfterUpload) {
  // Uploads are off, so the record can be examined before the entry is used up.
  Disable();
  // Enough log that a fresh file stays far smaller than the cut one.
  for (int i = 0; i < 3000; ++i) Log("room line " + std::to_string(i * 7919 % 10007));
  // The stream is opened at its end, so tellg() gives the file size. This size becomes the limit,
  // which means that the log has just reached it when the recording starts.
  const uint32_t size = static_cast<uint32_t>(std::ifstream(zvf_log_file_path(), std::ios::ate).tellg());
  ASSERT_GT(size, 0u);
  uploader()->setServerConfig(1, 10, size);
  // Saved before the recording, so that the size check below looks at the same path after the cut.
  const std::string current = zvf_log_file_path();
  uploader()->recordLogInfo();
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  // A cut file is the log itself and not a duplicate, so deleting it after the upload would lose
  // those lines.
  EXPECT_FALSE(records[0].needDelLog);
  // Cut: the current file starts afresh (smaller than before).
  zvf_log_flush();
  // The margin of a quarter leaves room for lines logged since the cut.
  EXPECT_LT(std::ifstream(current, std::ios::ate).tellg(), static_cast<std::streamoff>(size / 4));
  const std::string cut = records[0].fullpath;
  ASSERT_TRUE(Exists(cut));
  EXPECT_GE(std::ifstream(cut, std::ios::ate).tellg(), static_cast<std::streamoff>(size));

  // Also puts the size limit back to 10485760, so the archive of the cut file fits.
  Enable();
  uploader()->tryUploadLog();
  ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == 1; }));
  uploader()->flushForTesting();
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(Exists(cut));
}

TEST_F(LogUploaderTest, The31stEntryTrimsTheListTo25AndDropsTheirCopies) {
  Disable();
  for (int i = 0; i < 30; ++i) uploader()->recordLogInfo();
  auto records = Records();
  ASSERT_EQ(records.size(), 30u);
  std::vector<std::string> oldest;
  // Going from 31 entries to 25 removes 6, and these are the first six paths of the list. They
  // must be read now, as the next recording drops them.
  for (int i = 0; i < 6; ++i) oldest.push_back(records[i].fullpath);
  uploader()->recordLogInfo();
  records = Records();
  ASSERT_EQ(records.size(), 25u);
  // All 31 recordings fall into the same fake second, so the newest copy must not take over the
  // name of one that is still listed.
  EXPECT_NE(records.back().fullpath, records.front().fullpath);
  for (const auto& path : oldest) EXPECT_FALSE(Exists(path)) << path;
  for (const auto& r : records) EXPECT_TRUE(Exists(r.fullpath)) << r.fullpath;
}

TEST_F(LogUploaderTest, TheDailyAllowanceEndsAndComesBackAfterUtcMidnight) {
  Enable(2);
  for (size_t i = 1; i <= 2; ++i) {
    clock_.AdvanceMs(1000);
    uploader()->recordLogInfo();
    // Waits for each report before the next recording, so the two uploads are counted one by one.
    ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == i; }));
  }
  uploader()->tryUploadLog();
  uploader()->flushForTesting();
  EXPECT_EQ(CountLines("tryUploadLog failure uploaded times(2) has limited today"), 1);
  // No copy without an upload left: nothing recorded, nothing requested.
  const int signs = collector_.requests("/sign");
  // With the allowance used up, recordLogInfo() does not even make a copy, unlike the case where
  // uploads are switched off.
  uploader()->recordLogInfo();
  uploader()->flushForTesting();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(collector_.requests("/sign"), signs);

  // The next UTC day.
  const int64_t ms = clock_.UtcMs();
  // Moves to one second past the next UTC midnight. At 22:00, ms % 86400000 is 79200000, so the
  // step is 7200000 + 1000 ms and the clock shows 00:00:01. At exactly midnight it moves a full
  // day and one second.
  clock_.AdvanceMs(86400000 - ms % 86400000 + 1000);
  uploader()->recordLogInfo();
  ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == 3; }));
  // The count went back to 0 with the new day and this upload made it 1; without the reset it
  // would be 3.
  EXPECT_EQ(uploader()->infoForTesting().uploadedTimes, 1);
}

TEST_F(LogUploaderTest, AZipTooLargeEvenAfterHalvingEmptiesTheList) {
  Disable();
  for (int i = 0; i < 4; ++i) uploader()->recordLogInfo();
  ASSERT_EQ(Records().size(), 4u);
  // Set after the recordings, because a limit of 1 byte in force during recordLogInfo() would cut
  // the log instead of copying it. Even an empty zip archive takes 22 bytes, so no number of files
  // can fit.
  Enable(10, 1);  // every archive is too large
  uploader()->tryUploadLog();
  uploader()->flushForTesting();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(CountLines("error tryCompressCnt <= 0"), 1);
  // The archive is measured before it is sent, so the storage sees no request.
  EXPECT_EQ(collector_.requests("/v4"), 0);
}

// A record left by an earlier process, read when the uploader is made.
class LogUploaderLoadTest : public ::testing::Test {
 protected:
  // Does not touch the uploader: its first instance() call reads the record, which the test has to
  // write beforehand.
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    kivo::platform::SetDataRoot(root_.path());
    ZVCLog::setLogPath(root_.file("logs"));
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "a line");
    zvf_log_flush();
    collector_.pointEnvironment(0);
  }
  void TearDown() override { SetClockSourceForTesting(nullptr); }

  FakeClock clock_;
  kivo::test::TempDir root_;
  LogUploadCollector collector_;
};

TEST_F(LogUploaderLoadTest, AStoredRecordIsRepairedAndOnlyFilesInsideTheLogFolderArePackedOrDeleted) {
  const std::string inside = ZVCLog::getLogPath() + "/kept_copy.kelm";
  std::ofstream(inside) << "log copy";
  const std::string outside = root_.file("secret.txt");
  std::ofstream(outside) << "not a log";
  // As text this path begins with the log folder, yet it leads to the same file as `outside`.
  // Comparing prefixes alone would accept it.
  const std::string climbing = ZVCLog::getLogPath() + "/../secret.txt";
  // Builds one list entry as JSON text. The path goes in without escaping, so it must not contain
  // quotes or backslashes. An incomplete entry lacks "needDelLog".
  auto entry = [](const std::string& path, bool complete) {
    std::string e = R"({"sdkAppId":1400000001,"userId":"u","roomId":"r","role":"","deviceName":"d","fullpath":")" +
                    path + "\"";
    return e + (complete ? R"(,"needDelLog":true})" : "}");
  };
  writeLogConfigToDisk(R"({"offUpload":false,"maxUploadTimes":-1,"maxLogSize":0,"uploadedTimes":-5,)"
                       R"("lastUploadTime":-3,"uploadFileList":[)" +
                       entry(inside, true) + "," + entry(inside, false) + "," + entry(outside, true) + "," +
                       entry(climbing, true) + "]}");
  // Must come after the write above, as the record is loaded here. Values out of range are
  // replaced: a daily maximum of -1 becomes 10, a size of 0 becomes 10485760, and the negative
  // count and time become 0.
  auto* uploader = ZVCLogUploader::instance();
  const auto info = uploader->infoForTesting();
  EXPECT_EQ(info.offUpload, 0u);
  EXPECT_EQ(info.maxUploadCount, 10u);
  EXPECT_EQ(info.maxLogSize, 10485760u);
  EXPECT_EQ(info.uploadedTimes, 0);
  EXPECT_EQ(info.lastUploadTime, 0);
  ASSERT_EQ(uploader->recordsForTesting()[1400000001].size(), 3u);  // the incomplete one is skipped

  // No setServerConfig() is needed, since the stored "offUpload":false already allows uploads.
  uploader->tryUploadLog();
  ASSERT_TRUE(WaitUntil([&] { return collector_.reports().size() == 1; }));
  uploader->flushForTesting();
  const auto uploads = collector_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Three entries were loaded and one file was packed, so the two paths outside the folder are
  // refused at packing and not at loading.
  ASSERT_EQ(uploads[0].entries.size(), 1u);
  EXPECT_EQ(uploads[0].entries.begin()->first, "kept_copy.kelm");
  EXPECT_EQ(uploads[0].entries.begin()->second, "log copy");
  EXPECT_FALSE(Exists(inside));
  // Both entries for this file ask for deletion with "needDelLog":true, and it must survive all
  // the same.
  EXPECT_TRUE(Exists(outside));
}

}  // namespace
}  // namespace zvmorvik
