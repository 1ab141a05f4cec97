// The engine's three streams destroyed while busy: the capture or audio I/O
// thread keeps calling in (through a weak reference it locks for each call,
// as the audio device does) and the stream's own loop is processing, when
// the owner drops the last reference. The destructor then runs on whichever
// thread lets go last. Nothing may touch the freed stream afterwards: run
// under the address or thread sanitizer build to see such a fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../jitter/opus_packet_source.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_file_write_stream.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/remote_audio_stream.h"
#include "base/status/status_bucket.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

constexpr int kRounds = 12;

// One 20 ms frame of a 440 Hz tone with its own buffer.
std::unique_ptr<AudioFrame> ToneFrame(int rate, int channels) {
  const kivo::test::Pcm pcm = kivo::test::MakeTone(rate, 440, 0.02, -12, channels);
  auto frame = std::make_unique<AudioFrame>(static_cast<int>(pcm.size() * 2));
  frame->AppendData(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2));
  frame->sample_rate = static_cast<uint32_t>(rate);
  frame->channels = static_cast<uint32_t>(channels);
  frame->bits_per_sample = 16;
  frame->frame_len_ms = 20;
  return frame;
}

// Starts one thread per feeder; each calls its feeder on the stream, locked
// for the call. Once every feeder has made 20 calls and `ready` holds, the
// owner lets go while they run; the feeders then stop taking new references
// (two threads taking turns could otherwise keep it alive for ever), so the
// last one out of a call destroys the stream. With `uninit` the owner calls
// UnInit first, as the engine does: the stream's thread is then drained and
// holds nothing, so the stream is gone as soon as the feeders are out.
template <class T>
void DestroyWhileFed(std::shared_ptr<T> owner, const std::vector<std::function<void(T&)>>& feeders, bool uninit,
                     const std::function<bool()>& ready = [] { return true; }) {
  std::weak_ptr<T> weak = owner;
  std::vector<std::atomic<int>> calls(feeders.size());
  std::atomic<bool> released{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < feeders.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!released.load()) {
        auto stream = weak.lock();
        if (!stream) break;
        feeders[i](*stream);
        calls[i].fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  const bool warmed = kivo::test::WaitUntil(
      [&] {
        for (auto& c : calls) {
          if (c.load() < 20) return false;
        }
        return ready();
      },
      std::chrono::seconds(20));
  if constexpr (requires { owner->UnInit(); }) {
    if (uninit) owner->UnInit();
  }
  owner.reset();
  released.store(true);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(warmed);
  if (uninit) {
    EXPECT_TRUE(weak.expired()) << "a drained stream thread still holds the stream";
  } else {
    // The stream's own loop may still be inside a pass that holds it.
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return weak.expired(); }, std::chrono::seconds(20)));
  }
}

class CountingSink : public EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame*) override { packets.fetch_add(1); }
  std::atomic<int> packets{0};
};

class CountingTap : public AudioPlayoutDataCallback, public AudioCaptureDataCallback {
 public:
  void OnPlayoutData(AudioFrame*) override { frames.fetch_add(1); }
  void OnCaptureData(AudioFrame*) override { frames.fetch_add(1); }
  std::atomic<int> frames{0};
};

TEST(AudioStreamTeardownTest, LocalStreamDestroyedWhileCapturingAndEncoding) {
  const auto frame = ToneFrame(48000, 1);
  auto sink = std::make_shared<CountingSink>();
  auto tap = std::make_shared<CountingTap>();
  for (int round = 0; round < kRounds; ++round) {
    // Captures keep posting passes after UnInit here, so a pass may still
    // hold the stream: the local stream is released without it.
    const bool uninit = false;
    auto stream = std::make_shared<LocalAudioStream>();
    stream->Init();
    stream->SetEncodedDataPackWithULMAHeaderCallback(sink);
    stream->AddEffectProcessedDataCallback(tap);
    stream->AddMixedDataCallback(tap);
    AudioPublishParams params;
    params.bitrate = 51200;
    params.audio_format = 11;
    stream->Start(params);
    const int before = sink->packets.load();
    DestroyWhileFed<LocalAudioStream>(
        std::move(stream),
        {
            // The capture thread: the frame is copied into the stream.
            [&frame](LocalAudioStream& s) {
              AudioFrame copy(frame->length);
              copy.CopyInfo(frame.get());
              copy.AppendData(frame->data, frame->length);
              s.OnCaptureData(&copy);
            },
            // A controller: posted settings and status reads.
            [round](LocalAudioStream& s) {
              s.SetPublishVolume(80 + round);
              s.GetStatus(2);
              s.GetCaptureVolumeLevel();
            },
        },
        uninit, [&] { return sink->packets.load() > before; });
  }
  EXPECT_GT(sink->packets.load(), 0);
}

TEST(AudioStreamTeardownTest, RemoteStreamDestroyedWhileReceivingAndPlaying) {
  testing::OpusPacketSource source(kivo::test::MakeTone(48000, 440, 1.0, -12));
  std::vector<ZVSAudioFrame> packets;
  for (size_t i = 0; i < 50; ++i) {
    std::unique_ptr<AudioFrame> p(source.Ulma(i));
    ZVSAudioFrame z;
    z.payload = ZVCopyOnWriteBuffer(p->data, static_cast<size_t>(p->length));
    z.timestamp_ms = p->timestamp_ms;
    z.seq = p->seq;
    z.packet_type = p->packet_type;
    z.source_kind = p->source_kind;
    z.has_ulma_header = 1;
    packets.push_back(z);
  }
  auto tap = std::make_shared<CountingTap>();
  for (int round = 0; round < kRounds; ++round) {
    auto stream = std::make_shared<RemoteAudioStream>();
    stream->Start();
    stream->StartRemoteAudio("peer-1", true);
    stream->StartRemoteAudio("peer-2", false);
    stream->AddReadonlyPlayoutDataCallback(tap);
    std::atomic<size_t> next{0};
    DestroyWhileFed<RemoteAudioStream>(
        std::move(stream), {
                    // The receive thread.
                    [&](RemoteAudioStream& s) {
                      const size_t i = next.fetch_add(1);
                      s.AppendRemoteAudioData(i % 2 == 0 ? "peer-1" : "peer-2", packets[(i / 2) % packets.size()]);
                    },
                    // The audio I/O thread pulls the playout.
                    [](RemoteAudioStream& s) {
                      auto out = ToneFrame(48000, 2);
                      out->length = 0;
                      s.OnGetDatatoPlay(out.get());
                    },
                    // The controllers: settings and the report.
                    [round](RemoteAudioStream& s) {
                      s.SetRemotePlayVolume("peer-1", 50 + round);
                      s.SetRTTAndUpdateNetEQ(40 + round);
                      s.GetStatus(2);
                    },
                },
        false);
  }
  EXPECT_GT(tap->frames.load(), 0);
}

// The dump writer released after UnInit while the capture and I/O threads
// copy into its tracks and its own thread mixes, encodes and writes: it is
// destroyed at once on the releasing side, and the file it leaves is
// finished by then (complete WAV header, or ADTS frames).
TEST(AudioStreamTeardownTest, DumpWriterDestroyedWhileWriting) {
  const auto capture = ToneFrame(48000, 1);
  const auto playout = ToneFrame(48000, 1);
  const kivo::test::TempDir dir;
  for (const char* ext : {"wav", "aac"}) {
    const std::string path = dir.file(std::string("teardown_dump.") + ext);
    for (int round = 0; round < kRounds / 2; ++round) {
      auto writer = std::make_shared<AudioFileWriteStream>();
      writer->Init();
      AudioFileWriteConfig config;
      config.file_path = path;
      ASSERT_EQ(writer->Config(config), 0) << ext;
      ASSERT_EQ(writer->Start(), 0);
      AudioFileWriteStream* raw = writer.get();
      DestroyWhileFed<AudioFileWriteStream>(
          std::move(writer),
          {
              [&capture](AudioFileWriteStream& s) { s.OnCaptureData(capture.get()); },
              [&playout](AudioFileWriteStream& s) { s.OnPlayoutData(playout.get()); },
          },
          true, [raw] { return raw->bytes_written() > 0; });
      std::FILE* f = std::fopen(path.c_str(), "rb");
      ASSERT_NE(f, nullptr) << ext;
      unsigned char head[44] = {};
      ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
      std::fseek(f, 0, SEEK_END);
      const long size = std::ftell(f);
      std::fclose(f);
      if (std::string(ext) == "wav") {
        const uint32_t data = head[40] | (head[41] << 8) | (head[42] << 16) | (static_cast<uint32_t>(head[43]) << 24);
        EXPECT_EQ(static_cast<long>(data) + 44, size);
      } else {
        EXPECT_EQ(head[0], 0xFF);
        EXPECT_EQ(head[1], 0xF9);
      }
    }
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace zvmorvik::audio::test
