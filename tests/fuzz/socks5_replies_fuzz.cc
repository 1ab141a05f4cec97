// SOCKS5 answers from a proxy: the CONNECT / UDP ASSOCIATE reply (TCP
// tunnels; UDP relays with an IPv4 relay address, so that no name is
// looked up) and the header in front of every relayed datagram. A datagram
// is taken only from the relay with a whole IPv4 header, and its payload is
// what follows exactly that header.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "net/socks5/asyn_tcp_socks5_socket.h"
#include "net/socks5/asyn_udp_socks5_socket.h"

using namespace zvmorvik::network;

namespace {

sockaddr_storage Loopback(uint16_t port) {
  sockaddr_storage addr{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(port);
  in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

KIVO_FUZZ_TARGET(socks5_replies) {
  kivo::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.U8() % 3;
  std::vector<uint8_t> bytes = in.Rest();
  if (mode == 0 || mode == 1) {
    const SocketType type = mode == 0 ? TCP : UDP;
    // A domain-name relay would be looked up: the UDP case keeps to IPv4.
    if (type == UDP && bytes.size() > 3 && bytes[3] == 0x03) bytes[3] = 0x01;
    auto socket = std::make_shared<AsynTcpSocks5Socket>(type, AF_INET, std::weak_ptr<zvmorvik::ZVCIOLooper>(),
                                                        "127.0.0.1", 1080, "", "");
    socket->OnReceiveHandshake(bytes.data(), bytes.size());
    return 0;
  }
  auto socket = std::make_shared<AsynUdpSocks5Socket>(std::weak_ptr<zvmorvik::ZVCIOLooper>(), AF_INET,
                                                      "127.0.0.1", 1080, "", "");
  socket->OnReceiveUDPServerInfo("127.0.0.1", 7000);
  for (uint16_t port : {7000, 7001}) {
    void* payload = bytes.data();
    size_t length = bytes.size();
    sockaddr_storage sender{};
    const bool taken = socket->OnRecvParseSock5Header(payload, length, Loopback(port), sender);
    if (port != 7000) FUZZ_CHECK(!taken);
    if (taken) {
      FUZZ_CHECK(bytes.size() >= AsynUdpSocks5Socket::kHeaderSize);
      FUZZ_CHECK(payload == bytes.data() + AsynUdpSocks5Socket::kHeaderSize);
      FUZZ_CHECK(length == bytes.size() - AsynUdpSocks5Socket::kHeaderSize);
      FUZZ_CHECK(sender.ss_family == AF_INET);
    }
  }
  return 0;
}
