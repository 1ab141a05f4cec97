#include "api/kivo_records.h"

#include <cinttypes>
#include <cstdio>

namespace kivo::api {

std::shared_ptr<KIVOSpeedTestResult> KIVOSpeedTestResult::copy() const {
  return std::make_shared<KIVOSpeedTestResult>(*this);
}

std::string KIVOSpeedTestResult::description() const {
  char rest[160];
  snprintf(rest, sizeof(rest),
           ", quality: %" PRId64 ", upLostRate: %.2f%%, downLostRate: %.2f%%, rtt: %u", quality,
           static_cast<double>(upLostRate) * 100.0, static_cast<double>(downLostRate) * 100.0,
           rtt);
  return "ip: " + (ip ? *ip : std::string("(null)")) + rest;
}

}  // namespace kivo::api
