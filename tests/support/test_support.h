// Small helpers shared by every test executable.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kivo::test {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `condition` until it holds or `timeout` passes; true when it held.
// Tests wait on results with this rather than sleeping a fixed time.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback address (127.0.0.2 and up) that no other test process holds
// while this process runs, so tests that must use the fixed ports of the
// protocol can run in parallel. The same address is returned for the rest
// of the process.
const std::string& ExclusiveLoopbackAddress();

}  // namespace kivo::test
