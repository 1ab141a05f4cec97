#include "bridge/page_server.h"

#include <httplib.h>

#include "support/test_support.h"

namespace kivo::test {

PageServer::PageServer(const std::string& address, const std::string& folder)
    : address_(address), server_(std::make_unique<httplib::Server>()) {
  if (address.rfind("127.", 0) != 0) return;  // loopback only
  if (!server_->set_mount_point("/", folder)) return;
  // Pages are read fresh on every load.
  server_->set_file_request_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
  });
  // No icon: an empty answer keeps the page's console clean.
  server_->Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  port_ = server_->bind_to_any_port(address);
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that is already running.
  WaitUntil([this] { return server_->is_running(); }, std::chrono::seconds(10));
}

PageServer::~PageServer() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string PageServer::origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

}  // namespace kivo::test
