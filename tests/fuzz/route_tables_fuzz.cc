// The kernel's routing tables as text (/proc/net/route and
// /proc/net/ipv6_route), read to find the default gateway. A found gateway
// comes from a line whose destination is all zeros and whose flags carry
// the gateway bit; the output is written only on success.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "net/probe/zvg_connect_util.h"

using namespace zvmorvik::probe;

KIVO_FUZZ_TARGET(route_tables) {
  kivo::fuzz::FuzzInput in(data, size);
  const bool ipv6 = (in.U8() & 1) != 0;
  const std::vector<uint8_t> rest = in.Rest();
  const std::string text(rest.begin(), rest.end());
  if (!ipv6) {
    uint32_t gateway = 0xA5A5A5A5u;
    const int result = ParseDefaultGateway(text, &gateway);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) FUZZ_CHECK(gateway == 0xA5A5A5A5u);
    FUZZ_CHECK(ParseDefaultGateway(text, nullptr) == -1);
  } else {
    uint8_t gateway[16];
    std::memset(gateway, 0xA5, sizeof(gateway));
    const int result = ParseDefaultGateway6(text, gateway);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
      for (uint8_t b : gateway) FUZZ_CHECK(b == 0xA5);
    }
  }
  return 0;
}
