/*
 * Drives the log appender through its public calls, then reads the log and cache files back from
 * disk and checks their names, modes, blocks and text. The usual path is to open, log some lines,
 * flush so that the cached lines are in the file, and parse that file into items. The appender is
 * state shared by the whole process, so a test that wants a second real open must close the first
 * one. Time comes from the fixture's clock, set to noon of 13 July 2021, which is why file names
 * carry 20210713.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logfile/appender_test_util.h"
#include "base/logfile/zvc_appender.h"
#include "base/path/zvc_path.h"

namespace kivo::test {
namespace {

// Gives the permission bits only. A path that stat cannot read gives 0, which no caller expects,
// so a missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Whole seconds with the microseconds at 0, so ages one second apart stay distinct. A failed
// ASSERT leaves only this helper, and the test goes on.
void SetMtime(const std::string& path, int64_t seconds) {
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

void Touch(const std::string& path, size_t size = 1) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

using AppenderFileTest = AppenderTest;

TEST_F(AppenderFileTest, OpenCreatesCacheAndDailyFileNamedByCompression) {
  // Each kind has a cache and a log file of its own. The close at the end of the round matters: an
  // open while still open would only add a notice to the first file.
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", compress);
    LOG_AT(kLevelInfo, "hello %s", "file");
    zvf_log_flush();
    EXPECT_EQ(ZVCPath(CacheFile(compress)).file_size(), 153600u);
    EXPECT_EQ(ModeOf(CacheFile(compress)), 0600u);
    EXPECT_EQ(ModeOf(LogFile(compress)), 0600u);
    EXPECT_EQ(ModeOf(dir()), 0700u);
    EXPECT_STREQ(zvf_log_file_path(), LogFile(compress).c_str());

    const std::vector<LogItem> items = ParseLogFile(ReadFile(LogFile(compress)), compress);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().kind, compress ? LogItem::kCompressedBlock : LogItem::kRawText);
    const std::string text = LogText(items);
    EXPECT_NE(text.find("][hello file\n"), std::string::npos);
    EXPECT_NE(text.find("^^^^^^^^^^"), std::string::npos);
    EXPECT_NE(text.find("SDK_VERSION: "), std::string::npos);
    EXPECT_NE(text.find("log appender mode:0, use mmap:1\n"), std::string::npos);
    zvf_log_close();
    EXPECT_NE(FileText(LogFile(compress)).find("$$$$$$$$$$"), std::string::npos);
  }
}

TEST_F(AppenderFileTest, CleanCloseLeavesAZeroCache) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelInfo, "line before close");
  zvf_appender_close();
  EXPECT_EQ(ReadFile(CacheFile()), std::string(153600, '\0'));
  EXPECT_NE(FileText(LogFile()).find("line before close"), std::string::npos);
  // Closed: lines are dropped, close again is harmless.
  LOG_AT(kLevelError, "line after close");
  zvf_appender_close();
  EXPECT_EQ(FileText(LogFile()).find("line after close"), std::string::npos);
}

TEST_F(AppenderFileTest, FileGetsInfoAndAboveOnlyAndObeysItsSwitch) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", false);
  LOG_AT(kLevelDebug, "debug line");
  LOG_AT(kLevelVerbose, "verbose line");
  LOG_AT(kLevelInfo, "info line");
  zvf_log_set_file_log(false);
  LOG_AT(kLevelError, "error while file off");
  zvf_log_set_file_log(true);
  zvf_log_flush();
  const std::string text = FileText(LogFile(false));
  EXPECT_NE(text.find("info line"), std::string::npos);
  EXPECT_EQ(text.find("debug line"), std::string::npos);
  EXPECT_EQ(text.find("verbose line"), std::string::npos);
  EXPECT_EQ(text.find("error while file off"), std::string::npos);

  // The console shows a debug line when its switch is on and the global
  // level lets it through; the file still does not get it.
  zvf_log_set_console(true);
  // The fixture sets kLevelNone, yet the info line above reached the file: this level does not
  // hold info lines back from it.
  zvf_logger_set_level(kLevelVerbose);
  testing::internal::CaptureStderr();
  LOG_AT(kLevelDebug, "debug to console");
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("debug to console"), std::string::npos);
  zvf_log_flush();
  EXPECT_EQ(FileText(LogFile(false)).find("debug to console"), std::string::npos);
}

TEST_F(AppenderFileTest, WriterWakesPastAThirdOfTheCacheAndForFatalLines) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", false);
  // Lets the writer's first pass take the opening lines out and go to sleep; otherwise it could
  // move early lines to the file while the cache is being checked.
  WaitWriterIdle();
  const std::string body(900, 'b');
  // About 40 KB: below the wake mark, so the lines stay in the cache file.
  for (int i = 0; i < 40; ++i) LOG_AT(kLevelInfo, "early %02d %s", i, body.c_str());
  const std::string cache = ReadFile(CacheFile(false));
  // 3 starts a plain block, where a compressed cache starts with 5. The lines show in the cache
  // file without a flush because the appender writes into a mapping of it.
  EXPECT_EQ(cache[0], 3);
  EXPECT_NE(cache.find("early 39 "), std::string::npos);
  // Past 51,200 bytes the writer moves the block into the file (lines after
  // the crossing may start the next block and wait there).
  for (int i = 0; i < 20; ++i) LOG_AT(kLevelInfo, "late %02d %s", i, body.c_str());
  // At some 950 bytes a line, 51,200 is crossed near the 54th line, about the 14th late one. The
  // writer moves the block on its own thread, so the file is polled.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(FileText(LogFile(false)), "early ") == 40; }));
  EXPECT_NE(FileText(LogFile(false)).find("late 00 "), std::string::npos);

  // One fatal line wakes the writer at once, with the lines before it.
  LOG_AT(kLevelInfo, "quiet info line");
  LOG_AT(kLevelFatal, "loud fatal line");
  ASSERT_TRUE(WaitUntil([&] { return FileText(LogFile(false)).find("loud fatal line") != std::string::npos; }));
  const std::string text = FileText(LogFile(false));
  EXPECT_NE(text.find("quiet info line"), std::string::npos);
  // Late lines that waited in the cache were ahead of the fatal one, so by now all 20 are written,
  // each once.
  EXPECT_EQ(CountOf(text, "late "), 20u);
}

TEST_F(AppenderFileTest, FullCacheMarksDroppedLines) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", false);
  zvf_appender_setmode(kAppenderAsync);
  // Lines logged faster than the writer runs may hit the four-fifths mark;
  // then they are counted by a marker. Either way nothing is torn or lost
  // without a trace.
  const std::string body(4000, 'z');
  // About 800 KB against a cache of 153,600 bytes. How many lines are dropped depends on the
  // writer's pace, so only the sum is fixed: 170 kept must come with 30 dropped.
  for (int i = 0; i < 200; ++i) LOG_AT(kLevelInfo, "bulk %03d %s", i, body.c_str());
  zvf_log_flush();
  const std::string text = FileText(LogFile(false));
  const int kept = static_cast<int>(CountOf(text, "][bulk "));
  int markers = 0;
  EXPECT_EQ(kept + DroppedByMarkers(text, &markers), 200);
}

TEST_F(AppenderFileTest, SecondOpenOnlyWritesOneNotice) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  const std::string other = tmp_.file("other");
  zvf_appender_open(kAppenderAsync, other.c_str(), "Other", true);
  LOG_AT(kLevelInfo, "after second open");
  zvf_log_flush();
  const std::vector<LogItem> items = ParseLogFile(ReadFile(LogFile()), true);
  size_t notices = 0;
  for (const LogItem& item : items) {
    // The notice is a plain block even in a compressed file. Its whole text is compared, so a
    // wrong folder or prefix in it counts as no notice.
    if (item.kind == LogItem::kPlainBlock &&
        item.text == "appender has already been opened. dir:" + other + " nameprefix:Other") {
      ++notices;
    }
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_NE(LogText(items).find("after second open"), std::string::npos);
  EXPECT_FALSE(ZVCPath(other).exists());
}

TEST_F(AppenderFileTest, SyncModeWritesEachLineAsAPlainBlock) {
  // No flush follows: in sync mode the line must be in the file when the log call returns.
  zvf_appender_open(kAppenderSync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelWarn, "sync line");
  const std::vector<LogItem> items = ParseLogFile(ReadFile(LogFile()), true);
  ASSERT_FALSE(items.empty());
  // Sync mode writes plain blocks although compression was asked for, and gives them sequence 0, a
  // number the async compressed blocks skip when they wrap from 0xFFFF to 1.
  EXPECT_EQ(items.back().kind, LogItem::kPlainBlock);
  EXPECT_EQ(items.back().seq, 0);
  EXPECT_EQ(items.back().text.substr(0, 3), "[W]");
  EXPECT_NE(items.back().text.find("][sync line\n"), std::string::npos);
}

TEST_F(AppenderFileTest, CloseRenameMovesTheFileOnce) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelInfo, "to be renamed");
  // 7 is neither success nor failure, so the checks can tell a written result from an untouched
  // one.
  int result = 7;
  const std::string renamed = zvf_log_close_rename("_x", &result);
  EXPECT_EQ(renamed, dir() + "/Morvik_C_20210713_x.kelm");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ZVCPath(LogFile()).exists());
  EXPECT_NE(FileText(renamed).find("to be renamed"), std::string::npos);

  result = 7;
  // With nothing open there is no file to rename: the path is empty and the result is left alone,
  // so a caller must look at the path.
  EXPECT_STREQ(zvf_log_close_rename("_y", &result), "");
  EXPECT_EQ(result, 7);
}

TEST_F(AppenderFileTest, CloseRenameRefusesSuffixesThatLeaveTheFolder) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelInfo, "stays");
  zvf_log_flush();
  // Null, a climb out of the folder, a subfolder and bare dots. The refusal must come before the
  // close, or a bad suffix would stop the log.
  for (const char* suffix : {static_cast<const char*>(nullptr), "/../../escape", "_a/b", ".."}) {
    int result = 0;
    EXPECT_STREQ(zvf_appender_close_rename(suffix, &result), "");
    EXPECT_EQ(result, -1);
    result = 0;
    // For a copy, null is a valid way to ask for the current path, so the null round tries a slash
    // instead.
    EXPECT_STREQ(zvf_appender_close_copy(suffix == nullptr ? "/x" : suffix, &result), "");
    EXPECT_EQ(result, -1);
  }
  // Still open, still writing into the same file.
  LOG_AT(kLevelInfo, "still open");
  zvf_log_flush();
  EXPECT_NE(FileText(LogFile()).find("still open"), std::string::npos);
  EXPECT_EQ(ZVCPath(dir()).childs().size(), 2u);  // the log file and the cache
}

TEST_F(AppenderFileTest, CloseCopyKeepsTheSource) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelInfo, "copied line");
  zvf_log_flush();
  int result = 5;
  // No suffix means no copy: the path comes back, the result keeps its 5 and the log stays open.
  EXPECT_EQ(std::string(zvf_log_close_copy("", &result)), LogFile());
  EXPECT_EQ(result, 5);
  EXPECT_EQ(std::string(zvf_log_close_copy(nullptr, &result)), LogFile());
  LOG_AT(kLevelInfo, "still logging");  // nothing was closed

  const std::string copy = zvf_log_close_copy("_c", &result);
  EXPECT_EQ(copy, dir() + "/Morvik_C_20210713_c.kelm");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(copy), ReadFile(LogFile()));
  EXPECT_NE(FileText(copy).find("still logging"), std::string::npos);
  EXPECT_EQ(std::string(zvf_log_close_copy("_d", &result)), LogFile());  // closed now
}

TEST_F(AppenderFileTest, ClockBackKeepsTheLastFileAndAJumpForwardIsNoted) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelInfo, "at noon");
  zvf_log_flush();
  zvf_appender_close();

  // A day back: the new name would be of the 12th, but lines go on in the
  // file opened last.
  SetNow(FixedNoon() - 86400);
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelInfo, "after clock went back");
  zvf_log_flush();
  EXPECT_FALSE(ZVCPath(dir() + "/Morvik_C_20210712.kelm").exists());
  EXPECT_NE(FileText(LogFile()).find("after clock went back"), std::string::npos);
  EXPECT_EQ(FileText(LogFile()).find("last log file:"), std::string::npos);
  zvf_appender_close();

  // Forward by a day while open: the notice block, and the date of the open.
  SetNow(FixedNoon());
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  // Writes at noon, which gives the jump its starting time: the next write is 86,400 seconds on,
  // the time_diff expected below.
  zvf_log_flush();
  SetNow(FixedNoon() + 86400);
  LOG_AT(kLevelInfo, "a day later");
  zvf_log_flush();
  EXPECT_FALSE(ZVCPath(dir() + "/Morvik_C_20210714.kelm").exists());
  const std::vector<LogItem> items = ParseLogFile(ReadFile(LogFile()), true);
  size_t notices = 0;
  for (const LogItem& item : items) {
    if (item.kind == LogItem::kPlainBlock && item.text.rfind("[F][ last log file:" + LogFile() + " from ", 0) == 0) {
      EXPECT_NE(item.text.find(", time_diff:86400, tick_diff:"), std::string::npos) << item.text;
      ++notices;
    }
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_NE(LogText(items).find("a day later"), std::string::npos);
}

TEST_F(AppenderFileTest, ExpiryDeletesOnlyOldLogFiles) {
  ASSERT_TRUE(ZVCPath(dir() + "/dump_day/inner").create_directory());
  const int64_t now = Now();
  Touch(dir() + "/ten_days.kelm");
  // Exactly ten days, 864,000 seconds, is still kept; one second more, as for the next file, is
  // too old.
  SetMtime(dir() + "/ten_days.kelm", now - 864000);
  Touch(dir() + "/older.kelm");
  SetMtime(dir() + "/older.kelm", now - 864001);
  Touch(dir() + "/ancient.txt");
  SetMtime(dir() + "/ancient.txt", now - 5000000);
  Touch(dir() + "/dump_day/1.dump");
  // Set after the dump is in place, because adding a file renews the folder's time. At 900,000
  // seconds the folder is past the limit, though the dump inside it is new.
  SetMtime(dir() + "/dump_day", now - 900000);

  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  EXPECT_TRUE(ZVCPath(dir() + "/ten_days.kelm").exists());
  EXPECT_FALSE(ZVCPath(dir() + "/older.kelm").exists());
  EXPECT_TRUE(ZVCPath(dir() + "/ancient.txt").exists());
  EXPECT_FALSE(ZVCPath(dir() + "/dump_day/1.dump").exists());
  EXPECT_TRUE(ZVCPath(dir() + "/dump_day/inner").is_directory());
}

TEST_F(AppenderFileTest, SizeCapDeletesTheOldestLogFiles) {
  ASSERT_TRUE(ZVCPath(dir()).create_directory());
  const int64_t now = Now();
  constexpr size_t k25MiB = 25u * 1024 * 1024;
  for (int i = 0; i < 10; ++i) {
    const std::string path = dir() + "/old" + std::to_string(i) + ".kelm";
    Touch(path, 0);
    ASSERT_EQ(truncate(path.c_str(), k25MiB), 0);  // sparse: no real 25 MiB written
    // Comes after the truncate, which would renew the time. The steps of one second make old0 the
    // oldest and old9 the newest.
    SetMtime(path, now - 1000 + i);
  }
  Touch(dir() + "/older_than_all.txt", 10);
  SetMtime(dir() + "/older_than_all.txt", now - 2000);

  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  for (int i = 0; i < 10; ++i) {
    // Ten files make 250 MiB. Deleting starts at the oldest and is still going on at 175 MiB; with
    // old0 to old3 gone, 150 MiB is left and it stops.
    EXPECT_EQ(ZVCPath(dir() + "/old" + std::to_string(i) + ".kelm").exists(), i >= 4) << i;
  }
  EXPECT_TRUE(ZVCPath(dir() + "/older_than_all.txt").exists());
}

// Links planted in the log folder: expiry and the size cap neither follow
// nor count them, so nothing outside the folder is deleted or weighed.
TEST_F(AppenderFileTest, ExpiryAndSizeCapSkipLinks) {
  ASSERT_TRUE(ZVCPath(dir()).create_directory());
  const std::string outside = tmp_.file("outside");
  ASSERT_TRUE(ZVCPath(outside).create_directory());
  const int64_t now = Now();
  Touch(outside + "/victim.kelm");
  SetMtime(outside + "/victim.kelm", now - 2000000);
  Touch(outside + "/victim.dump");
  Touch(outside + "/huge.kelm", 0);
  // As much as the ten files of the size cap test: weighed through its link, it would set off
  // trimming and could cost mine.kelm, which is too young to expire.
  ASSERT_EQ(truncate((outside + "/huge.kelm").c_str(), 250u * 1024 * 1024), 0);  // sparse
  // Done last, since the files just made renewed the time. Through its link this folder looks like
  // an expired day folder with a dump in it.
  SetMtime(outside, now - 2000000);
  ASSERT_EQ(symlink(outside.c_str(), (dir() + "/old_day").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim.kelm").c_str(), (dir() + "/old_link.kelm").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/huge.kelm").c_str(), (dir() + "/huge_link.kelm").c_str()), 0);
  Touch(dir() + "/mine.kelm", 10);
  SetMtime(dir() + "/mine.kelm", now - 1000);

  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  EXPECT_TRUE(ZVCPath(outside + "/victim.kelm").exists());
  EXPECT_TRUE(ZVCPath(outside + "/victim.dump").exists());
  EXPECT_EQ(ZVCPath(outside + "/huge.kelm").file_size(), 250u * 1024 * 1024);
  // The folder holds 10 bytes of its own: nothing of it is trimmed.
  EXPECT_TRUE(ZVCPath(dir() + "/mine.kelm").exists());
  EXPECT_TRUE(ZVCPath(dir() + "/old_link.kelm").is_symlink());
  EXPECT_TRUE(ZVCPath(dir() + "/huge_link.kelm").is_symlink());
}

TEST_F(AppenderFileTest, TornCacheIsNotAdoptedAndAShortOneIsExtended) {
  ASSERT_TRUE(ZVCPath(dir()).create_directory());
  std::string torn(153600, '\0');
  torn[0] = 5;
  torn[5] = torn[6] = torn[7] = '\xff';  // length far past the mapping
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the appender maps it.
  std::ofstream(CacheFile(), std::ios::binary) << torn;
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  zvf_log_flush();
  // The begin notice comes with an adopted leftover, so its absence shows the block was refused.
  EXPECT_EQ(FileText(LogFile()).find("begin of mmap"), std::string::npos);
  zvf_appender_close();

  std::ofstream(CacheFile(false), std::ios::binary) << std::string(1000, '\0');
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", false);
  zvf_log_flush();
  EXPECT_EQ(ZVCPath(CacheFile(false)).file_size(), 153600u);
  EXPECT_NE(FileText(LogFile(false)).find("use mmap:1"), std::string::npos);
}

TEST_F(AppenderFileTest, UnwritableCacheFallsBackToMemory) {
  // A folder cannot be opened for writing, so there is nothing to map, and lines pass through
  // memory to the same log file.
  ASSERT_TRUE(ZVCPath(CacheFile()).create_directory());  // a folder where the cache goes
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  LOG_AT(kLevelInfo, "kept in memory");
  zvf_log_flush();
  const std::string text = FileText(LogFile());
  EXPECT_NE(text.find("log appender mode:0, use mmap:0"), std::string::npos);
  EXPECT_NE(text.find("kept in memory"), std::string::npos);
}

TEST_F(AppenderFileTest, DumpWritesTheBytesAndAHexView) {
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  const char data[] = {'A', 'B', 'C', '\x01'};
  const std::string view = zvf_logger_dump(data, sizeof(data));
  const std::string path = dir() + "/20210713/20210713120000_4.dump";
  EXPECT_EQ(ReadFile(path), std::string(data, sizeof(data)));
  // Two rows, three columns a byte: hex above, the character below. Byte 0x01 cannot be printed
  // and shows as a blank, so C is followed by five spaces.
  EXPECT_EQ(view, "\n dump file to " + path + " :\n41 42 43 01\nA  B  C     \n");
  EXPECT_STREQ(zvf_logger_dump(nullptr, 3), "");
  EXPECT_STREQ(zvf_logger_dump(data, 0), "");
}

TEST_F(AppenderFileTest, PathQueries) {
  char buf[512];
  std::vector<std::string> names;
  EXPECT_FALSE(zvf_appender_get_current_log_path(buf, sizeof(buf)));
  EXPECT_FALSE(zvf_appender_getfilepath_from_timespan(1, "Morvik_C", names));
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", true);
  ASSERT_TRUE(zvf_appender_get_current_log_path(buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf), dir());
  char small[4];
  // Room for three characters and the ending 0. The cut path still returns true, so a caller
  // cannot tell from the result.
  ASSERT_TRUE(zvf_appender_get_current_log_path(small, sizeof(small)));
  EXPECT_EQ(std::string(small), dir().substr(0, 3));
  EXPECT_FALSE(zvf_appender_get_current_log_path(nullptr, 10));
  EXPECT_FALSE(zvf_appender_get_current_log_cache_path(buf, sizeof(buf)));
  ASSERT_TRUE(zvf_appender_getfilepath_from_timespan(1, "Morvik_C", names));
  // One day before the 13th. The name is worked out, not looked up: no such file was made here.
  EXPECT_EQ(names, std::vector<std::string>{dir() + "/Morvik_C_20210712.kelm"});
}

TEST_F(AppenderFileTest, CacheDirectoryFilesMoveIntoTheLogDirectory) {
  const std::string cache = tmp_.file("cache");
  ASSERT_TRUE(ZVCPath(cache).create_directory());
  // A file left in the cache directory by an earlier run.
  std::ofstream(cache + "/Morvik_C_20210713.kelm", std::ios::binary) << "earlier bytes";
  zvf_appender_open_with_cache(kAppenderAsync, cache, dir(), "Morvik", true);
  char buf[512];
  ASSERT_TRUE(zvf_appender_get_current_log_cache_path(buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf), cache);
  EXPECT_TRUE(ZVCPath(cache + "/Morvik_C.mmap2").exists());
  LOG_AT(kLevelInfo, "through the cache folder");
  zvf_log_flush();
  EXPECT_FALSE(ZVCPath(cache + "/Morvik_C_20210713.kelm").exists());
  const std::string bytes = ReadFile(LogFile());
  ASSERT_EQ(bytes.rfind("earlier bytes", 0), 0u);
  // The 13 characters of the earlier file stay ahead of the new blocks. They are cut off before
  // parsing because the reader takes only whole blocks in a compressed file.
  EXPECT_NE(LogText(ParseLogFile(bytes.substr(13), true)).find("through the cache folder"),
            std::string::npos);
  std::vector<std::string> names;
  ASSERT_TRUE(zvf_appender_getfilepath_from_timespan(0, "Morvik_C", names));
  // Log folder first, then the cache folder; the second path is listed though its file is gone.
  EXPECT_EQ(names, (std::vector<std::string>{LogFile(), cache + "/Morvik_C_20210713.kelm"}));
}

// Room cores copy the log for their reports on their own threads: each
// closes it, copies the file and opens it again. Done from several threads
// at once while another holder keeps the cache file locked (a second
// process on the same data folder), a later open logged its failure to map
// the file into the appender an earlier one had just opened, under the
// buffer lock it held itself: the thread and every logger after it waited
// for good.
TEST_F(AppenderFileTest, ReopeningFromSeveralThreadsAtOnceNeverStops) {
  zvf_logger_set_level(kLevelInfo);
  const std::string log_dir = dir();
  ASSERT_TRUE(ZVCPath(log_dir).create_directory());
  const int holder = open(CacheFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  // flock belongs to the open file, not to the process, so this descriptor shuts out the
  // appender's own open of the cache just as a second process would.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  zvf_appender_open(kAppenderAsync, log_dir.c_str(), "Morvik", true);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string suffix = "_t" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        int result = 0;
        // The result is not checked: another thread may have closed the log already, and then
        // nothing is copied.
        zvf_appender_close_copy(suffix.c_str(), &result);
        zvf_appender_open(kAppenderAsync, log_dir.c_str(), "Morvik", true);
        LOG_AT(kLevelInfo, "thread %d round %d", t, round);
      }
      finished.fetch_add(1);
    });
  }
  // join has no time limit, so the threads are counted as they end and a standstill shows after 60
  // seconds.
  if (!WaitUntil([&] { return finished.load() == kThreads; }, std::chrono::seconds(60))) {
    // The threads cannot be joined: end here rather than hang at exit.
    fprintf(stderr, "only %d of %d reopening threads ended\n", finished.load(), kThreads);
    // _Exit flushes no streams, so the message and the test output so far are pushed out here.
    fflush(nullptr);
    std::_Exit(1);
  }
  for (auto& thread : threads) thread.join();
  LOG_AT(kLevelInfo, "after the reopening");
  zvf_log_flush();
  zvf_appender_close();
  const std::string text = FileText(LogFile());
  EXPECT_NE(text.find("after the reopening"), std::string::npos);
  // Held until now because closing the descriptor releases the lock.
  close(holder);
}

}  // namespace
}  // namespace kivo::test
