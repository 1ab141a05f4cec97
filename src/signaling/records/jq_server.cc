/*
 * Moves a server address between a socket address, the wire record and a log line, and compares
 * two of them. The family is not sent, so DecodeStruct derives it from the address fields it
 * meets, and toString and operator== then rely on it. The IPv4 address stays in network byte order
 * throughout, while the port is kept in host order.
 */
#include "signaling/records/jq_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

void JQ_Server::from(const sockaddr* addr, uint32_t server_type) {
  // Clearing IPv6 first matters when an object is reused: CodeStruct sends field 4 whenever the
  // string is not empty, even for an IPv4 server.
  flag = 0;
  IPv6.clear();
  if (addr != nullptr && addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ip = 0;
    port = ntohs(in6->sin6_port);
    type = server_type;
    IPv6.assign(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof(in6->sin6_addr));
    addr_family = AF_INET6;
  } else if (addr != nullptr && addr->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(&ip, &in4->sin_addr, sizeof(ip));
    port = ntohs(in4->sin_port);
    type = server_type;
    addr_family = AF_INET;
  } else {
    ip = 0;
    port = 0;
    type = 0;
    addr_family = AF_INET;
  }
}

bool JQ_Server::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!jq::PutU32(buf, 1, ip) || !jq::PutU32(buf, 2, port) || !jq::PutU32(buf, 3, type)) return false;
  // An IPv6 server still sends field 1, with ip 0 when filled by from(); an IPv4 server ends after
  // field 3.
  return IPv6.empty() || jq::PutBytes(buf, 4, IPv6);
}

bool JQ_Server::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1:
        // The last address field read decides the family. CodeStruct writes 4 after 1, so an IPv6
        // record ends up as AF_INET6.
        addr_family = AF_INET;
        return jq::GetU32(buf, &ip);
      case 2:
        return jq::GetU32(buf, &port);
      case 3:
        return jq::GetU32(buf, &type);
      case 4:
        if (!jq::GetBytes(buf, &IPv6, 50)) return false;
        if (!IPv6.empty()) addr_family = AF_INET6;
        return true;
      default:
        return jq::Skip(buf, wire_type);
    }
  });
}

std::string JQ_Server::toString() const {
  char v4[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &ip, v4, sizeof(v4));
  std::string out = "ip:";
  out += v4;
  out += " port:" + std::to_string(port);
  out += " type:" + std::to_string(type);
  out += " IPv6:";
  if (!IPv6.empty()) {
    // A decoded field may hold fewer or more than 16 bytes: format at most
    // 16 and never read past the string.
    unsigned char bytes[16] = {0};
    std::memcpy(bytes, IPv6.data(), IPv6.size() < sizeof(bytes) ? IPv6.size() : sizeof(bytes));
    char v6[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, bytes, v6, sizeof(v6));
    out += v6;
  }
  out += " addr_family:";
  out += addr_family == AF_INET ? "IPv4" : "IPv6";
  return out;
}

bool JQ_Server::operator==(const JQ_Server& other) const {
  // Only the address of the shared family is compared below, and flag takes no part.
  if (addr_family != other.addr_family || type != other.type) return false;
  if (addr_family == AF_INET) {
    if (ip != other.ip) return false;
  } else if (IPv6 != other.IPv6) {
    return false;
  }
  return port == other.port;
}

}  // namespace zvmorvik
