// Fixture of the local stream tests: a started-on-demand stream, recording
// callbacks, a flush that waits for the stream thread, and capture frames.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/codec/codec_test_util.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace zvmorvik::audio::test {

// What the stream handed out, in order (all on the stream thread).
struct Recording {
  // A copy of one packed frame, with the extra data kept apart from the payload. Type 1 is counted
  // as audio and type 2 as FEC.
  struct Packet {
    uint32_t packet_type = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> extra;
  };
  // Guards the fields below. Add() and the two counters take it themselves, and it is not
  // recursive, so they must not be called with it held.
  std::mutex mutex;
  // One sequence shared by the taps, sinks and hook that write a tag to it, so a test can check
  // which came before which. ListTap writes none.
  std::vector<std::string> order;
  std::vector<int> processed_lengths;
  std::vector<int> encoded_lengths;
  std::vector<Packet> packets;
  std::vector<int> effect_lengths, mixed_lengths;
  std::vector<std::vector<int16_t>> mixed_frames;

  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  }
  size_t AudioPackets() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& p : packets) n += p.packet_type == 1;
    return n;
  }
  size_t FecPackets() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& p : packets) n += p.packet_type == 2;
    return n;
  }
};

// Like the other recorders here, it holds a plain pointer, so the Recording must outlive every
// call made to it.
class ProcessedTap : public AudioCaptureDataCallback {
 public:
  explicit ProcessedTap(Recording* r) : r_(r) {}
  void OnCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->order.push_back("processed");
    r_->processed_lengths.push_back(frame->length);
  }

 private:
  Recording* r_;
};

// Serves as either the effect or the mixed tap, chosen by the flag. Samples are kept for mixed
// frames only; effect frames leave just their length.
class ListTap : public AudioCaptureDataCallback {
 public:
  ListTap(Recording* r, bool mixed) : r_(r), mixed_(mixed) {}
  void OnCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    if (mixed_) {
      r_->mixed_lengths.push_back(frame->length);
      const auto* s = reinterpret_cast<const int16_t*>(frame->data);
      // The length is in bytes and the samples are 16 bits wide: 1920 bytes give 960 samples.
      r_->mixed_frames.emplace_back(s, s + frame->length / 2);
    } else {
      r_->effect_lengths.push_back(frame->length);
    }
  }

 private:
  Recording* r_;
  bool mixed_;
};

class EncodedSink : public EncodedAudioDataCallback {
 public:
  explicit EncodedSink(Recording* r) : r_(r) {}
  void OnEncodedData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->order.push_back("encoded");
    r_->encoded_lengths.push_back(frame->length);
  }

 private:
  Recording* r_;
};

class PackedSink : public EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  explicit PackedSink(Recording* r) : r_(r) {}
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    // Anything but type 2 is tagged "packet", whereas AudioPackets() counts type 1 alone.
    r_->order.push_back(frame->packet_type == 2 ? "fec" : "packet");
    Recording::Packet p;
    p.packet_type = frame->packet_type;
    p.bytes.assign(frame->data, frame->data + frame->length);
    p.extra.assign(frame->extra_data.cdata(), frame->extra_data.cdata() + frame->extra_data.size());
    r_->packets.push_back(std::move(p));
  }

 private:
  Recording* r_;
};

// Without `rewrite` it only notes the call, leaves the buffer alone and returns false. With it,
// the encoded bytes are replaced by a three-byte marker that a test can look for in the output,
// and it returns true.
class RecordingHook : public morvik::basic::ZVCodecDataProcessingCallback {
 public:
  explicit RecordingHook(Recording* r, bool rewrite = false) : r_(r), rewrite_(rewrite) {}
  bool didEncodeAudio(zvmorvik::ZVBuffer& buffer) override {
    r_->Add("hook");
    if (!rewrite_) return false;
    const uint8_t marker[3] = {0xAB, 0xCD, 0xEF};
    buffer.SetData(marker, sizeof marker);
    return true;
  }

 private:
  Recording* r_;
  bool rewrite_;
};

class LocalAudioStreamTest : public ::testing::Test {
 protected:
  // Init is left to each test, since some check what happens before it or bring their own clock.
  void SetUp() override { stream_ = std::make_shared<LocalAudioStream>(); }
  void TearDown() override {
    // Tests that destroy the stream themselves leave the pointer null. UnInit has to run here,
    // while rec_ still exists: stream_ is declared before rec_ and so is destroyed after it.
    if (stream_) stream_->UnInit();
  }

  // Waits until everything posted so far has run on the stream thread.
  void Flush() {
    // The task shares ownership of the promise, so if the wait below times out and Flush returns,
    // a late task still has a live promise to set.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(stream_->RunOnStreamThreadForTesting([done] { done->set_value(); }));
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(10)));
  }

  static AudioPublishParams Opus48kMono() {
    AudioPublishParams p;
    p.sample_rate = 48000;
    p.channels = 1;
    p.bits_per_sample = 16;
    p.bitrate = 51200;
    p.audio_format = 11;
    return p;
  }

  // One captured frame of `ms` at 48 kHz mono: a tone, or `value` samples.
  void Capture(int ms = 20, int channels = 1, int rate = 48000) {
    // Samples per channel: 48000 / 1000 * 20 = 960 for the default frame, which is 1920 bytes in
    // mono.
    const int samples = rate / 1000 * ms;
    // Starting at the running total keeps the tone's phase continuous from one frame to the next.
    auto pcm = kivo::test::Tone(rate, channels, samples, 440.0, 6000.0, captured_samples_);
    captured_samples_ += samples;
    AudioFrame frame(static_cast<int>(pcm.size() * 2));
    frame.AppendData(reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2));
    frame.sample_rate = static_cast<uint32_t>(rate);
    frame.channels = static_cast<uint32_t>(channels);
    frame.bits_per_sample = 16;
    frame.frame_len_ms = static_cast<uint32_t>(ms);
    // The total has already been advanced, so the stamp marks the end of the frame: 20 for the
    // first 20 ms frame, then 40.
    frame.timestamp_ms = static_cast<uint32_t>(captured_samples_ / (rate / 1000));
    stream_->OnCaptureData(&frame);
  }

  // Installs every recording callback before Start.
  void InstallCallbacks(bool packing = true) {
    // Each call makes new objects, but they write to the same rec_, so counts carry on when a test
    // installs them again after a Stop.
    processed_ = std::make_shared<ProcessedTap>(&rec_);
    encoded_ = std::make_shared<EncodedSink>(&rec_);
    packed_ = std::make_shared<PackedSink>(&rec_);
    stream_->SetCaptureDataCallback(processed_);
    stream_->SetEncodedDataCallback(encoded_);
    if (packing) stream_->SetEncodedDataPackWithULMAHeaderCallback(packed_);
  }

  // Reads the parameters on the stream thread. The task writes to locals by reference, so Flush
  // has to finish before they are returned. With no encoder the expectation fails and the defaults
  // come back.
  AudioEncoderParams EncoderParams() {
    AudioEncoderParams p;
    bool ok = false;
    stream_->RunOnStreamThreadForTesting([&] { ok = stream_->GetEncoderParamsForTesting(&p); });
    Flush();
    EXPECT_TRUE(ok);
    return p;
  }

  std::shared_ptr<LocalAudioStream> stream_;
  Recording rec_;
  std::shared_ptr<ProcessedTap> processed_;
  std::shared_ptr<EncodedSink> encoded_;
  std::shared_ptr<PackedSink> packed_;
  // Per-channel samples captured so far in this test; the source of both tone phase and
  // timestamps.
  int64_t captured_samples_ = 0;
};

}  // namespace zvmorvik::audio::test
