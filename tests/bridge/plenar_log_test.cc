// The viewer log: what a reader of its files gets back, where the files go
// and which ones a new viewer removes.
#include "bridge/plenar_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/time/zvc_clock.h"
#include "bridge/bridge_test_util.h"
#include "support/test_support.h"

namespace kivo::bridge {
namespace {

namespace fs = std::filesystem;
using test::ConsoleCapture;
using test::DecipherLine;
using test::ReadLines;

// Local time `year-mon-day hh:mm:ss` plus `ms`, as milliseconds since the
// epoch (the log formats in the process's time zone).
int64_t LocalMs(int year, int mon, int day, int hh, int mm, int ss, int ms = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // A negative value lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000 + ms;
}

void SetModificationTime(const std::string& path, int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  // The call below sets access and modification time together; both get the same value.
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW changes a link's own time and not its target's, which the link test needs.
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// An existing file is emptied first. The stream is a temporary, so the file is closed when the
// statement ends.
void Touch(const std::string& path) { std::ofstream(path) << "x\n"; }

// Counts this process's descriptors that point below `dir`, by reading the links in /proc/self/fd.
// A link that cannot be read is passed over.
int OpenFilesUnder(const std::string& dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code readError;
    const fs::path target = fs::read_symlink(entry.path(), readError);
    // The added slash keeps out a neighbour whose name merely begins the same way, and also the
    // folder itself.
    if (!readError && target.string().rfind(dir + "/", 0) == 0) ++count;
  }
  return count;
}

class PlenarLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only named here, not created: the log makes the folder when it needs it, and one test checks
    // its mode.
    dir_ = tmp_.path() + "/PlenarLogs";
    log_ = PlenarLog::create("plenar-log-test");
    log_->setDirectoryForTesting(dir_);
    console_.Install(*log_);
  }
  void TearDown() override {
    log_->teardown();
    log_.reset();
    // The clock source is global and may point to clock_, which goes with the fixture. It is reset
    // last, once the log has been torn down and no longer needs the time.
    zvmorvik::SetClockSourceForTesting(nullptr);
  }
  void UseFakeClockAt(int64_t utcMs) {
    clock_.SetUtcMs(utcMs);
    zvmorvik::SetClockSourceForTesting(&clock_);
  }
  // Waits until every queued line is written (the file stays open).
  void Drain() { (void)log_->openFilePathForTesting(); }

  // Works for lines written under the default key only. A line that does not decipher fails the
  // test and leaves "<bad>" in its place, so the positions still match those in the file.
  std::vector<std::string> PlainLinesOf(const std::string& path) {
    std::vector<std::string> plain;
    for (const std::string& line : ReadLines(path)) {
      auto text = DecipherLine(line, PlenarLog::kDefaultKey, PlenarLog::kDefaultIV);
      EXPECT_TRUE(text.has_value()) << "undecipherable file line " << line;
      plain.push_back(text.value_or("<bad>"));
    }
    return plain;
  }

  test::TempDir tmp_;
  std::string dir_;
  std::shared_ptr<PlenarLog> log_;
  ConsoleCapture console_;
  zvmorvik::FakeClock clock_;
};

TEST_F(PlenarLogTest, EveryFileLineDeciphersToItsPlainLineAndConsoleCopy) {
  // The prefix "[yyyy-MM-dd HH:mm:ss.SSS] [T] " is 30 bytes, so a 33-byte
  // message makes a 64-byte plain line with its line feed: a whole number
  // of blocks, which must gain a full padding block.
  const std::vector<std::string> messages = {
      "hello",
      "",
      std::string(33, 'b'),
      "first\nsecond\r\nthird",            // one file line all the same
      "caf\xC3\xA9 \xF0\x9F\x8E\xA7 \xE2\x80\xA8 end",  // UTF-8 kept byte for byte
      std::string(1000, 'z'),
  };
  for (const std::string& message : messages) log_->log("T", message);
  log_->teardown();

  const std::string path = dir_ + "/" + PlenarLog::fileNameForDay(
                                             static_cast<int64_t>(std::time(nullptr)) * 1000);
  const std::vector<std::string> fileLines = ReadLines(path);
  // Equal counts show that the line breaks inside a message do not split its line in the file.
  ASSERT_EQ(messages.size(), fileLines.size());
  const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[T\] )");
  const std::vector<std::string> consoleLines = console_.Lines();
  ASSERT_EQ(messages.size(), consoleLines.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto sealed = test::DecodeBase64(fileLines[i]);
    ASSERT_TRUE(sealed.has_value());
    // The size is always a whole number of 16-byte blocks. "hello" makes 30 + 5 + 1 = 36 plain
    // bytes and so 48 sealed ones; the 64-byte line makes 80.
    EXPECT_EQ(0u, sealed->size() % 16);
    const auto plain = DecipherLine(fileLines[i], PlenarLog::kDefaultKey, PlenarLog::kDefaultIV);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(std::regex_search(*plain, stamp)) << *plain;
    EXPECT_EQ(messages[i] + "\n", plain->substr(30));
    // Whole blocks of plain text gain one whole block of padding.
    EXPECT_EQ(plain->size() / 16 * 16 + 16, sealed->size());
    // The console copy has a four-byte UTF-8 character in front and a line feed of its own after
    // the one that ends the plain line.
    EXPECT_EQ("\xF0\x9F\x90\xB1" + *plain + "\n", consoleLines[i]);
  }
  // Guards the premise of the padding case: if the prefix changed its length, the third message
  // would no longer fill whole blocks.
  ASSERT_EQ(64u, PlainLinesOf(path)[2].size());
}

TEST_F(PlenarLogTest, TimeStampAndFileNameFollowTheLocalClockToTheMillisecond) {
  // Single digits and the 45 ms show whether each field is padded with zeros: the last one must
  // read ".045".
  UseFakeClockAt(LocalMs(2024, 3, 5, 7, 8, 9, 45));
  log_->log("RTC", "enterRoom");
  Drain();
  EXPECT_EQ(dir_ + "/Plenar_2024-03-05.log", log_->openFilePathForTesting());
  log_->teardown();
  const auto lines = PlainLinesOf(dir_ + "/Plenar_2024-03-05.log");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("[2024-03-05 07:08:09.045] [RTC] enterRoom\n", lines[0]);
}

TEST_F(PlenarLogTest, FolderIsPrivateAndFilesAreOwnerOnly) {
  log_->log("API", "openViewer");
  log_->teardown();
  struct stat st {};
  ASSERT_EQ(0, stat(dir_.c_str(), &st));
  // The mask leaves only the permission bits, without the file type that st_mode also holds.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ASSERT_EQ(0, stat(entry.path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << entry.path();
    ++files;
  }
  // Without this count the loop above would also pass on an empty folder.
  EXPECT_EQ(1, files);
}

TEST_F(PlenarLogTest, LinesAroundMidnightLandInTwoFilesAndTheOldOneIsClosed) {
  UseFakeClockAt(LocalMs(2024, 6, 30, 23, 59, 59, 900));
  log_->log("T", "before midnight");
  Drain();
  EXPECT_EQ(dir_ + "/Plenar_2024-06-30.log", log_->openFilePathForTesting());
  // 59.900 s plus 200 ms crosses midnight by 100 ms, so the next line is stamped 00:00:00.100 on 1
  // July, in a month of its own.
  clock_.AdvanceMs(200);
  log_->log("T", "after midnight");
  Drain();
  EXPECT_EQ(dir_ + "/Plenar_2024-07-01.log", log_->openFilePathForTesting());
  // Only the new day's file is still open.
  EXPECT_EQ(1, OpenFilesUnder(dir_));
  log_->teardown();
  EXPECT_EQ(0, OpenFilesUnder(dir_));

  const auto before = PlainLinesOf(dir_ + "/Plenar_2024-06-30.log");
  const auto after = PlainLinesOf(dir_ + "/Plenar_2024-07-01.log");
  ASSERT_EQ(1u, before.size());
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ("[2024-06-30 23:59:59.900] [T] before midnight\n", before[0]);
  EXPECT_EQ("[2024-07-01 00:00:00.100] [T] after midnight\n", after[0]);
}

TEST_F(PlenarLogTest, AfterTeardownTheNextLineAppendsToTheSameDaysFile) {
  UseFakeClockAt(LocalMs(2024, 1, 10, 12, 0, 0));
  log_->log("T", "one");
  log_->teardown();
  // After a teardown no file is open, which shows as an empty path; the next line opens the file
  // again.
  EXPECT_EQ("", log_->openFilePathForTesting());
  EXPECT_EQ(0, OpenFilesUnder(dir_));
  log_->log("T", "two");
  Drain();
  EXPECT_EQ(dir_ + "/Plenar_2024-01-10.log", log_->openFilePathForTesting());
  log_->teardown();
  const auto lines = PlainLinesOf(dir_ + "/Plenar_2024-01-10.log");
  // A reopening that emptied the file would leave only the second line.
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("] one\n"));
  EXPECT_NE(std::string::npos, lines[1].find("] two\n"));
}

TEST_F(PlenarLogTest, TeardownOnTheLogQueueRunsInline) {
  // The console hook runs on the log queue: a teardown there must not wait
  // for itself.
  std::atomic<int> torn{0};
  // This takes the place of the fixture's capture, so nothing is collected in console_ here.
  log_->setConsoleForTesting([this, &torn](std::string_view) {
    log_->teardown();
    ++torn;
  });
  log_->log("T", "one");
  log_->log("T", "two");
  // Two lines mean two teardowns, each from inside the hook. Waiting on the counter lets a
  // teardown that blocks itself show up as a failed wait.
  ASSERT_TRUE(test::WaitUntil([&] { return torn.load() == 2; }));
  // The hook refers to the local counter and must be gone before the test returns.
  log_->setConsoleForTesting(nullptr);
  log_->teardown();
  const std::string path =
      dir_ + "/" + PlenarLog::fileNameForDay(static_cast<int64_t>(std::time(nullptr)) * 1000);
  // Both lines are in the file although it was closed between them.
  EXPECT_EQ(2u, ReadLines(path).size());
}

TEST_F(PlenarLogTest, CipherSettingApplesToLaterLinesAndABadKeyKeepsLinesOutOfTheFile) {
  UseFakeClockAt(LocalMs(2024, 2, 2, 9, 0, 0));
  // Both are 16 bytes long; the key "short" further down has 5 and is not usable.
  const std::string key = "0123456789abcdef", iv = "fedcba9876543210";
  log_->log("T", "default");
  // There is no wait before this call, so the change has to keep its place among the queued lines:
  // the one logged before it is still written under the default key.
  log_->setCipher(key, iv);
  log_->log("T", "custom");
  log_->setCipher("short", iv);
  log_->log("T", "not in the file");
  log_->teardown();

  const auto lines = ReadLines(dir_ + "/Plenar_2024-02-02.log");
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(DecipherLine(lines[0], PlenarLog::kDefaultKey, PlenarLog::kDefaultIV).has_value());
  const auto custom = DecipherLine(lines[1], key, iv);
  ASSERT_TRUE(custom.has_value());
  EXPECT_NE(std::string::npos, custom->find("] custom\n"));
  // A wrong key can by chance still give well-formed padding, so the test accepts either no text
  // at all or a text with a different ending.
  EXPECT_FALSE(DecipherLine(lines[1], PlenarLog::kDefaultKey, PlenarLog::kDefaultIV)
                   .value_or("")
                   .ends_with("] custom\n"));
  // The console still shows the line the file could not take.
  EXPECT_EQ(1u, console_.Matching("not in the file").size());
}

// Fixes the time at noon on 15 June 2024, so the ages given to files are exact and do not drift
// while a test runs.
class PlenarLogCleanTest : public PlenarLogTest {
 protected:
  void SetUp() override {
    PlenarLogTest::SetUp();
    now_ = LocalMs(2024, 6, 15, 12, 0, 0);
    UseFakeClockAt(now_);
    // The tests put entries into the folder before the log has run, so it has to exist already.
    fs::create_directories(dir_);
  }
  // Runs setup() and waits for its clean-up.
  void Clean() {
    // The clean-up runs on the log queue; waiting for the queue makes sure it is over before a
    // test looks at the folder.
    log_->setup();
    Drain();
  }
  bool Exists(const std::string& name) const {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link counts as present even when its target
    // is missing.
    return fs::exists(fs::symlink_status(dir_ + "/" + name, ec));
  }
  int64_t now_ = 0;
};

TEST_F(PlenarLogCleanTest, KeepsTodayAndTheSevenDaysBefore) {
  std::vector<std::string> names;
  for (int back = 0; back <= 9; ++back) {
    // Counts back from 15 to 6 June, so the day stays within the month.
    names.push_back(PlenarLog::fileNameForDay(LocalMs(2024, 6, 15 - back, 12, 0, 0)));
    Touch(dir_ + "/" + names.back());
  }
  Clean();
  for (int back = 0; back <= 9; ++back) {
    // Files 0 to 7 days old stay, eight in all; those of 7 and 6 June go.
    EXPECT_EQ(back <= 7, Exists(names[back])) << names[back];
  }
  EXPECT_EQ("Plenar_2024-06-08.log", names[7]);
}

TEST_F(PlenarLogCleanTest, UndatedAndForeignEntriesGoByModificationTime) {
  // Seven days are 604800 seconds. The table puts entries one second to either side: 604801 is
  // removed and 604799 is kept.
  const int64_t nowSeconds = now_ / 1000;
  struct Case {
    std::string name;
    bool directory;
    int64_t ageSeconds;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"Plenar_.log", false, 604801, true},
      {"Plenar_.log.keep", false, 604799, false},
      {"Plenar_2024-02-30.log", false, 604801, true},   // no such day
      {"Plenar_2024-02-31.log", false, 604799, false},  // no such day, young
      {"notes.txt", false, 604801, true},
      {"recent.txt", false, 10, false},
      {"old-folder", true, 604801, true},
      {"new-folder", true, 604799, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    if (c.directory) {
      fs::create_directories(path);
      // The folders are not empty, so removing an old one has to take its contents along.
      Touch(path + "/inside.txt");
    } else {
      Touch(path);
    }
    // Set last, because creating a file inside a folder renews the folder's own modification time.
    SetModificationTime(path, nowSeconds - c.ageSeconds);
  }
  // A dated name goes by its date whatever its modification time.
  const std::string dated = PlenarLog::fileNameForDay(now_ - 2 * 86400000LL);
  Touch(dir_ + "/" + dated);
  // Thirty days by modification time but two by name: judged by its time it would be removed.
  SetModificationTime(dir_ + "/" + dated, nowSeconds - 30 * 86400);

  Clean();
  for (const Case& c : cases) EXPECT_EQ(!c.removed, Exists(c.name)) << c.name;
  EXPECT_TRUE(Exists(dated));
}

TEST_F(PlenarLogCleanTest, AnOldLinkIsRemovedAsALinkAndItsTargetStays) {
  test::TempDir outside;
  const std::string targetFile = outside.file("precious.txt");
  const std::string targetDir = outside.file("folder");
  Touch(targetFile);
  fs::create_directories(targetDir);
  Touch(targetDir + "/inner.txt");
  fs::create_symlink(targetFile, dir_ + "/old-file-link");
  fs::create_symlink(targetDir, dir_ + "/old-folder-link");
  const int64_t old = now_ / 1000 - 2 * 604800;
  // Two weeks old, and this is the age of the link itself; the targets stay new.
  SetModificationTime(dir_ + "/old-file-link", old);
  SetModificationTime(dir_ + "/old-folder-link", old);

  Clean();
  EXPECT_FALSE(Exists("old-file-link"));
  EXPECT_FALSE(Exists("old-folder-link"));
  EXPECT_TRUE(fs::exists(targetFile));
  // The inner file would be gone if the clean-up had followed the folder link while deleting.
  EXPECT_TRUE(fs::exists(targetDir + "/inner.txt"));
}

TEST_F(PlenarLogCleanTest, MissingFolderIsCreatedPrivate) {
  // Undoes the folder made in SetUp, so that setup() starts with none.
  fs::remove_all(dir_);
  Clean();
  struct stat st {};
  ASSERT_EQ(0, stat(dir_.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

}  // namespace
}  // namespace kivo::bridge
