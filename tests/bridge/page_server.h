// PageServer: serves the test page's folder over HTTP on a loopback address
// and a port the system picks, from a thread of its own. Test-only.
//
// Threading: construct and destroy on one thread; url() from any thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kivo::test {

class PageServer {
 public:
  // Serves `folder` on `address` (in 127.0.0.0/8); ok() is false when it
  // could not bind.
  PageServer(const std::string& address, const std::string& folder);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://ADDRESS:PORT"
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  std::string address_;
  int port_ = -1;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace kivo::test
