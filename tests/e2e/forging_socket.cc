/*
 * A background thread repeatedly looks up the UDP ports its own process has open and sends each of
 * them a batch of hand-built signaling frames carrying error codes. The constructor fills the
 * socket and port lists before it starts the thread, so Run() reads them without a lock. The
 * destructor sets the stop flag and joins before closing, so no descriptor is closed while a round
 * is still sending on it.
 */
#include "forging_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "signaling/protocol/kivo_protocol_process.h"

namespace zvmorvik::e2e {

using testroom::BuildSignalFrame;
using testroom::Bytes;

namespace {

int BoundUdp(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  // The port stays 0 from the zeroed struct, so the kernel picks a free one; LocalPort() reads it
  // back.
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

ForgingSocket::ForgingSocket(const std::string& service_address) {
  for (const std::string& ip : {service_address, std::string("127.0.0.1")}) {
    const int fd = BoundUdp(ip);
    // An address that cannot be bound is skipped, so the thread may run with fewer sockets.
    if (fd >= 0) {
      fds_.push_back(fd);
      own_ports_.push_back(LocalPort(fd));
    }
  }
  thread_ = std::thread([this] { Run(); });
}

ForgingSocket::~ForgingSocket() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

std::vector<uint16_t> ForgingSocket::OwnUdpPorts() {
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64] = {0};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
      const std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
      // For "socket:[12345]" (14 characters) this takes 5 characters from offset 8, the inode
      // "12345".
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::vector<uint16_t> ports;
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
    // The table lists the whole network namespace; the inode match keeps this process's sockets.
    if (inodes.count(inode) == 0) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" gives 8080.
    ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

void ForgingSocket::Run() {
  uint32_t round = 0;
  while (!stop_) {
    // Looked up anew each round, so sockets opened later are reached too.
    const std::vector<uint16_t> ports = OwnUdpPorts();
    const uint32_t now = g_seq.load();
    std::vector<Bytes> forged;
    // Six numbers, now - 4 to now + 1. Comparing with != survives unsigned wrap: now = 2 starts at
    // 4294967294 and ends after 3.
    for (uint32_t seq = now - 4; seq != now + 2; ++seq) {
      const Bytes empty;
      forged.push_back(BuildSignalFrame(testroom::BuildQueryHead(seq, 0x3002, 0, -100020, "busy", 120), empty));
      forged.push_back(BuildSignalFrame(testroom::BuildAnswerHead(seq, 0x2002, 0, -100013, "no", 0, 0), empty));
      forged.push_back(BuildSignalFrame(testroom::BuildAnswerHead(seq, 0x2004, 0, -1, "no", 0, 0), empty));
    }
    forged.push_back(BuildSignalFrame(testroom::BuildPushHead(round, 0x2102, 0, 0, 0), Bytes(12, 0x42)));
    for (uint16_t port : ports) {
      bool own = false;
      for (uint16_t mine : own_ports_) own = own || mine == port;
      // Without this the sockets would send to themselves.
      if (own) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      for (int fd : fds_) {
        for (const Bytes& datagram : forged) {
          if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)) > 0) {
            // Counts datagrams the kernel accepted, not ones that were read.
            ++sent_;
          }
        }
      }
    }
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zvmorvik::e2e
