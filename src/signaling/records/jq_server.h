// One server address as the signaling keeps it (access lists, the token
// record, send tasks, name resolution). A plain value; not synchronised.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/pb/zv_pb.h"

namespace zvmorvik {

struct JQ_Server {
  uint32_t ip = 0;    // 1: IPv4 address bytes as they lie in an in_addr
  uint32_t port = 0;  // 2: host order (low 16 bits used)
  uint32_t type = 0;  // 3: server kind, set and read by the callers
  std::string IPv6;   // 4: the 16 address bytes of an IPv6 server
  // Not on the wire.
  uint8_t flag = 0;
  uint8_t addr_family = AF_INET;

  // Takes family, address and port from a socket address (port converted to
  // host order); any family but AF_INET6 and AF_INET gives an all-zero IPv4 record.
  void from(const sockaddr* addr, uint32_t server_type);

  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
  std::string toString() const;

  // Family and type, then the IPv4 address or the IPv6 bytes, then the port.
  bool operator==(const JQ_Server& other) const;
  bool operator!=(const JQ_Server& other) const { return !(*this == other); }
};

}  // namespace zvmorvik
