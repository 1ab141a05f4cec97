#include "base/loop/io_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/loop/io_breaker.h"
#include "base/loop/io_event_dispatcher.h"
#include "gtest/gtest.h"
#include "base/loop/log_line_recorder.h"

namespace zvmorvik {
namespace {

TEST(IOBreakerTest, ManyBreaksLeaveOneByteAndReadClearsIt) {
  auto breaker = std::make_shared<ZVCIOBreaker>();
  EXPECT_EQ(breaker->GetEventFilter(), kDispatcherEventRead);
  EXPECT_FALSE(breaker->IsBreak());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(breaker->Break());
  EXPECT_TRUE(breaker->IsBreak());
  // The pipe holds exactly one wake-up byte.
  char buf[8];
  EXPECT_EQ(read(static_cast<int>(breaker->GetEventFD()), buf, sizeof(buf)), 1);
}

TEST(IOBreakerTest, BreakFromAnotherThreadEndsAnUnlimitedListen) {
  auto listener = std::make_shared<ZVCIOListener>();
  auto breaker = std::make_shared<ZVCIOBreaker>();
  listener->AddEventDispatcher(breaker);
  EXPECT_EQ(listener->GetEventDispatcherCount(), 1u);
  std::thread waker([&] { breaker->Break(); });
  listener->Listen(-1);  // returns only because of the wake-up byte
  waker.join();
  EXPECT_FALSE(breaker->IsBreak());
  listener->RemoveEventDispatcher(breaker, breaker->GetEventFD());
  EXPECT_EQ(listener->GetEventDispatcherCount(), 0u);
  EXPECT_EQ(breaker->GetEventFilter(), kDispatcherEventNone);
}

// A TCP socket connecting to a bound port that does not listen: the kernel
// answers with a reset, which epoll reports as error and hang-up together.
class RefusedConnection : public ZVCIOEventDispatcher {
 public:
  explicit RefusedConnection(std::shared_ptr<ZVCIOListener> listener, bool remove_on_error)
      : listener_(std::move(listener)), remove_on_error_(remove_on_error) {
    closed_port_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(closed_port_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(closed_port_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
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
      listener_->RemoveEventDispatcher(weak_self, fd_);
      close(fd_);
      fd_ = -1;
    }
  }
  void HandleEof() override { calls.push_back("eof"); }
  void HandleWriteEvent() override { calls.push_back("write"); }
  void HandleReadEvent() override { calls.push_back("read"); }
  int64_t GetEventFD() override { return fd_; }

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
  EXPECT_EQ(conn->calls, (std::vector<std::string>{"error:" + std::to_string(ECONNREFUSED)}));
  EXPECT_EQ(listener->GetEventDispatcherCount(), 0u);
}

TEST(IOListenerTest, DisabledFiltersReportNothingAndReenableWorks) {
  kivo::test::LogLineRecorder log;
  auto listener = std::make_shared<ZVCIOListener>();
  auto breaker = std::make_shared<ZVCIOBreaker>();
  listener->AddEventDispatcher(breaker);
  breaker->Break();
  breaker->DisableEvents(kDispatcherEventRead, true);
  EXPECT_EQ(log.Count("updateEventFilter fd:"), 1);
  listener->Listen(0);
  EXPECT_TRUE(breaker->IsBreak());  // not served while its filter is off
  breaker->EnableEvents(kDispatcherEventRead, true);
  listener->Listen(1000);
  EXPECT_FALSE(breaker->IsBreak());
}

TEST(IOListenerTest, DispatcherWithNothingToWatchIsRemovedAtOnce) {
  kivo::test::LogLineRecorder log;
  auto listener = std::make_shared<ZVCIOListener>();
  auto breaker = std::make_shared<ZVCIOBreaker>();
  breaker->DisableEvents(kDispatcherEventRead, false);
  listener->AddEventDispatcher(breaker);
  EXPECT_EQ(log.Count("add event failed| disp request nothing, remove it."), 1);
  EXPECT_EQ(listener->GetEventDispatcherCount(), 0u);
}

}  // namespace
}  // namespace zvmorvik
