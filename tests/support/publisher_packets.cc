/*
 * Runs PCM through a real LocalAudioStream and collects the packets it hands to its callback.
 * PublishPcm sets up the stream, attaches a sink and starts it; CapturePcm then pushes 20 ms
 * frames and waits for the stream's thread between batches. The sink gathers packets under a
 * mutex, and they are moved out after UnInit.
 */
#include "support/publisher_packets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/local_audio_stream.h"

namespace kivo::test {
namespace {

using zvmorvik::AudioFrame;

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms

class PacketSink : public zvmorvik::audio::EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    SentPacket p;
    p.packet_type = frame->packet_type;
    p.seq = frame->seq;
    p.timestamp_ms = frame->timestamp_ms;
    // Repair packets leave the counter alone and carry the index of the last audio packet: types
    // 1, 1, 2, 1 give 1, 2, 2, 3.
    audio += frame->packet_type == 1;
    p.audio_index = audio;
    p.bytes.assign(frame->data, frame->data + frame->length);
    packets.push_back(std::move(p));
  }
  std::mutex mutex;
  size_t audio = 0;
  std::vector<SentPacket> packets;
};

}  // namespace

void CapturePcm(zvmorvik::audio::LocalAudioStream& stream, const Pcm& pcm, uint32_t first_timestamp_ms,
                const std::function<void()>& settle) {
  auto flush = [&] {
    // Shared with the posted closure, so the promise outlives this scope if the wait times out.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    EXPECT_TRUE(stream.RunOnStreamThreadForTesting([done] { done->set_value(); }));
    EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(30)));
    if (settle) settle();
  };
  // Whole frames only: 2000 samples give 2 frames and the last 80 are dropped.
  const size_t frames = pcm.size() / kFrame;
  for (size_t i = 0; i < frames; ++i) {
    AudioFrame frame(kFrame * 2);
    frame.AppendData(reinterpret_cast<const uint8_t*>(pcm.data() + i * kFrame), kFrame * 2);
    frame.sample_rate = kRate;
    frame.channels = 1;
    frame.bits_per_sample = 16;
    frame.frame_len_ms = 20;
    frame.timestamp_ms = static_cast<uint32_t>(first_timestamp_ms + i * 20);
    stream.OnCaptureData(&frame);
    if (i % 8 == 7) flush();  // keeps the stream's queue short
  }
  // Covers a batch of fewer than 8 frames. With 16 frames it follows the flush at i = 15, so
  // `settle` runs a third time.
  flush();
}

std::vector<SentPacket> PublishPcm(const Pcm& pcm, std::optional<float> fec_ratio) {
  auto stream = std::make_shared<zvmorvik::audio::LocalAudioStream>();
  auto sink = std::make_shared<PacketSink>();
  stream->Init();
  stream->SetEncodedDataPackWithULMAHeaderCallback(sink);
  zvmorvik::audio::AudioPublishParams params;
  params.sample_rate = kRate;
  params.channels = 1;
  params.bitrate = 32000;
  params.audio_format = 11;
  stream->Start(params);
  if (fec_ratio) stream->SetEncFecRatio(*fec_ratio);
  CapturePcm(*stream, pcm, 1000);
  stream->UnInit();
  std::lock_guard<std::mutex> lock(sink->mutex);
  return std::move(sink->packets);
}

}  // namespace kivo::test
