#include "support/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kivo::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const std::string& ExclusiveLoopbackAddress() {
  static const std::string address = [] {
    // The locks are the machine's, not the process's: every process that
    // binds these addresses must see the same ones whatever its TMPDIR (the
    // benchmark script gives each program a TMPDIR of its own, and a
    // benchmark's room service then took an address a test held).
    const std::string dir = "/tmp/kivo-test-loopback";
    mkdir(dir.c_str(), 0777);
    for (int b = 0; b < 256; ++b) {
      for (int c = (b == 0 ? 2 : 1); c < 255; ++c) {
        std::string addr = "127.0." + std::to_string(b) + "." + std::to_string(c);
        int fd = open((dir + "/" + addr).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
          return addr;  // the descriptor stays open: the lock lasts as long as the process
        }
        close(fd);
      }
    }
    throw std::runtime_error("no free loopback address");
  }();
  return address;
}

}  // namespace kivo::test
