// NtpResponder: an SNTP server on this process's own loopback address,
// port 123, for tests of the time service and its users. For each request
// a handler gives the datagrams to send back (and whether each goes out
// from another port than 123).
//
// Threading: answers on a thread of its own; requests() and
// requests_well_formed() may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/sntp/ntp_packet.h"
#include "support/test_support.h"

namespace kivo::test {

inline int64_t WallMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

inline zvmorvik::ntp_timestamp_t WallStamp(int64_t offset_ms) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + offset_ms * 1000;
  return zvmorvik::NtpTimeval2Timestamp({us / 1000000, us % 1000000});
}

// An SNTP server on this process's own loopback address, port 123. For
// each request the handler gives the datagrams to send back (and whether
// each goes out from another port than 123).
class NtpResponder {
 public:
  struct Reply {
    std::string bytes;
    bool from_other_port = false;
  };
  using Handler = std::function<std::vector<Reply>(const zvmorvik::ntp_packet_t& request)>;

  explicit NtpResponder(Handler handler) : handler_(std::move(handler)) {
    fd_ = Bound(123);
    other_fd_ = Bound(0);
    thread_ = std::thread([this] { Run(); });
  }
  ~NtpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }
  int requests() const { return requests_; }
  bool requests_well_formed() const { return well_formed_; }

  // An answer to `request`: server mode, the request's transmit stamp as
  // originate, receive and transmit at local time + offset.
  static zvmorvik::ntp_packet_t Answer(const zvmorvik::ntp_packet_t& request, int64_t offset_ms, uint32_t dispersion) {
    zvmorvik::ntp_packet_t a{};
    a.li_vn_mode = 0x24;
    a.stratum = 1;
    a.root_dispersion = dispersion;
    a.originate = request.transmit;
    a.receive = WallStamp(offset_ms);
    a.transmit = WallStamp(offset_ms);
    return a;
  }
  static std::string Bytes(const zvmorvik::ntp_packet_t& p) {
    uint8_t b[zvmorvik::kNtpPacketSize];
    zvmorvik::NtpPacketToBytes(p, b);
    return std::string(reinterpret_cast<char*>(b), sizeof(b));
  }

 private:
  static int Bound(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kivo::test::ExclusiveLoopbackAddress().c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != static_cast<ssize_t>(zvmorvik::kNtpPacketSize)) {
        well_formed_ = false;
        continue;
      }
      ++requests_;
      zvmorvik::ntp_packet_t request;
      zvmorvik::NtpPacketFromBytes(buf, &request);
      if (request.li_vn_mode != 0x23 || request.poll != 4 || request.precision != 0xFA ||
          request.root_delay != 0x10000 || request.root_dispersion != 0x10000) {
        well_formed_ = false;
      }
      for (const Reply& r : handler_(request)) {
        ::sendto(r.from_other_port ? other_fd_ : fd_, r.bytes.data(), r.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> well_formed_{true};
  std::thread thread_;
};

}  // namespace kivo::test
