// The log call and the logger layer: what the hook and the appender receive.
#include "base/log/zvc_log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/log/log_capture.h"

namespace kivo::test {
namespace {

// These tests check the process's own main-thread rule; the platform's
// predicate (the main queue) is taken out for their duration.
class LogCall : public LogCapture {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the predicate is only swapped while
    // no hook or appender is installed.
    LogCapture::SetUp();
    saved_predicate_ = zvf_logger_set_main_thread_predicate(nullptr);
  }
  void TearDown() override {
    zvf_logger_set_main_thread_predicate(saved_predicate_);
    LogCapture::TearDown();
  }

 private:
  zvf_main_thread_predicate_t saved_predicate_ = nullptr;
};

// zvf_logger_vprint takes a va_list, which a test body cannot build by itself; this variadic
// wrapper supplies one, even when the format is null.
void CallVprint(const ZVSLogInfo_t* info, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zvf_logger_vprint(info, format, args);
  va_end(args);
}

TEST_F(LogCall, WithoutAppenderOnlyTheHookHearsEveryLevel) {
  InstallHook();
  // SetUp left the global level at none, so these six calls also show that the hook is not subject
  // to it.
  for (ZVELogLevel level = kLevelVerbose; level <= kLevelFatal; ++level) {
    zvf_log(level, "/src/x/engine.cpp", 118, "EnterRoom", "Signal: level %d", level);
  }
  const auto calls = hooks();
  ASSERT_EQ(6u, calls.size());
  for (int level = 0; level <= 5; ++level) {
    EXPECT_EQ(level, calls[level].level);
    EXPECT_EQ("/src/x/engine.cpp", calls[level].file);
    // The bare message: no header, no newline.
    EXPECT_EQ("Signal: level " + std::to_string(level), calls[level].message);
  }
  EXPECT_TRUE(appends().empty());
}

TEST_F(LogCall, HookComesFirstThenTheAppenderGetsAStampedRecord) {
  InstallHook();
  InstallAppender();
  zvf_logger_set_level(kLevelNone);  // the global level does not filter the call
  zvf_log(kLevelInfo, "/a/b/file.cc", 42, "Func", "value=%s", "x");
  EXPECT_EQ((std::vector<std::string>{"hook", "appender"}), order());
  const auto calls = appends();
  ASSERT_EQ(1u, calls.size());
  const AppenderCall& c = calls[0];
  ASSERT_TRUE(c.has_info);
  EXPECT_EQ(kLevelInfo, c.info.level);
  EXPECT_EQ("", c.tag);
  EXPECT_EQ("/a/b/file.cc", c.filename);
  EXPECT_EQ("Func", c.func_name);
  EXPECT_EQ(42, c.info.line);
  // The caller passed no ids and no time; the log call fills them in before the appender sees the
  // record.
  EXPECT_EQ(getpid(), c.info.pid);
  EXPECT_EQ(syscall(SYS_gettid), c.info.tid);
  // On Linux the id of a process's first thread equals the process id, so getpid() is the expected
  // main thread id.
  EXPECT_EQ(getpid(), c.info.maintid);
  EXPECT_NE(0, c.info.timeval.tv_sec);
  EXPECT_EQ("value=x", c.message);
}

TEST_F(LogCall, OnlyTheMainThreadHasTheMainThreadId) {
  InstallAppender();
  zvf_log(kLevelInfo, "f.cc", 1, "main", "%s", "main");
  // Joined before the records are read, so the worker's call is surely the second of the two.
  std::thread([] { zvf_log(kLevelInfo, "f.cc", 2, "worker", "%s", "worker"); }).join();
  const auto calls = appends();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(calls[0].info.tid, calls[0].info.maintid);
  EXPECT_NE(calls[1].info.tid, calls[1].info.maintid);
  EXPECT_EQ(calls[0].info.maintid, calls[1].info.maintid);
}

// A call below the global level that no hook hears returns early only for
// the built-in appender (whose outputs drop it); any other appender still
// receives every level.
TEST_F(LogCall, AnotherAppenderHearsLevelsTheGlobalLevelFilters) {
  InstallAppender();
  // At this level nothing counts as enabled, not even fatal, so whatever arrives has passed the
  // early return.
  zvf_logger_set_level(kLevelNone);
  zvf_log(kLevelVerbose, "f.cc", 1, "f", "%s", "verbose");
  zvf_log(kLevelDebug, "f.cc", 2, "f", "%s", "debug");
  const auto calls = appends();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("verbose", calls[0].message);
  EXPECT_EQ("debug", calls[1].message);
}

// The thread id is asked of the kernel once per thread and kept: each
// thread, and the threads of a forked child, still get their own.
TEST_F(LogCall, EachThreadAndAForkedChildGetTheirOwnThreadId) {
  const int64_t main_tid = zvf_logger_tid();
  EXPECT_EQ(syscall(SYS_gettid), main_tid);
  EXPECT_EQ(main_tid, zvf_logger_tid());
  int64_t worker_tid = 0;
  int64_t worker_real = 0;
  // The worker's two values are read only after join, so plain variables need no lock. Both ids
  // are taken on the worker itself, since the kernel answers for the calling thread.
  std::thread([&] {
    worker_tid = zvf_logger_tid();
    worker_real = syscall(SYS_gettid);
  }).join();
  EXPECT_EQ(worker_real, worker_tid);
  EXPECT_NE(main_tid, worker_tid);

  // An expectation that fails in the child would not be counted by the parent, so the child sends
  // its verdict back as one byte.
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // fork copies the memory of the calling thread, including the id it has kept; the child must
    // not go on answering with its parent's id.
    const char ok = zvf_logger_tid() == syscall(SYS_gettid) ? 'y' : 'n';
    ssize_t written = write(pipe_fds[1], &ok, 1);
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
    // would otherwise run or print twice.
    _exit(written == 1 ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 if the child dies without answering, and
  // does not wait forever. answer then stays 0 and the check fails.
  close(pipe_fds[1]);
  char answer = 0;
  EXPECT_EQ(1, read(pipe_fds[0], &answer, 1));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ('y', answer);
  EXPECT_EQ(main_tid, zvf_logger_tid());
}

TEST_F(LogCall, LongMessageIsCutTo16383Characters) {
  InstallHook();
  InstallAppender();
  const std::string text(20000, 'a');
  // Hook and appender get the same cut text: 20,000 characters go in, 16,383 come out. The print
  // calls have a lower limit of 4,095.
  zvf_log(kLevelDebug, "f.cc", 1, "f", "%s", text.c_str());
  ASSERT_EQ(1u, hooks().size());
  EXPECT_EQ(16383u, hooks()[0].message.size());
  EXPECT_EQ(16383u, appends()[0].message.size());
}

TEST_F(LogCall, OutsideTextPassedAsArgumentIsNotInterpreted) {
  InstallHook();
  // Read as a format, "%n" would write through an argument that was never passed. As an argument
  // to "%s" the text arrives unchanged.
  const char* from_server = "%s%n%x";
  zvf_log(kLevelWarn, "f.cc", 1, "f", "msg: %s", from_server);
  EXPECT_EQ("msg: %s%n%x", hooks()[0].message);
}

TEST_F(LogCall, LoggingLeavesErrnoAlone) {
  InstallHook();
  InstallAppender();
  // Callers may log between a failed system call and their own look at errno, so the call has to
  // hand the value back untouched.
  errno = EAGAIN;
  zvf_log(kLevelError, "f.cc", 1, "f", "%s", "x");
  EXPECT_EQ(EAGAIN, errno);
}

TEST_F(LogCall, WriteWithoutAppenderDoesNothingAndNullMessageBecomesFatal) {
  ZVSLogInfo_t info{};
  info.level = kLevelInfo;
  info.tag = "";
  // -1 in all three ids means unset, and the write call then fills them in; the pid check below
  // relies on this.
  info.pid = info.tid = info.maintid = -1;
  zvf_logger_write(&info, "dropped");  // no appender: nothing, no crash
  InstallAppender();
  zvf_logger_write(&info, nullptr);
  // A null record is passed on as null rather than replaced, so an appender has to expect it.
  zvf_logger_write(nullptr, "bare");
  const auto calls = appends();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(kLevelFatal, calls[0].info.level);
  EXPECT_EQ("NULL == _log", calls[0].message);
  EXPECT_EQ(getpid(), calls[0].info.pid);
  EXPECT_FALSE(calls[1].has_info);
  EXPECT_EQ("bare", calls[1].message);
}

TEST_F(LogCall, IdsAreFilledOnlyWhenAllThreeAreUnset) {
  InstallAppender();
  ZVSLogInfo_t info{};
  info.tag = "";
  // One id that is set is enough to leave all three alone, so the two -1 values reach the appender
  // as they are.
  info.pid = 7;
  info.tid = -1;
  info.maintid = -1;
  zvf_logger_write(&info, "m");
  EXPECT_EQ(7, appends()[0].info.pid);
  EXPECT_EQ(-1, appends()[0].info.tid);
}

TEST_F(LogCall, VprintCutsAt4095AndTurnsANullFormatIntoAFatalLine) {
  InstallAppender();
  ZVSLogInfo_t info{};
  info.level = kLevelDebug;
  info.tag = "";
  const std::string text(5000, 'b');
  zvf_logger_print(&info, "%s", text.c_str());
  CallVprint(&info, nullptr);
  const auto calls = appends();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(4095u, calls[0].message.size());
  EXPECT_EQ(kLevelDebug, calls[0].info.level);
  EXPECT_EQ(kLevelFatal, calls[1].info.level);
  EXPECT_EQ("NULL == _format", calls[1].message);
}

TEST_F(LogCall, SetAppenderReturnsThePreviousOne) {
  auto first = [](const ZVSLogInfo_t*, const char*) {};
  zvf_log_appender_t a = first;
  // SetUp cleared the appender, so the first call has no previous one to return.
  EXPECT_EQ(nullptr, zvf_logger_set_appender(a));
  EXPECT_EQ(a, zvf_logger_set_appender(nullptr));
}

TEST_F(LogCall, LevelEnablesItselfAndAboveWithUnsignedCompare) {
  struct Case {
    ZVELogLevel global, line;
    bool enabled;
  };
  const Case cases[] = {
      {kLevelNone, kLevelFatal, false}, {kLevelVerbose, kLevelVerbose, true},
      {kLevelInfo, kLevelDebug, false}, {kLevelInfo, kLevelInfo, true},
      {kLevelInfo, kLevelFatal, true},  {kLevelInfo, -1, true},  // -1 compares as huge
  };
  for (const Case& c : cases) {
    // Set through one function and read through another, which shows that both work on the same
    // process-wide level. TearDown puts it back to none.
    zvf_log_set_level(c.global);
    EXPECT_EQ(c.global, zvf_logger_level());
    EXPECT_EQ(c.enabled, zvf_logger_is_enabled_for(c.line)) << c.global << " " << c.line;
  }
}

TEST_F(LogCall, AssertionsWriteAFatalLineAndDoNotStopByDefault) {
  InstallAppender();
  // ASSERT rather than EXPECT: with the switch on, the next call would end the test process.
  ASSERT_FALSE(IS_ASSERT_ENABLE());
  zvf_assert("/p/a.cc", 9, "Run", "x > 0");
  zvf_assert2("/p/a.cc", 10, "Run", "y", "value %d", 3);
  // The ids, level and tag are left at zero, yet the appender gets the real pid, level fatal and
  // an empty tag. The assert path fills these in itself, while zvf_logger_write takes ids for
  // unset only at -1.
  ZVSLogInfo_t info{};
  info.filename = "/p/b.cc";
  info.func_name = "Go";
  info.line = 11;
  zvf_logger_assert_p(&info, "z", "n=%d", 4);
  zvf_logger_assert(&info, "w");
  const auto calls = appends();
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ("[ASSERT(x > 0)]", calls[0].message);
  EXPECT_EQ("[ASSERT(y)]value 3", calls[1].message);
  EXPECT_EQ("[ASSERT(z)]n=4", calls[2].message);
  EXPECT_EQ("[ASSERT(w)]", calls[3].message);
  for (const auto& c : calls) {
    EXPECT_EQ(kLevelFatal, c.info.level);
    EXPECT_EQ("", c.tag);
    EXPECT_EQ(getpid(), c.info.pid);
  }
  EXPECT_EQ("/p/b.cc", calls[2].filename);
  EXPECT_EQ(11, calls[2].info.line);
}

TEST_F(LogCall, EnabledAssertionStopsTheProcess) {
  // In this style the child runs the test binary afresh up to the statement, so it does not depend
  // on the state of other threads at a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ENABLE_ASSERT();
        zvf_assert("a.cc", 1, "f", "must_hold");
      },
      "must_hold");
  EXPECT_FALSE(IS_ASSERT_ENABLE());  // the child's switch, not ours
  ENABLE_ASSERT();
  EXPECT_TRUE(IS_ASSERT_ENABLE());
  // The switch is process-wide and TearDown does not touch it, so it has to be off again before
  // the test ends.
  DISABLE_ASSERT();
  EXPECT_FALSE(IS_ASSERT_ENABLE());
}

TEST(SdkIdentity, VersionAndId) {
  EXPECT_STREQ("8.9.10372", zvf_get_sdk_version());
  EXPECT_EQ(14, zvf_get_sdk_id());
}

}  // namespace
}  // namespace kivo::test
