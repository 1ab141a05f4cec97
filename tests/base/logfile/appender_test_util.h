// Test fixture for the process-wide log appender: a temporary log folder, a
// fixed wall clock (2021-07-13 12:00:00 local time) and a clean appender
// state afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/log/zvc_log.h"
#include "base/logfile/log_file_reader.h"
#include "base/logfile/zvc_appender.h"
#include "support/test_support.h"

namespace kivo::test {

class AppenderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static int64_t Now() { return now_.load(); }
  static void SetNow(int64_t seconds) { now_.store(seconds); }
  // 2021-07-13 12:00:00 in local time.
  static int64_t FixedNoon();

  std::string dir() const { return tmp_.file("log"); }
  std::string LogFile(bool compress = true) const {
    return dir() + (compress ? "/Morvik_C_20210713.kelm" : "/Morvik_R_20210713.kelm");
  }
  std::string CacheFile(bool compress = true) const {
    return dir() + (compress ? "/Morvik_C.mmap2" : "/Morvik_R.mmap2");
  }
  std::string FileText(const std::string& path) const {
    return LogText(ParseLogFile(ReadFile(path), IsCompressedLogFile(path)));
  }
  // Waits for the writer's first pass after open; from then on it sleeps
  // until a wake-up.
  static void WaitWriterIdle() {
    ASSERT_TRUE(WaitUntil([] { return zvf_appender_writer_passes_for_testing() >= 1; }));
  }

  TempDir tmp_;

 private:
  static int64_t Clock() { return now_.load(); }
  static std::atomic<int64_t> now_;
};

// Counts the occurrences of `needle` in `hay`.
size_t CountOf(const std::string& hay, const std::string& needle);

// The start of the line that marks lines lost to a full cache.
constexpr char kOverflowMarker[] = "[F][ sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5, len: ";
// The sum of the dropped-line counts of the overflow markers in `text`;
// their number in *markers.
int DroppedByMarkers(const std::string& text, int* markers);

}  // namespace kivo::test

#define LOG_AT(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
