// The status report manager's up-stream report build (the manager's mutex
// is held for all of it while event producers wait) with 8 remote users and
// a full event queue, the encoded size of the reports against the
// signaling's body buffer, and the cost of zipping and framing a 10 MiB log
// upload (time and peak resident memory).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/event/zvc_event_msg.h"
#include "base/logfacade/zvc_log_utils.h"
#include "base/pb/zv_pb.h"
#include "base/status/zvc_status_recorder.h"
#include "platform/data_root.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/log_upload_protocol.h"
#include "support/temp_path.h"

namespace {

using zvmorvik::KivoDataReportManager;
using zvmorvik::ZVCStatusRecorder;

constexpr int kRemoteUsers = 8;

std::map<std::string, uint32_t> Masks() {
  std::map<std::string, uint32_t> masks = {{zvmorvik::kZVCStatusLocalID, 8 | 1}};
  for (int i = 0; i < kRemoteUsers; ++i) masks[std::to_string(1000 + i)] = 8 | 1;
  return masks;
}

// Every field of every record written, as a busy room would have them.
void FillStore(const std::map<std::string, uint32_t>& masks) {
  auto* store = ZVCStatusRecorder::sharedInstance();
  for (const auto& entry : masks) {
    store->startRecord(entry.first.c_str());
    for (int key = 1000; key < 19000; key += 1) {
      if (key % 1000 > 120) continue;
      store->setValue(entry.first.c_str(), key, static_cast<long long>(123456 + key));
      store->setValue(entry.first.c_str(), ZVCStatusRecorder::MakeKey(key, 2), static_cast<long long>(654321 + key));
    }
  }
}

void QueueEvents(KivoDataReportManager* manager, const std::map<std::string, uint32_t>& masks) {
  std::vector<std::string> ids;
  for (const auto& entry : masks) ids.push_back(entry.first);
  for (size_t i = 0; i < KivoDataReportManager::kEventQueueLimit - 1; ++i) {
    zvmorvik::ZVCEventMsg msg;
    msg.set_str_identifier(ids[i % ids.size()]);
    msg.set_event_id(3001 + static_cast<uint32_t>(i % 9));
    msg.set_uint32_param1(static_cast<uint32_t>(i));
    manager->onEventMsg(msg);
  }
}

size_t EncodedSize(const zvmorvik::JQ_StatusReport& report) {
  std::vector<uint8_t> buffer(1 << 20);
  zv_pb_buffer_t pb{buffer.data(), static_cast<uint32_t>(buffer.size()), 0};
  if (!report.CodeStruct(&pb)) return 0;
  return pb.position;
}

void BM_UpStreamReportBuild8UsersFullQueue(benchmark::State& state) {
  auto* manager = KivoDataReportManager::getInstance();
  const auto masks = Masks();
  FillStore(masks);
  manager->start();
  for (int i = 0; i < kRemoteUsers; ++i) manager->addRemoteUserInfo("user" + std::to_string(i), 1000 + i);
  size_t bytes = 0;
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueueEvents(manager, masks);
    state.ResumeTiming();
    auto report = manager->collectUpStreamStatusReport(masks, 4321, "4321", "alice", 7);
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    bytes = EncodedSize(report);
    events = report.event_msg.size();
    state.ResumeTiming();
  }
  // A report takes the events that fit the signaling body; the rest wait.
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
  state.counters["events_taken"] = static_cast<double>(events);
  manager->stop();
}
BENCHMARK(BM_UpStreamReportBuild8UsersFullQueue)->Unit(benchmark::kMicrosecond);

void BM_DownStreamReportBuild8Users(benchmark::State& state) {
  auto* manager = KivoDataReportManager::getInstance();
  auto masks = Masks();
  FillStore(masks);
  masks.erase(zvmorvik::kZVCStatusLocalID);
  size_t bytes = 0;
  for (auto _ : state) {
    auto report = manager->collectDownStreamStatusReport(masks, 4321, "4321", "alice", 7, nullptr);
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    bytes = EncodedSize(report);
    state.ResumeTiming();
  }
  // The signaling encodes a request body into 2048 bytes.
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DownStreamReportBuild8Users)->Unit(benchmark::kMicrosecond);

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ZipAndFrame10MiBUpload(benchmark::State& state) {
  const std::string made = kivo_bench::MakeTempDir("kivo-bench-");
  const char* folder = made.c_str();
  if (made.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  kivo::platform::SetDataRoot(folder);
  const std::string log = std::string(folder) + "/log.kelm";
  {
    // Already-compressed log blocks do not shrink in the zip: random bytes
    // just under the limit give an archive of about 10 MiB.
    std::ofstream out(log, std::ios::binary);
    std::mt19937 random(7);
    std::vector<char> block(64u << 10);
    for (int i = 0; i < 159; ++i) {  // 10 MiB less 64 KiB, in small writes
      for (char& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const long before = PeakRssKb();
  size_t bodyBytes = 0;
  for (auto _ : state) {
    std::string zip;
    if (!zvmorvik::compressFileToZip({log}, "bench_upload", zip)) {
      state.SkipWithError("zip failed");
      break;
    }
    std::string content, name;
    if (!zvmorvik::log_upload::ReadZip(zip, &content, &name)) {
      state.SkipWithError("zip too large");
      break;
    }
    std::string body;
    body.reserve(content.size() + 512);
    const std::string boundary = zvmorvik::log_upload::ChooseBoundary({&content});
    zvmorvik::log_upload::AppendPart(&body, boundary, "op", "upload");
    zvmorvik::log_upload::AppendFilePart(&body, boundary, "filecontent", name, content);
    zvmorvik::log_upload::AppendEnd(&body, boundary);
    bodyBytes = body.size();
    benchmark::DoNotOptimize(body);
    std::remove(zip.c_str());
  }
  state.counters["body_bytes"] = static_cast<double>(bodyBytes);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(PeakRssKb() - before);
  std::remove(log.c_str());
  kivo::platform::SetDataRoot("");
}
BENCHMARK(BM_ZipAndFrame10MiBUpload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
