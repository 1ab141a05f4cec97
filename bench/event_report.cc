// The event report's hot paths:
//  - encoding one 40003 online-log event into its frame (frames per second);
//  - SendPacket of a reliable frame while 200 reliable items are queued:
//    the channel keeps the cache file in step under its queue lock, so the
//    bytes it writes to the file per call are printed beside the time;
//  - OnlineLog from 8 threads at once, with distinct messages (each one
//    tracked, half of them forgotten at every hundredth) and with one
//    identical message (refused after 20), through the real event report.
// Everything stays on this machine: the data root is a temporary folder
// and the report server is a loopback address nobody listens on.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "platform/data_root.h"
#include "telemetry/data_report_base.h"
#include "telemetry/data_report_tcp_channel.h"
#include "telemetry/online_log.h"
#include "support/temp_path.h"

namespace {

using zvmorvik::CZVDataReportBase;
using zvmorvik::network::DataReportTCPChannelImpl;

// A temporary data root and an unused loopback report address, set once.
const std::string& BenchRoot() {
  static const std::string root = [] {
    std::string path = kivo_bench::MakeTempDir("kivo-bench-report-");
    if (path.empty()) path = kivo_bench::TempRoot();
    kivo::platform::SetDataRoot(path);
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(
        "{\"kibana_env\":{\"domain\":\"http://127.0.0.250/\",\"access_ip\":[\"127.0.0.250\"]}}");
    zvf_log_set_console(false);
    return path;
  }();
  return root;
}

zvmorvik::stEvtItem OnlineLogEvent() {
  zvmorvik::stEvtItem item;
  item.mCommandId = 40003;
  item.mModuleId = 1004;
  item.mToken = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  item.mReportCommon = false;
  item.mStreamUrl = "alice";
  item.mValues = {{"datatime", "2024-03-01T12:00:00.007+0800"},
                  {"dev_uuid", "0B5E9E55-2C43-4B7A-9B39-5C7A9E2C1D01"},
                  {"str_error_msg", "enterRoom roomId:4321() userId:alice sdkAppId:1400000001 appSence:2 role:Anchor"},
                  {"str_msg_more", "(0x7f00aa00) kivo_api"},
                  {"str_roomid", "4321"},
                  {"str_userid", "alice"},
                  {"u32_error_code", "1"},
                  {"u32_sdkappid", "1400000001"},
                  {"u32_subcode", "0"},
                  {"u64_timestamp", "1709265600007"}};
  return item;
}

void BM_EncodeFrame(benchmark::State& state) {
  BenchRoot();
  const zvmorvik::stEvtItem item = OnlineLogEvent();
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    CZVDataReportBase::GetInstance()->EncodeFrame(item, &frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeFrame);

void BM_SendPacketReliable200Queued(benchmark::State& state) {
  BenchRoot();
  std::vector<uint8_t> frame;
  CZVDataReportBase::GetInstance()->EncodeFrame(OnlineLogEvent(), &frame);
  DataReportTCPChannelImpl::Options options;
  options.period_task = false;  // nothing is sent: the queue stays full
  options.cache_path = BenchRoot() + "/bench.mmap";
  unlink(options.cache_path.c_str());
  auto channel = DataReportTCPChannelImpl::Create(options);
  channel->RunSendTaskForTesting();  // opens the cache file
  auto send = [&] {
    std::unique_ptr<uint8_t[]> data(new uint8_t[frame.size()]);
    memcpy(data.get(), frame.data(), frame.size());
    channel->SendPacket(std::move(data), static_cast<uint32_t>(frame.size()), true);
  };
  for (int i = 0; i < 200; ++i) send();
  const uint64_t written_before = channel->SnapshotForTesting().cache_bytes_written;
  for (auto _ : state) send();
  const auto snap = channel->SnapshotForTesting();
  state.counters["bytes_rewritten_per_send"] =
      static_cast<double>(snap.cache_bytes_written - written_before) / static_cast<double>(state.iterations());
  state.counters["queued_bytes"] = static_cast<double>(snap.queued * (frame.size() + 4));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_SendPacketReliable200Queued);

void StartOnlineLog() {
  BenchRoot();
  static std::once_flag once;
  std::call_once(once, [] { morvik::monitor::Init("bench-user", 1400000001, "4321"); });
}

void BM_OnlineLogDistinct(benchmark::State& state) {
  StartOnlineLog();
  static std::atomic<uint64_t> counter{0};
  std::string message;
  for (auto _ : state) {
    message = "distinct line " + std::to_string(counter.fetch_add(1));
    morvik::monitor::OnlineLog(2, message.c_str(), "extra", 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnlineLogDistinct)->Threads(8)->UseRealTime();

void BM_OnlineLogIdentical(benchmark::State& state) {
  StartOnlineLog();
  for (auto _ : state) morvik::monitor::OnlineLog(2, "the same line", "extra", 0, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnlineLogIdentical)->Threads(8)->UseRealTime();

}  // namespace
