// RoomPeerProcess: runs the room_peer program as a child process, writes
// commands to its standard input and collects its JSON lines from standard
// output on a reader thread. Destroying it closes the input (the peer
// leaves and exits) and waits for the child.
//
// Threading: Send, Lines, WaitFor may be called from any thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class RoomPeerProcess {
 public:
  // Starts `program` with `args`, its standard error going to `errPath`;
  // Running() tells whether the fork worked.
  RoomPeerProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& errPath = "/dev/null")
      : errPath_(errPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~RoomPeerProcess() {
    CloseInput();
    if (pid_ > 0 && !WaitExit(std::chrono::seconds(15))) {
      kill(pid_, SIGKILL);
      WaitExit(std::chrono::seconds(5));
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
  }
  RoomPeerProcess(const RoomPeerProcess&) = delete;
  RoomPeerProcess& operator=(const RoomPeerProcess&) = delete;

  bool Running() const { return pid_ > 0; }

  void Send(const std::string& command) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (stdin_ < 0) return;
    const std::string line = command + "\n";
    [[maybe_unused]] ssize_t n = write(stdin_, line.data(), line.size());
  }
  void CloseInput() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The index of the first line containing every text of `parts`, or -1.
  int Find(const std::vector<std::string>& parts) {
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      bool all = true;
      for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
      if (all) return static_cast<int>(i);
    }
    return -1;
  }
  // Waits until a line holds every text of `parts`.
  bool WaitFor(const std::vector<std::string>& parts, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        bool all = true;
        for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }
  // Waits for the child to end; true with its exit status in `status`.
  bool WaitExit(std::chrono::milliseconds timeout, int* status = nullptr) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exitStatus_ = st;
        pid_ = -1;
        if (status) *status = st;
        return true;
      }
      if (r < 0) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Nothing to wait on but the child itself: poll its exit briefly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Kills the child with SIGKILL (a crash: it leaves nothing behind, no
  // leave reaches the service) and reaps it.
  bool Kill(std::chrono::milliseconds timeout) {
    if (pid_ > 0) kill(pid_, SIGKILL);
    return WaitExit(timeout);
  }
  int exitStatus() const { return exitStatus_; }
  // The last `maxBytes` of the child's standard error (its library log and
  // any sanitizer or abort message), for a failure message.
  std::string ErrorTail(size_t maxBytes = 8000) const {
    std::string text;
    FILE* f = std::fopen(errPath_.c_str(), "rb");
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
      text.append(buf, n);
      if (text.size() > 2 * maxBytes) text.erase(0, text.size() - maxBytes);
    }
    std::fclose(f);
    if (text.size() > maxBytes) text.erase(0, text.size() - maxBytes);
    return text;
  }

 private:
  void Read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(stdout_, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(pending.substr(0, pos));
        pending.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
  }

  const std::string errPath_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int exitStatus_ = -1;
  std::thread reader_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kivo::test
