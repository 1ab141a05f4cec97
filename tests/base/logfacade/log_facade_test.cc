// The log facade. It initialises once per process, so each test moves the
// log folder explicitly; ctest runs every test in its own process.
#include "base/logfacade/zvc_log_facade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unzip.h>

#include <any>
#include <fstream>
#include <map>
#include <mutex>

#include "base/logfacade/zvc_log_utils.h"
#include "base/logfile/appender_test_util.h"
#include "base/path/zvc_path.h"
#include "platform/application.h"
#include "platform/data_root.h"
#include "platform/notification_center.h"

namespace kivo::test {
namespace {

// Drives the process-wide log facade against a data root and log folders inside a temporary
// directory, then reads back the files it leaves there. The logging tests name a folder, write a
// line, force the cached text out by a flush, slice, copy or notification, and search the day's
// file for it. The last two tests cover the zip helper, the uploader's config and the data report
// path, which resolve under the data root set in SetUp.
class LogFacadeTest : public AppenderTest {
 protected:
  void SetUp() override {
    AppenderTest::SetUp();
    root_ = tmp_.file("root");
    kivo::platform::SetDataRoot(root_);
  }
  void TearDown() override {
    AppenderTest::TearDown();
    kivo::platform::SetDataRoot("");
  }
  std::string Folder(const std::string& name) const { return tmp_.file(name); }
  // Names the day's file: "C" for compressed, "R" for plain. The date is a literal, so the name
  // matches only while the logger's clock stands on that day.
  static std::string Today(const std::string& folder, const char* kind = "C") {
    return folder + "/Morvik_" + kind + "_20210713.kelm";
  }

  std::string root_;
};

// Records the path-changed notifications while alive.
class PathChanges {
 public:
  PathChanges() {
    // The observer captures this, so it must be removed before the object goes; the destructor
    // does that with the token kept here.
    token_ = kivo::platform::NotificationCenter::Default().AddObserver(
        kZVCLogPathChangedNotification, [this](const kivo::platform::Notification& n) {
          std::lock_guard<std::mutex> lock(mutex_);
          // at() throws if a key is absent and any_cast throws if the value is not a std::string,
          // so a changed payload does not pass unnoticed.
          seen_.push_back({std::any_cast<std::string>(n.user_info.at(kZVCLogPath_Old)),
                           std::any_cast<std::string>(n.user_info.at(kZVCLogPath_New))});
        });
  }
  ~PathChanges() { kivo::platform::NotificationCenter::Default().RemoveObserver(token_); }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  uint64_t token_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST_F(LogFacadeTest, InitOpensTheDocumentsLogFolderWithTheConsoleOn) {
  // A path that is already set means init has run in this process, and its first-time effects can
  // no longer be seen.
  if (!ZVCLog::getLogPath().empty()) GTEST_SKIP() << "the facade was initialised earlier";
  EXPECT_EQ(ZVCLog::getLevel(), 0);
  testing::internal::CaptureStderr();
  ZVCLog::init();
  // The console is what this line checks, so it is captured from standard error; the file is
  // checked separately with the line after it.
  LOG_AT(kLevelDebug, "first line after init");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("first line after init"),
            std::string::npos);
  const std::string expected = root_ + "/Documents/log";
  EXPECT_EQ(ZVCLog::getLogPath(), expected);
  LOG_AT(kLevelInfo, "into the default file");
  // Lines may still sit in the cache, so the file is read only after a flush.
  zvf_log_flush();
  EXPECT_EQ(ZVCLog::getLogFilePath(), Today(expected));
  EXPECT_NE(FileText(Today(expected)).find("into the default file"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/Documents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFacadeTest, SetLogPathMovesTheFolderAndNotifiesOnce) {
  ZVCLog::setLogPath(Folder("a"));
  EXPECT_EQ(ZVCLog::getLogPath(), Folder("a"));
  // Created after the first move, so only later changes are recorded. Setting the same folder
  // again must add none.
  PathChanges changes;
  ZVCLog::setLogPath(Folder("a"));
  EXPECT_TRUE(changes.seen().empty());

  ZVCLog::setLogPath(Folder("b"));
  ASSERT_EQ(changes.seen().size(), 1u);
  EXPECT_EQ(changes.seen()[0], std::make_pair(Folder("a"), Folder("b")));
  LOG_AT(kLevelInfo, "in the new folder");
  zvf_log_flush();
  EXPECT_NE(FileText(Today(Folder("b"))).find("in the new folder"), std::string::npos);

  // A path naming a file is refused; nothing moves.
  std::ofstream(Folder("plain.txt")) << "x";
  ZVCLog::setLogPath(Folder("plain.txt"));
  EXPECT_EQ(ZVCLog::getLogPath(), Folder("b"));
  EXPECT_EQ(changes.seen().size(), 1u);
}

TEST_F(LogFacadeTest, CompressionSwitchReopensWithTheOtherKind) {
  ZVCLog::setLogPath(Folder("c"));
  ZVCLog::setLogCompressEnable(true);  // unchanged: nothing happens
  ZVCLog::setLogCompressEnable(false);
  LOG_AT(kLevelInfo, "plain now");
  zvf_log_flush();
  EXPECT_NE(FileText(Today(Folder("c"), "R")).find("plain now"), std::string::npos);
  // Each kind has its own cache file, and switching leaves the other one in place, so both exist
  // once the folder has been used in both modes.
  EXPECT_TRUE(ZVCPath(Folder("c") + "/Morvik_R.mmap2").exists());
  EXPECT_TRUE(ZVCPath(Folder("c") + "/Morvik_C.mmap2").exists());
  ZVCLog::setLogCompressEnable(true);
  LOG_AT(kLevelInfo, "compressed again");
  zvf_log_flush();
  EXPECT_NE(FileText(Today(Folder("c"))).find("compressed again"), std::string::npos);
}

TEST_F(LogFacadeTest, SliceCutsTheFileAndGoesOnInAFreshOne) {
  ZVCLog::setLogPath(Folder("d"));
  LOG_AT(kLevelInfo, "before slice");
  // A value the calls under test do not return, so it shows whether result was written: an empty
  // suffix is refused and leaves it at -7, while success writes 0.
  int result = -7;
  EXPECT_EQ(ZVCLog::sliceLogFile("", &result), "");
  EXPECT_EQ(result, -7);
  // No flush comes first, so the slice itself has to bring the cached line into the file it cuts
  // off. The suffix goes between the date and the extension.
  const std::string sliced = zvmorvik::sliceLogFile("_r1", &result);
  EXPECT_EQ(sliced, Folder("d") + "/Morvik_C_20210713_r1.kelm");
  EXPECT_EQ(result, 0);
  EXPECT_NE(FileText(sliced).find("before slice"), std::string::npos);
  LOG_AT(kLevelInfo, "after slice");
  zvf_log_flush();
  // The cut file took the new name, so logging goes on under the day's usual name with none of the
  // earlier text.
  const std::string fresh = FileText(Today(Folder("d")));
  EXPECT_NE(fresh.find("after slice"), std::string::npos);
  EXPECT_EQ(fresh.find("before slice"), std::string::npos);
}

TEST_F(LogFacadeTest, CopyKeepsLoggingIntoTheSameFile) {
  ZVCLog::setLogPath(Folder("e"));
  LOG_AT(kLevelInfo, "before copy");
  int result = -7;
  // Like the slice, the copy must include the cached line without a flush. Unlike the slice, it
  // leaves the source as it is: the source ends up with both lines, the copy only with the first.
  const std::string copy = zvmorvik::copyLogFile("_c1", &result);
  EXPECT_EQ(copy, Folder("e") + "/Morvik_C_20210713_c1.kelm");
  EXPECT_EQ(result, 0);
  EXPECT_NE(FileText(copy).find("before copy"), std::string::npos);
  LOG_AT(kLevelInfo, "after copy");
  zvf_log_flush();
  const std::string source = FileText(Today(Folder("e")));
  EXPECT_NE(source.find("before copy"), std::string::npos);
  EXPECT_NE(source.find("after copy"), std::string::npos);
  EXPECT_EQ(FileText(copy).find("after copy"), std::string::npos);
}

TEST_F(LogFacadeTest, ResignActiveFlushesTheCache) {
  ZVCLog::setLogPath(Folder("f"));
  // Empties the cache first, so the line logged next is what the notification has to bring out.
  zvf_log_flush();
  LOG_AT(kLevelInfo, "flushed on resign");
  kivo::platform::NotificationCenter::Default().Post(
      kivo::platform::kApplicationWillResignActiveNotification);
  // Read straight after Post with no wait, so the flush must be finished by the time Post returns.
  EXPECT_NE(FileText(Today(Folder("f"))).find("flushed on resign"), std::string::npos);
}

// Reads an archive into a map from entry name to content. A file that cannot be opened gives the
// same empty map as an archive without entries, so a caller that cares must also check that the
// file exists.
std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::map<std::string, std::string> entries;
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) return entries;
  // The step past the last entry returns a code other than UNZ_OK, which ends the loop; an error
  // ends it the same way.
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[256];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
    std::string data(info.uncompressed_size, '\0');
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      const int n = data.empty() ? 0 : unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size()));
      // unzReadCurrentFile returns a negative code on failure. Such an entry is kept with empty
      // content, so a comparison with the expected text fails.
      data.resize(n > 0 ? static_cast<size_t>(n) : 0);
      unzCloseCurrentFile(zip);
    }
    entries[name] = data;
  }
  unzClose(zip);
  return entries;
}

TEST_F(LogFacadeTest, ZipHoldsTheFilesAtItsTopLevel) {
  // ofstream does not create directories, so both must exist before the files are written. They
  // differ to show that the entries carry only the file names, without the folders.
  ASSERT_TRUE(ZVCPath(Folder("a")).create_directory());
  ASSERT_TRUE(ZVCPath(Folder("b")).create_directory());
  std::ofstream(Folder("a/x.kelm"), std::ios::binary) << "first file";
  std::ofstream(Folder("b/y.kelm"), std::ios::binary) << "second file";
  std::string zip_path;
  ASSERT_TRUE(zvmorvik::compressFileToZip({Folder("a/x.kelm"), Folder("b/y.kelm")}, "logs", zip_path));
  EXPECT_EQ(zip_path, root_ + "/Library/Caches/logs.zip");
  EXPECT_EQ(ReadZip(zip_path), (std::map<std::string, std::string>{{"x.kelm", "first file"},
                                                                    {"y.kelm", "second file"}}));
  struct stat st {};
  ASSERT_EQ(stat(zip_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No input is still a success and leaves a real archive. The is_file check is needed because
  // ReadZip alone would not tell it from no file.
  EXPECT_TRUE(zvmorvik::compressFileToZip({}, "empty", zip_path));
  EXPECT_TRUE(ReadZip(zip_path).empty());
  EXPECT_TRUE(ZVCPath(zip_path).is_file());

  // A missing input makes the call fail, but the archive path is still handed back.
  EXPECT_FALSE(zvmorvik::compressFileToZip({Folder("a/x.kelm"), Folder("missing.kelm")}, "part", zip_path));
  EXPECT_EQ(zip_path, root_ + "/Library/Caches/part.zip");

  // A name with a slash or ".." is refused, and the path is cleared: it still held part.zip from
  // the call before.
  for (const char* bad : {"../escape", "sub/name", ".."}) {
    EXPECT_FALSE(zvmorvik::compressFileToZip({Folder("a/x.kelm")}, bad, zip_path)) << bad;
    EXPECT_EQ(zip_path, "");
  }
  // "../escape" joined to Library/Caches would have come out here, one folder up.
  EXPECT_FALSE(ZVCPath(root_ + "/Library/escape.zip").exists());
}

TEST_F(LogFacadeTest, UploaderConfigAndDataReportPath) {
  // The data root is new for this test, so there is no config yet, and reading it gives an empty
  // string rather than an error.
  EXPECT_EQ(zvmorvik::readLogConfigFromDisk(), "");
  EXPECT_TRUE(zvmorvik::writeLogConfigToDisk("{\"upload\":1}"));
  EXPECT_EQ(zvmorvik::readLogConfigFromDisk(), "{\"upload\":1}");
  EXPECT_EQ(zvmorvik::getDataReportFilePath(), root_ + "/Library/datareport.mmap");
  EXPECT_TRUE(ZVCPath(root_ + "/Library").is_directory());
}

}  // namespace
}  // namespace kivo::test
