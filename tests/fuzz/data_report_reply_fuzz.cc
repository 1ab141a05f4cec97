// Replies of the event report server: the reply body decoder, the receive
// ring, and the reader that finds one "(" length body ")" reply among the
// received bytes and applies it. Whatever arrives, the status interval stays
// at least one second, the ring never holds more than it can, and nothing
// crashes.
#include <vector>

#include "fuzz/fuzz_data_root.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "telemetry/data_report_base.h"
#include "telemetry/data_report_tcp_channel.h"

using namespace zvmorvik;

KIVO_FUZZ_TARGET(data_report_reply) {
  kivo::fuzz::PrivateDataRoot();
  kivo::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.U8() % 3;
  std::vector<uint8_t> bytes = in.Rest();
  if (mode == 0) {
    DataReportReply reply;
    CZVDataReportBase::DecodeReply(bytes.data(), static_cast<uint32_t>(bytes.size()), &reply);
    FUZZ_CHECK(reply.stream_id.size() <= 511 && reply.err_info.size() <= 511);
    return 0;
  }
  if (mode == 1) {
    network::CCycleQueue ring(64);
    size_t pos = 0;
    std::vector<uint8_t> out(64);
    while (pos < bytes.size()) {
      const size_t chunk = std::min<size_t>(bytes[pos] % 100, bytes.size() - pos);
      ring.append(bytes.data() + pos, static_cast<int>(chunk));
      FUZZ_CHECK(ring.buffered() >= 0 && ring.buffered() <= 63);
      const int want = static_cast<int>(bytes[pos] % 40);
      const int got = ring.query(out.data(), want);
      FUZZ_CHECK(got == 0 || got == want);
      pos += chunk == 0 ? 1 : chunk;
    }
    return 0;
  }
  // A fresh channel and base for each input: a reply latches state.
  network::DataReportTCPChannelImpl::Options options;
  options.period_task = false;
  options.cache_path = kivo::fuzz::PrivateDataRoot() + "/fuzz.mmap";
  network::DataReportTCPChannel::GetInstance()->ResetForTesting(options);
  CZVDataReportBase* base = CZVDataReportBase::GetInstance();
  base->ResetForTesting();
  sockaddr_storage from{};
  auto channel = network::DataReportTCPChannel::GetInstance()->ImplForTesting();
  if (!bytes.empty()) channel->OnRecvData(0, bytes.data(), bytes.size(), from);
  for (int i = 0; i < 4; ++i) {
    const int result = base->RecvResponse();
    FUZZ_CHECK(result >= -1);
    FUZZ_CHECK(base->GetStatusReportInterval() >= 1000);
    if (result == -1) break;
  }
  return 0;
}
