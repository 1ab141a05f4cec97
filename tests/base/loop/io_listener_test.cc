/*
 * Tests the event listener and its wake-up breaker on real descriptors, with actual waits and
 * threads. A dispatcher sets its event filter, is added to a listener, and has its handlers called
 * from inside Listen until it is removed. The tests check that no wake-up is lost or reported
 * twice, that handlers run in a fixed order and stop once their dispatcher is gone, and that a
 * disabled filter holds events back without dropping them.
 */
#include "base/loop/io_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/loop/io_breaker.h"
#include "base/loop/io_event_dispatcher.h"
#include "gtest/gtest.h"
#include "base/loop/log_line_recorder.h"

namespace zvmorvik {
namespace {

TEST(IOBreakerTest, ManyBreaksCountOneWakeUp) {
  auto breaker = std::make_shared<ZVCIOBreaker>();
  EXPECT_EQ(breaker->GetEventFilter(), kDispatcherEventRead);
  EXPECT_FALSE(breaker->IsBreak());
  // Every call succeeds, but the channel holds 1 afterwards and not 100: a break that is already
  // pending is not added again.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(breaker->Break());
  EXPECT_TRUE(breaker->IsBreak());
  uint64_t count = 0;
  EXPECT_EQ(read(static_cast<int>(breaker->GetEventFD()), &count, sizeof(count)),
            static_cast<ssize_t>(sizeof(count)));
  EXPECT_EQ(count, 1u);
}

// The looper never reads the channel back: each new wake-up must still end
// a wait, also when the previous ones were never drained.
TEST(IOBreakerTest, EveryBreakAfterTheLastWasServedEndsAnotherUnlimitedListen) {
  // Counts the reports and then runs the base handler, which clears the break. Without that call
  // IsBreak() would still be true at the start of the next round.
  class CountingBreaker : public ZVCIOBreaker {
   public:
    void HandleReadEvent() override {
      ++reports;
      ZVCIOBreaker::HandleReadEvent();
    }
    // Needs no atomic: each waiting thread is joined before the next one starts and before the
    // test reads the count.
    int reports = 0;  // the listening thread only
  };
  constexpr int kRounds = 200;
  auto listener = std::make_shared<ZVCIOListener>();
  auto breaker = std::make_shared<CountingBreaker>();
  listener->AddEventDispatcher(breaker);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_FALSE(breaker->IsBreak()) << round;
    // Half the rounds break before the wait starts, half during it.
    if (round % 2 == 0) {
      ASSERT_TRUE(breaker->Break());
    }
    // The promise lets the test give up after 10 seconds; a bare join would hang forever if the
    // wake-up were lost.
    std::promise<void> served;
    std::future<void> done = served.get_future();
    std::thread waiter([&] {
      listener->Listen(-1);
      served.set_value();
    });
    if (round % 2 == 1) {
      ASSERT_TRUE(breaker->Break());
    }
    const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) breaker->Break();  // cannot end it: the test fails below
    waiter.join();
    ASSERT_TRUE(ended) << "wake-up " << round << " was not reported";
  }
  // Each wake-up was reported once, and with nothing pending a wait reports
  // nothing (the channel is never read empty, yet must not read as ready).
  listener->Listen(0);
  // Equal counts show that none of the 200 wake-ups was missed and none reported twice.
  EXPECT_EQ(breaker->reports, kRounds);
  EXPECT_FALSE(breaker->IsBreak());
  listener->RemoveEventDispatcher(breaker, breaker->GetEventFD());
}

TEST(IOListenerTest, WaitingFlagIsClearedBeforeAnyHandlerRuns) {
  // Records the value of the waiting flag at the moment its handler runs, which the test could not
  // see from outside Listen.
  class Probe : public ZVCIOEventDispatcher {
   public:
    explicit Probe(std::atomic<bool>* waiting) : waiting_(waiting) {
      // The pipe must be non-blocking: the read loop in the handler ends only when a read on the
      // empty pipe fails instead of waiting.
      EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
      // The filter is set before the probe is added, because a listener at once removes a
      // dispatcher that watches nothing.
      EnableEvents(kDispatcherEventRead, false);
    }
    ~Probe() override {
      close(fds_[0]);
      close(fds_[1]);
    }
    void HandleReadEvent() override {
      char buf[8];
      while (read(fds_[0], buf, sizeof(buf)) > 0) {
      }
      seen_waiting.push_back(waiting_->load());
    }
    void HandleError(int) override {}
    int64_t GetEventFD() override { return fds_[0]; }
    void Ready() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
    std::vector<bool> seen_waiting;

   private:
    std::atomic<bool>* waiting_;
    int fds_[2] = {-1, -1};
  };
  auto listener = std::make_shared<ZVCIOListener>();
  std::atomic<bool> waiting{false};
  auto probe = std::make_shared<Probe>(&waiting);
  listener->AddEventDispatcher(probe);
  // The byte is in the pipe before the wait begins, so Listen has an event to report and need not
  // use its full second.
  probe->Ready();
  waiting = true;
  listener->Listen(1000, &waiting);
  EXPECT_FALSE(waiting.load());
  // Exactly one entry: the handler ran once, and the flag was already false by then.
  EXPECT_EQ(probe->seen_waiting, std::vector<bool>{false});
  // A wait that ends with nothing to report clears it too.
  waiting = true;
  listener->Listen(0, &waiting);
  EXPECT_FALSE(waiting.load());
  listener->RemoveEventDispatcher(probe, probe->GetEventFD());
}

TEST(IOBreakerTest, BreakFromAnotherThreadEndsAnUnlimitedListen) {
  auto listener = std::make_shared<ZVCIOListener>();
  auto breaker = std::make_shared<ZVCIOBreaker>();
  listener->AddEventDispatcher(breaker);
  EXPECT_EQ(listener->GetEventDispatcherCount(), 1u);
  // The thread may break before or after the wait begins; either order has to end it.
  std::thread waker([&] { breaker->Break(); });
  listener->Listen(-1);  // returns only because of the wake-up byte
  waker.join();
  EXPECT_FALSE(breaker->IsBreak());
  listener->RemoveEventDispatcher(breaker, breaker->GetEventFD());
  EXPECT_EQ(listener->GetEventDispatcherCount(), 0u);
  // Removal also resets the breaker's filter to none.
  EXPECT_EQ(breaker->GetEventFilter(), kDispatcherEventNone);
}

// A TCP socket connecting to a bound port that does not listen: the kernel
// answers with a reset, which epoll reports as error and hang-up together.
class RefusedConnection : public ZVCIOEventDispatcher {
 public:
  explicit RefusedConnection(std::shared_ptr<ZVCIOListener> listener, bool remove_on_error)
      : listener_(std::move(listener)), remove_on_error_(remove_on_error) {
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one. This socket
    // stays open for the object's lifetime, so no other program can take the port and start to
    // listen on it.
    closed_port_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(closed_port_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(closed_port_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Non-blocking, so connect does not wait for the outcome; the refusal arrives later as an
    // event.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    EnableEvents(kDispatcherEventRead | kDispatcherEventWrite, false);
  }
  ~RefusedConnection() override {
    if (fd_ >= 0) close(fd_);
    close(closed_port_fd_);
  }
  void HandleError(int error) override {
    calls.push_back("error:" + std::to_string(error));
    if (remove_on_error_) {
      // The dispatcher leaves the listener while its descriptor is still open and closes it
      // afterwards. Setting it to -1 keeps the destructor from closing it a second time, when the
      // number might belong to another file.
      listener_->RemoveEventDispatcher(weak_self, fd_);
      close(fd_);
      fd_ = -1;
    }
  }
  void HandleEof() override { calls.push_back("eof"); }
  void HandleWriteEvent() override { calls.push_back("write"); }
  void HandleReadEvent() override { calls.push_back("read"); }
  int64_t GetEventFD() override { return fd_; }

  // Weak, because an object holding a shared pointer to itself would never be destroyed. The test
  // sets it right after creating the connection.
  std::weak_ptr<RefusedConnection> weak_self;
  std::vector<std::string> calls;

 private:
  std::shared_ptr<ZVCIOListener> listener_;
  bool remove_on_error_;
  int closed_port_fd_ = -1;
  int fd_ = -1;
};

TEST(IOListenerTest, HandlersRunErrorEofWriteReadForOneEvent) {
  auto listener = std::make_shared<ZVCIOListener>();
  auto conn = std::make_shared<RefusedConnection>(listener, false);
  conn->weak_self = conn;
  listener->AddEventDispatcher(conn);
  // Waits at most 100 times 100 ms, about 10 seconds, and stops after the first event that reaches
  // a handler, so the list holds the calls of that one event.
  for (int i = 0; i < 100 && conn->calls.empty(); ++i) listener->Listen(100);
  const std::vector<std::string> expected = {"error:" + std::to_string(ECONNREFUSED), "eof",
                                             "write", "read"};
  EXPECT_EQ(conn->calls, expected);
  listener->RemoveEventDispatcher(conn, conn->GetEventFD());
}

TEST(IOListenerTest, HandlersStopOnceTheDispatcherLeftDuringTheEvent) {
  auto listener = std::make_shared<ZVCIOListener>();
  auto conn = std::make_shared<RefusedConnection>(listener, true);
  conn->weak_self = conn;
  listener->AddEventDispatcher(conn);
  for (int i = 0; i < 100 && conn->calls.empty(); ++i) listener->Listen(100);
  // The same event would go on to eof, write and read, but the error handler has removed the
  // dispatcher and closed its descriptor, so nothing may follow.
  EXPECT_EQ(conn->calls, (std::vector<std::string>{"error:" + std::to_string(ECONNREFUSED)}));
  EXPECT_EQ(listener->GetEventDispatcherCount(), 0u);
}

TEST(IOListenerTest, DisabledFiltersReportNothingAndReenableWorks) {
  // Created before the calls under test so that it catches the lines they log.
  kivo::test::LogLineRecorder log;
  auto listener = std::make_shared<ZVCIOListener>();
  auto breaker = std::make_shared<ZVCIOBreaker>();
  listener->AddEventDispatcher(breaker);
  // The break comes before the filter goes off, so a wake-up is already pending while nothing
  // watches for it.
  breaker->Break();
  breaker->DisableEvents(kDispatcherEventRead, true);
  EXPECT_EQ(log.Count("updateEventFilter fd:"), 1);
  listener->Listen(0);
  EXPECT_TRUE(breaker->IsBreak());  // not served while its filter is off
  breaker->EnableEvents(kDispatcherEventRead, true);
  // No second Break is needed: the pending wake-up is reported as soon as the filter is on again.
  listener->Listen(1000);
  EXPECT_FALSE(breaker->IsBreak());
}

TEST(IOListenerTest, DispatcherWithNothingToWatchIsRemovedAtOnce) {
  kivo::test::LogLineRecorder log;
  auto listener = std::make_shared<ZVCIOListener>();
  auto breaker = std::make_shared<ZVCIOBreaker>();
  // With its only filter off, the breaker has nothing to watch when it is added. The listener logs
  // this and does not keep it, so the count stays 0.
  breaker->DisableEvents(kDispatcherEventRead, false);
  listener->AddEventDispatcher(breaker);
  EXPECT_EQ(log.Count("add event failed| disp request nothing, remove it."), 1);
  EXPECT_EQ(listener->GetEventDispatcherCount(), 0u);
}

}  // namespace
}  // namespace zvmorvik
