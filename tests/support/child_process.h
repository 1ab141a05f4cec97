// A program run by a test: arguments as given (no shell), standard input
// from a file or /dev/null, standard output and error into files, its exit
// waited for with a deadline. The destructor kills (SIGKILL) and reaps a
// child still running, so no test leaves a process behind.
//
// Threading: one thread uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv[0]` with `env` added to this process's environment
  // ("NAME=value" items). False when it could not start.
  bool Start(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
             const std::string& in_path = "/dev/null", const std::vector<std::string>& env = {});
  // Waits for the exit: its status as from waitpid, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

}  // namespace kivo::test
