// The exact bytes of a log line, the name extraction and the console line.
#include "base/log/zvc_log_formater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kivo::test {
namespace {

// 2021-07-13 21:12:11 UTC.
constexpr time_t kSeconds = 1626210731;

// Sets the time zone for one scope and puts the old one back. The environment belongs to the whole
// process, so no other thread should be working with local time meanwhile.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer getenv returned. had_
    // keeps an unset variable apart from an empty one, so the destructor knows whether to set or
    // unset.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the C library take up the new
    // zone.
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Builds a record with a fixed file, function, line and pid, so the expected lines can be written
// as literals. Equal tid and maintid mark the main thread, which shows as "*" after the thread id.
ZVSLogInfo_t Record(ZVELogLevel level, time_t sec, int usec, int64_t tid, int64_t maintid) {
  ZVSLogInfo_t info{};
  info.level = level;
  info.tag = "";
  info.filename = "/home/dev/src/engine.cpp";
  info.func_name = "EnterRoom";
  info.line = 118;
  info.timeval.tv_sec = sec;
  info.timeval.tv_usec = usec;
  info.pid = 41;
  info.tid = tid;
  info.maintid = maintid;
  return info;
}

std::string Format(const ZVSLogInfo_t* info, const char* body, size_t max = 64 * 1024) {
  std::vector<char> memory(max);
  // The buffer starts with nothing in use and may fill the whole vector, so Length() afterwards is
  // exactly what the formatter wrote. The default size is far above the 5,120 bytes of room at
  // which the formatter gives up on a line.
  ZVCPtrBuffer out(memory.data(), 0, memory.size());
  zvf_log_formater(info, body, out);
  return std::string(memory.data(), out.Length());
}

TEST(LogFormater, WritesTheExactLine) {
  // POSIX zone strings count west as positive, so "CST-8" lies eight hours east: 21:12:11 UTC on
  // the 13th becomes 05:12:11 on the 14th, shown as +8.0.
  ScopedTz tz("CST-8");
  const ZVSLogInfo_t info = Record(kLevelInfo, kSeconds, 123456, 77, 77);
  EXPECT_EQ(
      "[I][2021-07-14 +8.0 05:12:11.123][41, 77*][][engine.cpp, EnterRoom, 118][Signal: enter room ok\n",
      Format(&info, "Signal: enter room ok"));
}

TEST(LogFormater, ZoneOffsetAndMilliseconds) {
  struct Case {
    const char* tz;
    int usec;
    const char* time_text;
  };
  // The offset is in hours with one decimal, so 5:30 east reads +5.5 and 3:30 west reads -3.5.
  // Microseconds are cut to milliseconds, not rounded: 999999 gives .999 and does not carry into
  // the next second.
  const Case cases[] = {
      {"UTC0", 7000, "2021-07-13 +0.0 21:12:11.007"},
      {"IST-5:30", 999999, "2021-07-14 +5.5 02:42:11.999"},
      {"<-0330>3:30", 0, "2021-07-13 -3.5 17:42:11.000"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    const ZVSLogInfo_t info = Record(kLevelWarn, kSeconds, c.usec, 5, 1);
    EXPECT_EQ(std::string("[W][") + c.time_text + "][41, 5][][engine.cpp, EnterRoom, 118][x\n",
              Format(&info, "x"))
        << c.tz;
  }
}

TEST(LogFormater, HeaderFieldsFollowTheRecord) {
  ScopedTz tz("UTC0");
  ZVSLogInfo_t info = Record(kLevelVerbose, 0, 0, 9, 8);
  // Seconds 0: empty time field; no "*" off the main thread.
  EXPECT_EQ("[V][][41, 9][][engine.cpp, EnterRoom, 118][a\n", Format(&info, "a"));
  info.level = kLevelInfo;
  EXPECT_EQ("[I][][", Format(&info, "a").substr(0, 6));
  // A null tag and a null file name print as empty fields, while the Objective-C name is reduced
  // to its method.
  info.tag = nullptr;
  info.filename = nullptr;
  info.func_name = "-[ZVCLog setLogPath:]";
  EXPECT_EQ("[I][][41, 9][][, setLogPath, 118][a\n", Format(&info, "a"));
  info.tag = "T";
  EXPECT_EQ("[I][][41, 9][T][, setLogPath, 118][a\n", Format(&info, "a"));
}

// The header is built without the format parser and the time text is kept
// per second: the lines must still be, byte for byte, what the printf form
// "[%s][%s][%jd, %jd%s][%s][%s, %s, %d][" with a fresh local time gives --
// across seconds, back to an earlier second, for extreme ids and lines and
// for a header cut at 1,023 bytes by a long tag.
TEST(LogFormater, HeadersMatchThePrintfFormAcrossSeconds) {
  ScopedTz tz("IST-5:30");
  auto reference = [](const ZVSLogInfo_t& info, const char* body) {
    char time_text[64] = "";
    if (info.timeval.tv_sec != 0) {
      const time_t sec = info.timeval.tv_sec;
      struct tm tm {};
      localtime_r(&sec, &tm);
      // "%.3d" sets a minimum of three digits, not a maximum: 1234567 microseconds print as .1234,
      // and -1000 as .-001. The formatter has to agree on these odd values too.
      snprintf(time_text, sizeof(time_text), "%d-%02d-%02d %+.1f %02d:%02d:%02d.%.3d", tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, static_cast<double>(tm.tm_gmtoff) / 3600.0, tm.tm_hour, tm.tm_min,
               tm.tm_sec, static_cast<int>(info.timeval.tv_usec / 1000));
    }
    char header[1024];
    // snprintf stops at 1,023 characters plus the terminator, which gives the cut header for the
    // long tag; the body is appended after the cut.
    snprintf(header, sizeof(header), "[%s][%s][%jd, %jd%s][%s][%s, %s, %d][", zvf_log_level_letter(info.level),
             time_text, static_cast<intmax_t>(info.pid), static_cast<intmax_t>(info.tid),
             info.tid == info.maintid ? "*" : "", info.tag ? info.tag : "", "engine.cpp", "EnterRoom", info.line);
    return std::string(header) + body + "\n";
  };
  const std::string long_tag(1100, 't');
  struct Case {
    time_t sec;
    long usec;
    int64_t pid, tid, maintid;
    int line;
    const char* tag;
  };
  // The smallest integers are written as a subtraction because a literal such as
  // 9223372036854775808 fits no signed 64-bit type.
  const Case cases[] = {
      {kSeconds, 0, 41, 7, 7, 118, ""},
      {kSeconds, 999999, 41, 7, 8, 0, "T"},
      {kSeconds + 1, 1000, 0, 0, 1, -1, nullptr},               // next second
      {kSeconds + 86400 * 200, 500000, 9, 9, 9, 2147483647, ""},  // another day
      {kSeconds, 1500, -1, -9223372036854775807 - 1, 3, -2147483647 - 1, "zz"},  // back again
      {kSeconds, 1234567, 1, 1, 1, 1, ""},                        // microseconds past a second
      {kSeconds, -1000, 1, 1, 1, 1, ""},
      {kSeconds + 2, 7000, 41, 7, 7, 118, long_tag.c_str()},      // header cut at 1,023 bytes
  };
  for (const Case& c : cases) {
    ZVSLogInfo_t info = Record(kLevelDebug, c.sec, 0, c.tid, c.maintid);
    info.timeval.tv_usec = c.usec;
    info.pid = c.pid;
    info.line = c.line;
    info.tag = c.tag;
    EXPECT_EQ(reference(info, "body"), Format(&info, "body")) << c.sec << " " << c.usec;
  }
}

TEST(LogFormater, BodyEndings) {
  ZVSLogInfo_t info = Record(kLevelError, 0, 0, 1, 1);
  const std::string header = "[E][][41, 1*][][engine.cpp, EnterRoom, 118][";
  EXPECT_EQ(header + "done\n", Format(&info, "done\n"));  // no second newline
  EXPECT_EQ(header + "\n", Format(&info, ""));
  // The record says error, yet a null body turns the letter into F and supplies a text of its own.
  EXPECT_EQ("[F][][41, 1*][][engine.cpp, EnterRoom, 118][error!! NULL==logbody\n",
            Format(&info, nullptr));
  // Without a record there is no header at all, but the closing newline is still added.
  EXPECT_EQ("bare\n", Format(nullptr, "bare"));
  EXPECT_EQ("\n", Format(nullptr, ""));
}

TEST(LogFormater, BodyIsCutToTheRoomLessItsReserve) {
  ZVSLogInfo_t info = Record(kLevelInfo, 0, 0, 1, 2);
  const std::string body(20000, 'z');
  const std::string line = Format(&info, body.c_str(), 8000);
  // The header is 43 bytes here, so the body keeps 8000 - 43 - 130 = 7,827 of its 20,000 bytes,
  // and with the newline the line comes to 7,871.
  const size_t header = std::string("[I][][41, 1][][engine.cpp, EnterRoom, 118][").size();
  // room after the header is 8000 - header; the body keeps room - 130.
  EXPECT_EQ(header + (8000 - header - 130) + 1, line.size());
  EXPECT_EQ('\n', line.back());
}

TEST(LogFormater, TooLittleRoomWritesTheNoticeInstead) {
  ZVSLogInfo_t info = Record(kLevelInfo, 0, 0, 1, 1);
  std::vector<char> memory(6000, '.');
  // 1,000 bytes in use: room 5,000 <= 5,120.
  ZVCPtrBuffer out(memory.data(), 1000, memory.size());
  // The constructor leaves the position at 0, and the formatter writes at the position. Moving it
  // to the end makes the notice follow the 1,000 bytes already in use.
  out.Seek(0, 2);
  zvf_log_formater(&info, "lost line", out);
  // The first number counts the lines lost since the last notice, the second is the length of the
  // body just lost: "lost line" has 9 characters. The count of 1 holds only if nothing earlier in
  // the process left a loss unreported.
  const std::string notice = "[F]log_size <= 5*1024, err(1, 9)\n";
  EXPECT_EQ(notice, std::string(memory.data() + 1000, out.Length() - 1000));

  // Under 128 bytes of room nothing at all is written, but the loss counts.
  std::vector<char> tiny(5200, '.');
  // 5,200 - 5,100 leaves 100 bytes, too few even for the notice.
  ZVCPtrBuffer full(tiny.data(), 5100, tiny.size());
  full.Seek(0, 2);
  zvf_log_formater(&info, "second", full);
  EXPECT_EQ(5100u, full.Length());
  zvf_log_formater(&info, "third!", out);
  // The count is shared by all buffers: the loss in full is reported here in out, making 2. The 6
  // is the length of "third!" alone, not a sum of both bodies.
  EXPECT_EQ(notice + "[F]log_size <= 5*1024, err(2, 6)\n",
            std::string(memory.data() + 1000, out.Length() - 1000));
  // The counters start again after a notice.
  zvf_log_formater(&info, "x", out);
  EXPECT_NE(std::string::npos,
            std::string(memory.data(), out.Length()).find("err(1, 1)\n"));
}

TEST(LogFormater, FunctionNames) {
  // An Objective-C name is what stands between the space and the colon or bracket, whatever
  // follows it. A C++ name is what stands before "(" and after the last "::" or space. With only
  // one of the two marks, as in "a(b)" or "Foo::bar", the input comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"-[ZVCLog setLogPath:]", "setLogPath"},
      {"-[Cls doThing]", "doThing"},
      {"void zvmorvik::ZVCThread::start(int)", "start"},
      {"OnTimer", "OnTimer"},
      {"-[Cls method:]_block_invoke_2", "method"},
      {"a(b)", "a(b)"},
      {"Foo::bar", "Foo::bar"},
      {"int fn(int a, int b)", "fn"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) {
    // The old text shows that an empty input really writes an empty string; a null input, tested
    // below, leaves the buffer as it was.
    char out[128] = "untouched";
    zvf_extract_function_name(in, out, sizeof(out));
    EXPECT_STREQ(expected, out) << in;
  }
  char out[8] = "keep";
  zvf_extract_function_name(nullptr, out, sizeof(out));
  EXPECT_STREQ("keep", out);
  // Eight bytes hold seven characters and the terminator. The cut applies to the extracted name
  // and to a name copied whole alike.
  zvf_extract_function_name("-[Cls averyveryverylongname:]", out, sizeof(out));
  EXPECT_STREQ("averyve", out);
  zvf_extract_function_name("averyveryverylongname", out, sizeof(out));
  EXPECT_STREQ("averyve", out);
}

TEST(LogFormater, FileNames) {
  // The name starts after the last separator of either kind, so "a/b\c.cc" gives "c.cc". A path
  // that ends in a separator has no name after it and is returned whole.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\src\\a.cpp", "a.cpp"}, {"/x/y/", "/x/y/"}, {"/x/y.cc", "y.cc"},
      {"plain.h", "plain.h"},      {"C:\\src\\", "C:\\src\\"}, {"a/b\\c.cc", "c.cc"},
  };
  for (const auto& [in, expected] : cases) EXPECT_STREQ(expected, zvf_extract_file_name(in)) << in;
  EXPECT_STREQ("", zvf_extract_file_name(nullptr));
}

TEST(LogFormater, LevelLetters) {
  const char* letters[] = {"V", "D", "I", "W", "E", "F"};
  for (int level = 0; level <= 5; ++level) EXPECT_STREQ(letters[level], zvf_log_level_letter(level));
  EXPECT_STREQ("?", zvf_log_level_letter(6));
  EXPECT_STREQ("?", zvf_log_level_letter(-1));
}

// Runs `body` with standard error sent to a file and returns what was written.
template <typename Fn>
std::string CaptureStderr(Fn body) {
  TempDir dir;
  const std::string path = dir.file("stderr.txt");
  // Anything still buffered must reach the real standard error before the switch, or it would land
  // in the captured text.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  // STDERR_FILENO now refers to the file by itself, so this descriptor is no longer needed.
  close(fd);
  body();
  // Flushed while the file is still in place; after the next line the text would go to the real
  // standard error instead.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ConsoleLog, PrintsEnabledLinesToStandardError) {
  // The level is process-wide and this test has no fixture to reset it, so the old value is kept
  // and put back before the check.
  const ZVELogLevel old_level = zvf_logger_level();
  ZVSLogInfo_t info = Record(kLevelInfo, kSeconds, 0, 1, 1);
  info.func_name = "void ns::Engine::Start(int)";
  // Only the first two of the five calls print. The console form is shorter than the file line,
  // without time or ids, and adds no second newline to "ends\n".
  const std::string text = CaptureStderr([&] {
    zvf_logger_set_level(kLevelInfo);
    zvf_console_log(&info, "hello");
    zvf_console_log(&info, "ends\n");
    info.level = kLevelDebug;  // below the global level: dropped
    zvf_console_log(&info, "quiet");
    zvf_console_log(nullptr, "no record");
    zvf_console_log(&info, nullptr);
  });
  zvf_logger_set_level(old_level);
  EXPECT_EQ("[I][engine.cpp, Start, 118]:hello\n[I][engine.cpp, Start, 118]:ends\n", text);
}

TEST(ZVCPtrBufferTest, WriteKeepsTheLast16BytesAndMovesThePosition) {
  char memory[40];
  memset(memory, '.', sizeof(memory));
  // Of the 40 bytes the last 16 are never written, which leaves 24: the first write takes 10, and
  // the second gets only "a" to "n" of its 20 characters.
  ZVCPtrBuffer buf(memory, 0, sizeof(memory));
  buf.Write("0123456789", 10);
  EXPECT_EQ(10u, buf.Pos());
  EXPECT_EQ(10u, buf.Length());
  buf.Write("abcdefghijklmnopqrst", 20);  // only 14 fit before the guard bytes
  EXPECT_EQ(24u, buf.Length());
  EXPECT_EQ(24u, buf.Pos());
  EXPECT_EQ(std::string("0123456789abcdefghijklmn"), std::string(memory, 24));
  EXPECT_EQ(std::string(16, '.'), std::string(memory + 24, 16));
  buf.Write("XY", 2, 3);  // positioned write: the position stays
  EXPECT_EQ(24u, buf.Pos());
  EXPECT_EQ('X', memory[3]);
}

TEST(ZVCPtrBufferTest, ReadSeekAndLengthClamp) {
  char memory[64] = "hello world";
  // Length 11 covers "hello world" and the position starts at 0. After five bytes are read six
  // remain, so a request for 30 returns 6 and the next one returns 0.
  ZVCPtrBuffer buf(memory, 11, sizeof(memory));
  char out[32] = {};
  EXPECT_EQ(5u, buf.Read(out, 5));
  EXPECT_STREQ("hello", out);
  EXPECT_EQ(6u, buf.PosLength());
  EXPECT_EQ(6u, buf.Read(out, 30));
  EXPECT_EQ(0u, buf.Read(out, 1));
  // With a third argument the read starts at that offset: 11 - 8 leaves three bytes, and offset 50
  // lies past the length and gives none.
  EXPECT_EQ(3u, buf.Read(out, 3, 8));
  EXPECT_EQ(0u, buf.Read(out, 3, 50));
  // The second argument picks the origin: 0 the start, 1 the current position, 2 the end. The
  // result is held between 0 and the length of 11, not the capacity of 64.
  buf.Seek(-100, 1);
  EXPECT_EQ(0u, buf.Pos());
  buf.Seek(100, 0);
  EXPECT_EQ(11u, buf.Pos());
  buf.Seek(-1, 2);
  EXPECT_EQ(10u, buf.Pos());
  // Position first, then length. 1,000 is held to the capacity of 64, and position 50 fits below
  // that.
  buf.Length(50, 1000);
  EXPECT_EQ(64u, buf.Length());
  EXPECT_EQ(50u, buf.Pos());
  buf.Reset();
  EXPECT_EQ(nullptr, buf.Ptr());
  buf.Write("x", 1);  // detached: nothing happens
  EXPECT_EQ(0u, buf.Length());
}

}  // namespace
}  // namespace kivo::test
