// The key-point report's costs:
//  - building the end report of a stay with 8 remote users (audio and main
//    video each), which runs under the module's mutex that the reporting
//    threads (down streams, decoders, renderers) wait on;
//  - TEA-16 in the chained mode, in MB/s of report bytes;
//  - the bytes of "ssoreport.txt" rewritten per queued packet (the whole
//    mapping is rewritten each time).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "telemetry/key_point_report.h"
#include "telemetry/ping_report.h"
#include "telemetry/sso_packet.h"
#include "support/temp_path.h"

namespace {

using namespace zvmorvik;

// Plays one whole stay into the module in the order a client would, but stops with the exit
// request still open. The caller must close RequestExitRoom itself, because that call is what
// builds the report and is the step being timed.
void FillStay(ZVCKeyPointReportModule* m) {
  m->setLocalUserInfo("bench-user", 9000001);
  m->setLocalUserRole(20);
  // EnterRoom is opened before the three requests and closed after them, so their spans nest
  // inside it.
  m->tagKeyPointStart(KP(ZVEKeyPoint::EnterRoom), -1);
  for (ZVEKeyPoint kp : {ZVEKeyPoint::RequestToken, ZVEKeyPoint::RequestAccIp, ZVEKeyPoint::RequestEnterRoom}) {
    m->tagKeyPointStart(KP(kp), -1);
    m->tagKeyPointEnd(KP(kp), 0);
  }
  m->tagKeyPointEnd(KP(ZVEKeyPoint::EnterRoom), 0);
  for (uint64_t u = 1; u <= 8; ++u) {
    const std::string id = std::to_string(1000000 + u);
    m->addRemoteUserInfo("remote-" + id, 1000000 + u, 1 | 8, true);
    m->tagKeyPointAudio(id, KP(ZVEKeyPoint::AudioFirstPacket));
    m->tagKeyPointAudio(id, KP(ZVEKeyPoint::AudioFirstPlay));
    m->setRemoteQuality(id, QT(ZVEQualityType::VideoRequest), 0, KivoStreamTypeBigVideo);
    m->tagKeyPointVideo(id, KP(ZVEKeyPoint::VideoFirstPacket));
    // Each round adds three audio and three video samples, so a user gets 30 * 6 = 180 and the
    // eight users 1440 in total. Audio values run from 100 to 129 and video values from 15 to 44.
    // DownLoss is recorded under both stream types.
    for (int i = 0; i < 30; ++i) {
      for (auto t : {ZVEQualityType::AudioPlayDb, ZVEQualityType::AudioBitrate, ZVEQualityType::DownLoss}) {
        m->setRemoteQuality(id, QT(t), 100 + i, KivoStreamTypeAudio);
      }
      for (auto t : {ZVEQualityType::VideoFps, ZVEQualityType::VideoBitrate, ZVEQualityType::DownLoss}) {
        m->setRemoteQuality(id, QT(t), 15 + i, KivoStreamTypeBigVideo);
      }
    }
  }
  // Both exit points are started and neither is ended here.
  m->tagKeyPointStart(KP(ZVEKeyPoint::ExitRoom), -1);
  m->tagKeyPointStart(KP(ZVEKeyPoint::RequestExitRoom), -1);
}

void BM_EndReportBuild8Users(benchmark::State& state) {
  ZVCKeyPointReportModule* m = ZVCKeyPointReportModule::getInstance();
  m->clearForTesting();
  m->holdSendingForTesting(true);
  size_t bytes = 0;
  for (auto _ : state) {
    // Clearing and refilling stay outside the timing, so the measured part is the single
    // tagKeyPointEnd call below.
    state.PauseTiming();
    m->clearForTesting();
    m->holdSendingForTesting(true);
    FillStay(m);
    state.ResumeTiming();
    // The exit request's answer builds, packs and queues the report.
    m->tagKeyPointEnd(KP(ZVEKeyPoint::RequestExitRoom), 0);
    state.PauseTiming();
    // Holding the sending keeps the report in the pending queue, where its size can be read from
    // the last entry. The counter shows the size from the final iteration, or 0 if nothing was
    // queued.
    const auto pending = m->pendingPacketsForTesting();
    bytes = pending.empty() ? 0 : pending.back().size();
    state.ResumeTiming();
  }
  state.counters["packet_bytes"] = static_cast<double>(bytes);
  m->clearForTesting();
}
BENCHMARK(BM_EndReportBuild8Users)->Unit(benchmark::kMicrosecond);

void BM_Tea16Encrypt(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  // The output has 17 bytes more than the input because the ciphertext is longer than the
  // plaintext: 2048 bytes in get a buffer of 2065.
  std::vector<uint8_t> in(n, 0x5A), out(n + 17);
  const std::string key = CSZVCSSOPacket::cipherKey();
  for (auto _ : state) {
    // The length is passed in as the buffer's capacity and comes back as the bytes written, so it
    // must be set again before each call.
    uint32_t len = static_cast<uint32_t>(out.size());
    oi_symmetry_encrypt2(in.data(), n, reinterpret_cast<const uint8_t*>(key.data()), out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Tea16Encrypt)->Arg(2048)->Arg(65536);

void BM_Tea16Decrypt(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> in(n, 0x5A), cipher(n + 17), plain(n);
  const std::string key = CSZVCSSOPacket::cipherKey();
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  uint32_t len = static_cast<uint32_t>(cipher.size());
  // Encrypts once before the loop. Afterwards len holds the real ciphertext length, which the
  // decrypt calls need instead of the buffer size.
  oi_symmetry_encrypt2(in.data(), n, k, cipher.data(), &len);
  for (auto _ : state) {
    uint32_t plain_len = n;
    benchmark::DoNotOptimize(oi_symmetry_decrypt2(cipher.data(), len, k, plain.data(), &plain_len));
  }
  // Counts plaintext bytes, as the encrypt benchmark does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Tea16Decrypt)->Arg(65536);

// Queues 31 quality-test packets into a fresh cache file and reports the
// mapping bytes rewritten per queued packet (and the packet size).
void BM_CacheRewritePerPacket(benchmark::State& state) {
  ZVCKeyPointReportModule* m = ZVCKeyPointReportModule::getInstance();
  const std::string dir = kivo_bench::MakeTempDir("kivo_bench_kp");
  const std::string path = dir + "/ssoreport.txt";
  double rewritten = 0;
  double packets = 0;
  double packet_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The order matters: the old cache is closed before its file is removed, and init then starts
    // on a path with no file, so packets from an earlier iteration are not carried over.
    m->closeCacheForTesting();
    m->clearForTesting();
    std::remove(path.c_str());
    m->init(path);
    m->holdSendingForTesting(true);
    state.ResumeTiming();
    for (int i = 0; i < 31; ++i) {
      QualityTestResultReqBody body;
      PingResult ping;
      ping.set_str_ping_dest("127.0.0.1");
      ping.set_uint32_rtt(12);
      body.add_ping_result(ping);
      m->sendPingReport(&body);
      state.PauseTiming();
      struct stat st {};
      // Adds the file's full size after each queued packet, since the whole mapping is rewritten
      // each time. This is derived from the size, not from counted writes: 31 packets with the
      // file at S bytes add 31 * S, which the division below turns back into S.
      if (::stat(path.c_str(), &st) == 0) rewritten += static_cast<double>(st.st_size);
      packets += 1;
      state.ResumeTiming();
    }
    state.PauseTiming();
    const auto pending = m->pendingPacketsForTesting();
    if (!pending.empty()) packet_bytes = static_cast<double>(pending.back().size());
    state.ResumeTiming();
  }
  state.counters["rewritten_bytes_per_packet"] = packets > 0 ? rewritten / packets : 0;
  state.counters["packet_bytes"] = packet_bytes;
  // Closes the cache before deleting its file, and the file goes before the directory because
  // rmdir only removes an empty one.
  m->closeCacheForTesting();
  m->clearForTesting();
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_CacheRewritePerPacket)->Unit(benchmark::kMicrosecond);

}  // namespace
