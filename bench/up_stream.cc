// The local send path of one up stream:
// - video: a 150 KB key frame and a 15 KB P frame through SendVideoFrame,
//   split into raw and FEC packets (ratio 50), handed to the packet sender
//   (with its resend cache) and sealed with AES-GCM as the channel does,
//   in µs per frame and MB/s of frame bytes, plus allocations per frame;
// - the splitter alone (split + FEC, packets written in place), where a
//   frame costs no allocation once warm;
// - audio: 20 ms Opus-sized frames through SendAudioFrame, sealed and sent
//   to a loopback UDP socket, in packets per second;
// - custom SEI: a 1 KB message put in front of a 15 KB frame
//   (appendSEIBuffer, one copy of the frame per frame) and found again in
//   the received frame (parseSEIBuffer).
// Allocations are every operator new in the process (the bench thread and
// the send loop) divided by the frames sent.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "base/loop/io_looper.h"
#include "signaling/crypto/aes_crypto.h"
#include "transport/packet_info.h"
#include "transport/kivo_sei_message.h"
#include "transport/pkg_splitter.h"
#include "transport/udp_channel_crypto.h"
#include "transport/up_stream.h"
#include "video/codec/zvs_video_frame.h"
#include "support/alloc_counter.h"

// The counting operator new below hands out malloc memory that the matching
// operator delete frees; GCC flags each inlined delete as mismatched.
using kivo_bench::g_allocations;  // counts every heap allocation of the program
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace zvmorvik;

constexpr uint32_t kTag = 16;
const uint8_t kKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                          0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

ZVSVideoFrame MakeFrame(size_t bytes, int32_t frameType) {
  ZVSVideoFrame frame;
  frame.stream_type = KivoStreamTypeBigVideo;
  frame.profile_type = 1;
  frame.frame_type = frameType;
  frame.gop_frame_index = frameType == 0 ? 0 : 3;
  frame.pts = 1000;
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  frame.data = ZVCopyOnWriteBuffer(data.data(), data.size());
  return frame;
}

// Seals each datagram in place with a kept cipher (what the channel does
// per key) and, with a socket, sends it. Runs on the send loop only.
class SealingOutput {
 public:
  explicit SealingOutput(int fd = -1)
      : fd_(fd), key_(kKey, sizeof(kKey)), cipher_(key_, kAESModeGCM, kAESKey128, kTag) {}
  void operator()(ZVCopyOnWriteBuffer packet) {
    DatagramInfo info;
    if (SealDatagram(packet, key_, kTag, &info, &cipher_) != DatagramCryptoResult::kOk) {
      failures_.fetch_add(1);
      return;
    }
    if (fd_ >= 0) (void)::send(fd_, packet.cdata(), packet.size(), MSG_DONTWAIT);
  }
  uint64_t failures() const { return failures_.load(); }

 private:
  int fd_;
  ZVCopyOnWriteBuffer key_;
  ZVCAes cipher_;
  std::atomic<uint64_t> failures_{0};
};

// An up stream of `type` on its own send loop, configured as the room
// core configures it (resend cache on).
struct Rig {
  explicit Rig(KivoStreamType type, int fd = -1) : output(std::make_shared<SealingOutput>(fd)) {
    looper = std::make_shared<ZVCIOLooper>("KivoUpThread", false);
    looper->Start();
    auto out = output;
    stream = std::make_shared<KIVOUpStream>("bench", looper, [out](ZVCopyOnWriteBuffer b) { (*out)(std::move(b)); });
    stream->SetCommonInfo(type, 0x1234567890ull, 4321, 7);
    stream->EnableARQ(true, true);
    if (type == KivoStreamTypeAudio) {
      stream->SetARQMaxBitrate(51200, 0, 0);
      stream->SetAudioRedundancyRatio(25);
    } else {
      stream->SetARQMaxBitrate(0, 614400, 0);
      stream->SetVideoRedundancyRatio(50);
    }
  }
  ~Rig() {
    stream.reset();
    looper->Stop();
  }
  uint64_t VideoPackets() const { return stream->rawVideoPackets() + stream->fecVideoPackets(); }

  std::shared_ptr<ZVCIOLooper> looper;
  std::shared_ptr<SealingOutput> output;
  std::shared_ptr<KIVOUpStream> stream;
};

void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

class CountingCallback : public IKIVOPkgSplitterCallback {
 public:
  void OnSendUdtPkg(KivoFramePriority, int, uint32_t, const uint8_t* data, size_t size) override {
    packets += 1;
    last = data[size - 1];
  }
  uint64_t packets = 0;
  uint8_t last = 0;
};

// Raw plus FEC packets of one frame at the rigs' FEC ratio (the shape
// depends only on the frame's size and type).
uint64_t PacketsPerFrame(const ZVSVideoFrame& frame) {
  auto callback = std::make_shared<CountingCallback>();
  KIVOPkgSplitter splitter;
  splitter.SetCallback(callback);
  splitter.SetCommonInfo(1, 2, 3);
  splitter.SetFECInfo(50, 50, 1, 1, 400, 400);
  splitter.SplitVideoFrame(frame);
  return callback->packets;
}

// One frame at a time through the up stream and its loop.
void BM_UpStreamVideoFrame(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const int32_t type = static_cast<int32_t>(state.range(1));
  Rig rig(KivoStreamTypeBigVideo);
  const ZVSVideoFrame frame = MakeFrame(bytes, type);
  const uint64_t per_frame = PacketsPerFrame(frame);
  // Warm-up: the splitter's area, the sender's cache and the loop's queues.
  for (int i = 0; i < 20; ++i) {
    const uint64_t target = rig.VideoPackets() + per_frame;
    rig.stream->SendVideoFrame(frame);
    WaitFor([&] { return rig.VideoPackets() >= target; });
  }

  const int64_t alloc_start = g_allocations.load();
  uint64_t frames = 0;
  for (auto _ : state) {
    const uint64_t target = rig.VideoPackets() + per_frame;
    rig.stream->SendVideoFrame(frame);
    WaitFor([&] { return rig.VideoPackets() >= target; });
    ++frames;
  }
  const int64_t allocs = g_allocations.load() - alloc_start;
  state.SetBytesProcessed(static_cast<int64_t>(frames * bytes));
  state.counters["packets/frame"] = static_cast<double>(per_frame);
  state.counters["allocs/frame"] = frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0;
  state.counters["seal_failures"] = static_cast<double>(rig.output->failures());
}
BENCHMARK(BM_UpStreamVideoFrame)
    ->Args({150 * 1024, 0})
    ->Args({15 * 1024, 1})
    ->ArgNames({"bytes", "type"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The splitter alone: raw and FEC packets written in place, no copies.
void BM_SplitterFrame(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const ZVSVideoFrame frame = MakeFrame(bytes, static_cast<int32_t>(state.range(1)));
  auto callback = std::make_shared<CountingCallback>();
  KIVOPkgSplitter splitter;
  splitter.SetCallback(callback);
  splitter.SetCommonInfo(0x1234567890ull, 4321, 7);
  splitter.SetFECInfo(50, 50, 1, 1, 400, 400);
  splitter.SplitVideoFrame(frame);  // warm-up
  const int64_t alloc_start = g_allocations.load();
  const uint64_t packet_start = callback->packets;
  uint64_t frames = 0;
  for (auto _ : state) {
    splitter.SplitVideoFrame(frame);
    ++frames;
  }
  const int64_t allocs = g_allocations.load() - alloc_start;
  benchmark::DoNotOptimize(callback->last);
  state.SetBytesProcessed(static_cast<int64_t>(frames * bytes));
  state.counters["packets/frame"] =
      frames ? static_cast<double>(callback->packets - packet_start) / static_cast<double>(frames) : 0.0;
  state.counters["allocs/frame"] = frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_SplitterFrame)
    ->Args({150 * 1024, 0})
    ->Args({15 * 1024, 1})
    ->ArgNames({"bytes", "type"})
    ->Unit(benchmark::kMicrosecond);

// Audio frames through SendAudioFrame to a loopback socket, kept below
// the stream's backlog limit.
void BM_UpStreamAudioToLoopback(benchmark::State& state) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (rx < 0 || tx < 0 || ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    state.SkipWithError("no loopback socket");
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
    return;
  }
  {
    Rig rig(KivoStreamTypeAudio, tx);
    ZVSAudioFrame frame;
    frame.packet_type = 1;
    frame.timestamp_ms = 20;
    std::vector<uint8_t> payload(134, 0x5A);  // a 20 ms Opus frame at 51.2 kbps with its header
    frame.payload = ZVCopyOnWriteBuffer(payload.data(), payload.size());
    uint64_t sent = 0;
    const uint64_t packets_start = rig.stream->audioPackets();
    const int64_t alloc_start = g_allocations.load();
    for (auto _ : state) {
      if (rig.stream->pendingFrames() >= KIVOUpStream::kMaxPendingAudio - 11) {
        WaitFor([&] { return rig.stream->pendingFrames() < 10; });
      }
      ++frame.seq;
      frame.timestamp_ms += 20;
      rig.stream->SendAudioFrame(frame);
      ++sent;
    }
    WaitFor([&] { return rig.stream->audioPackets() - packets_start >= sent; });
    const int64_t allocs = g_allocations.load() - alloc_start;
    state.SetItemsProcessed(static_cast<int64_t>(rig.stream->audioPackets() - packets_start));
    state.counters["allocs/packet"] = sent ? static_cast<double>(allocs) / static_cast<double>(sent) : 0.0;
    state.counters["seal_failures"] = static_cast<double>(rig.output->failures());
  }
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_UpStreamAudioToLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 15 KB non-key frame as an encoder hands it on: one slice unit.
ZVSVideoFrame SliceFrame() {
  ZVSVideoFrame frame = MakeFrame(15 * 1024, 1);
  const uint8_t head[5] = {0, 0, 0, 1, 0x41};
  for (size_t i = 0; i < sizeof(head); ++i) frame.data.data()[i] = head[i];
  frame.pts = 0xFFFFFFFFu;  // every queued message is due
  return frame;
}

// A 1 KB message (every byte value, so escaping happens) in front of a
// 15 KB frame; the message stays queued for every iteration.
ZVCopyOnWriteBuffer SeiMessage() {
  std::vector<uint8_t> bytes(1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : i);
  return ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
}

void BM_AppendSEIBuffer(benchmark::State& state) {
  ZVSVideoFrame frame = SliceFrame();
  KIVOSEIMessageSender sender;
  sender.sendSEIMessage(SeiMessage(), 0x7FFFFFFF);
  const int64_t alloc_start = g_allocations.load();
  uint64_t frames = 0;
  for (auto _ : state) {
    ZVSVideoFrame copy = frame;
    sender.appendSEIBuffer(&copy);
    benchmark::DoNotOptimize(copy.data.cdata());
    ++frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frames * frame.data.size()));
  state.counters["allocs/frame"] =
      frames ? static_cast<double>(g_allocations.load() - alloc_start) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_AppendSEIBuffer)->Unit(benchmark::kMicrosecond);

void BM_ParseSEIBuffer(benchmark::State& state) {
  ZVSVideoFrame frame = SliceFrame();
  KIVOSEIMessageSender sender;
  sender.sendSEIMessage(SeiMessage(), 1);
  sender.appendSEIBuffer(&frame);
  std::vector<ZVSVideoFrame> out;
  uint64_t frames = 0;
  for (auto _ : state) {
    out.clear();
    KIVOSEIMessageReciever::parseSEIBuffer(&frame, &out);
    benchmark::DoNotOptimize(out.data());
    ++frames;
  }
  if (out.size() != 1) state.SkipWithError("the message was not found");
  state.SetBytesProcessed(static_cast<int64_t>(frames * frame.data.size()));
}
BENCHMARK(BM_ParseSEIBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
