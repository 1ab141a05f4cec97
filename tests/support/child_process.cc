/*
 * Runs a program as a child process with its standard streams bound to files, and reads and writes
 * text files. Start stores the child's id in pid_, and Wait, Signal and the destructor act only
 * while that id is positive. Wait clears it once the child is reaped; a child still held at
 * destruction is killed and reaped there.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace kivo::test {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught or blocked, so the waiting call below does not depend on the
    // child's cooperation.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& out_path,
                         const std::string& err_path, const std::string& in_path,
                         const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_items;
  for (char** e = environ; *e != nullptr; ++e) env_items.emplace_back(*e);
  for (const auto& e : env) env_items.push_back(e);
  std::vector<char*> envp;
  // These pointers lead into env_items, so they are taken only after its last push_back, which
  // could move the strings.
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with no signal blocked, whatever the test's threads do.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn does not search PATH, so the first argument must be the program's path. It returns
  // an error number, 0 meaning success.
  const int r = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) pid_ = -1;
  return r == 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The system may reuse the id of a reaped child, so it is dropped before Signal could reach
      // another process.
      pid_ = -1;
      return status;
    }
    // Checked after the poll, so even a zero timeout looks once. After a timeout the child is
    // still held and Wait can be called again.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

std::string ReadText(const std::string& path) {
  // Plain reads: a file under /proc whose process ends while it is read
  // fails the read (ESRCH), which a stream buffer would throw from its
  // iterator; here it ends the text instead.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kivo::test
