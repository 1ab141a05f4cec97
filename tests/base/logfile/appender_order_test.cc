// The log file under load: lines and blocks keep their order while the
// writer thread and host flushes run at once, overload is marked once per
// episode with the count of the lines it cost, and the test reader refuses
// anything in a compressed file that is not a whole block.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>

#include "base/logfile/appender_test_util.h"
#include "base/logfile/zvc_auto_buffer.h"
#include "base/logfile/zvc_log_buffer.h"

namespace kivo::test {
namespace {

using AppenderOrderTest = AppenderTest;

// Every "stress t=<thread> n=<number>" line of `text` in file order.
std::vector<std::pair<int, int>> StressLines(const std::string& text) {
  std::vector<std::pair<int, int>> lines;
  for (size_t at = text.find("stress t="); at != std::string::npos;
       at = text.find("stress t=", at + 1)) {
    // (sscanf would measure the whole rest of the text for every line.)
    const char* p = text.c_str() + at + strlen("stress t=");
    char* end = nullptr;
    const long t = strtol(p, &end, 10);
    if (strncmp(end, " n=", 3) != 0) continue;
    const long n = strtol(end + 3, &end, 10);
    lines.emplace_back(static_cast<int>(t), static_cast<int>(n));
  }
  return lines;
}

class AppenderOrderStressTest : public AppenderTest, public ::testing::WithParamInterface<bool> {};

// Loggers, the writer thread and a host flushing in a loop all move blocks
// into the file at once.
TEST_P(AppenderOrderStressTest, LinesAndBlocksStayInOrderWhileTheHostFlushes) {
  const bool compress = GetParam();
  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", compress);
  constexpr int kLoggers = 4;
  constexpr int kLines = 2500;
  // Loggers wait for the flusher every so many lines, so the cache never
  // reaches four fifths (4 x 150 lines of ~110 bytes < 122,880 bytes) and
  // every line must reach the file.
  constexpr int kLinesPerFlush = 150;
  std::atomic<bool> done{false};
  std::atomic<int> flushes{0};
  // Each round wakes the writer and flushes on this thread too, so the two
  // keep meeting over the cache.
  std::thread flusher([&] {
    while (!done.load()) {
      zvf_appender_flush();
      zvf_log_flush();
      flushes.fetch_add(1);
    }
  });
  std::vector<std::thread> loggers;
  const std::string pad(60, 'p');
  for (int t = 0; t < kLoggers; ++t) {
    loggers.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        LOG_AT(kLevelInfo, "stress t=%d n=%d %s", t, n, pad.c_str());
        if (n % kLinesPerFlush == kLinesPerFlush - 1) {
          const int seen = flushes.load();
          while (flushes.load() < seen + 2) std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& logger : loggers) logger.join();
  done = true;
  flusher.join();
  zvf_appender_close();

  const std::vector<LogItem> items = ParseLogFile(ReadFile(LogFile(compress)), compress);
  const std::string text = LogText(items);
  int markers = 0;
  EXPECT_EQ(DroppedByMarkers(text, &markers), 0);
  std::map<int, int> next;
  for (const auto& [t, n] : StressLines(text)) {
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order";
    next[t] = n + 1;
  }
  for (int t = 0; t < kLoggers; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;

  if (compress) {
    std::vector<uint16_t> seqs;
    for (const LogItem& item : items) {
      if (item.kind == LogItem::kCompressedBlock) seqs.push_back(item.seq);
    }
    ASSERT_GT(seqs.size(), 2u);
    for (size_t i = 1; i < seqs.size(); ++i) {
      const uint16_t expected = seqs[i - 1] == 0xFFFF ? 1 : static_cast<uint16_t>(seqs[i - 1] + 1);
      ASSERT_EQ(seqs[i], expected) << "block " << i << " of " << seqs.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AppenderOrderStressTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Compressed" : "Plain";
                         });

// With flushes held, an overflow episode is plain to see: lines from four
// fifths of the cache on are counted instead of stored, and the flush that
// ends the episode writes one whole marker carrying that count.
TEST_F(AppenderOrderTest, OverflowIsMarkedOncePerEpisodeWithTheDroppedCount) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", compress);
    WaitWriterIdle();
    // Fresh random text on every line, so deflate finds no repeats and
    // both kinds of cache fill up alike.
    std::string body(3000, '\0');
    uint32_t x = 12345;
    auto fresh_body = [&] {
      for (char& c : body) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('!' + (x >> 16) % 90);
      }
      return body.c_str();
    };
    constexpr int kEpisodes = 2;
    constexpr int kLinesPerEpisode = 80;  // about 240 KB: well past the cache
    for (int e = 0; e < kEpisodes; ++e) {
      zvf_appender_hold_flushes_for_testing(true);
      for (int i = 0; i < kLinesPerEpisode; ++i) {
        LOG_AT(kLevelInfo, "bulk e=%d i=%02d %s", e, i, fresh_body());
      }
      zvf_appender_hold_flushes_for_testing(false);
      zvf_log_flush();
    }
    zvf_appender_close();

    const std::string text = FileText(LogFile(compress));
    int markers = 0;
    const int dropped = DroppedByMarkers(text, &markers);
    const int kept = static_cast<int>(CountOf(text, "][bulk e="));
    EXPECT_EQ(kept + dropped, kEpisodes * kLinesPerEpisode);
    // About 40 plain or 50 compressed lines fit below four fifths each time.
    EXPECT_GT(dropped, kEpisodes * kLinesPerEpisode / 4);
    EXPECT_EQ(markers, kEpisodes);
    EXPECT_EQ(CountOf(text, ", dropped lines: "), static_cast<size_t>(kEpisodes));
    // Each marker ends its episode's lines: the next episode's come after it.
    const size_t first_marker = text.find(kOverflowMarker);
    EXPECT_LT(text.rfind("][bulk e=0 "), first_marker);
    EXPECT_GT(text.find("][bulk e=1 "), first_marker);
    zvf_appender_reset_for_testing();
  }
}

// A compressed file is whole blocks only: a stray byte, a torn chunk or
// a corrupt deflate stream fails the reading test rather than passing as
// text.
TEST(LogFileReaderTest, CompressedFileAcceptsOnlyWholeValidBlocks) {
  std::vector<char> memory(4096);
  ZVCLogBuffer buffer(memory.data(), memory.size(), true);
  ASSERT_TRUE(buffer.Write("[I][a line]\n", 12));
  ZVCAutoBuffer out(128);
  buffer.Flush(out);
  const std::string block(static_cast<const char*>(out.Ptr()), out.Length());
  ASSERT_EQ(ParseLogFile(block + block, true).size(), 2u);

  std::string torn_chunk = block;
  torn_chunk[13] = static_cast<char>(torn_chunk[13] + 1);  // chunk length past the payload
  std::string bad_deflate = block;
  bad_deflate[15] = static_cast<char>(0xFF);  // first deflate byte: an invalid block type
  const std::string broken[] = {block + "x", torn_chunk, bad_deflate, block.substr(0, 20)};
  for (const std::string& bytes : broken) {
    EXPECT_NONFATAL_FAILURE(ParseLogFile(bytes, true), "byte outside a valid block");
  }
  // A plain file may hold bare text ended by a 0 byte.
  const std::vector<LogItem> plain = ParseLogFile(std::string("bare text\0", 10) + block, false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].kind, LogItem::kRawText);
  EXPECT_EQ(plain[1].text, "[I][a line]\n");
}

}  // namespace
}  // namespace kivo::test
