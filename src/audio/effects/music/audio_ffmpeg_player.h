// ZVCAudioffmpegImpl: demuxes and decodes a music location with FFmpeg and
// converts every decoded frame to the output format (48 kHz stereo 16-bit
// unless set otherwise) with libswresample. A seek decodes from a little
// before the target and drops what precedes it, so the output starts at the
// target (to the sample, where the stream has timestamps); the first Decode
// after it reads on until the target's audio comes out. A packet the
// decoder rejects, or a read that fails inside the input, is skipped and
// decoding goes on; the time it stood for comes out as silence. The input
// ends with OnDecodeEndOfFile when it is read to its last byte (a file cut
// short included), or with OnDecodeError when its reads fail or nothing of
// it could be decoded: exactly one of them per run to the end. FFmpegMemoryInterface is the
// source of bytes for custom I/O (OpenMemory).
// Used by one thread at a time (its player's); Open and GetDuration block on
// I/O, network reads bounded by the media network time-out.
#pragma once

#include <cstdint>
#include <string>

#include "audio/effects/music/audio_file_reader.h"
#include "audio/engine/audio_frame.h"

struct AVCodecContext;
struct AVCodec;
struct AVFrame;
struct AVFormatContext;
struct AVPacket;
struct AVIOContext;
struct SwrContext;

namespace zvmorvik::audio {

// Most output samples (all channels) the reader's rule sizes a frame for.
// A frame needing more is still converted in full: the buffer grows.
constexpr int AUDIO_BUFFER_LIMIT = 16384;

class FFmpegMemoryInterface {
 public:
  virtual ~FFmpegMemoryInterface() = default;
  // Read used in memory mode: bytes read, 0 or an FFmpeg error code.
  virtual int ReadMemory(uint8_t* buffer, int size) = 0;
  // Read used otherwise.
  virtual int Read(uint8_t* buffer, int size) = 0;
  // Seek as avio's seek callback (AVSEEK_SIZE included) -> position.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
};

class ZVCAudioffmpegImpl {
 public:
  ZVCAudioffmpegImpl();
  ~ZVCAudioffmpegImpl();
  ZVCAudioffmpegImpl(const ZVCAudioffmpegImpl&) = delete;
  ZVCAudioffmpegImpl& operator=(const ZVCAudioffmpegImpl&) = delete;

  // Only 1 or 2 channels at one of the 13 MPEG-4 sampling frequencies are
  // accepted; otherwise logged and the previous values kept.
  void SetOutputAudioParameters(int32_t rate, int32_t channels, int32_t bits);
  bool Open(const std::string& path);
  bool OpenMemory(bool memory_mode);
  void SetDecodeDataCallback(AudioDecodeCallback* callback) { decode_callback_ = callback; }
  void SetFfmpegDataCb(FFmpegMemoryInterface* memory_interface) { memory_interface_ = memory_interface; }
  void Decode();
  bool SeekTo(int64_t ms);
  int64_t GetDuration(const char* /*path*/) const { return duration_; }
  void Close();
  void Release();

  static int read_packet(void* opaque, uint8_t* buffer, int size);
  static int64_t seek_stream(void* opaque, int64_t offset, int whence);
  int ReadPacket(uint8_t* buffer, int size);
  int64_t SeekStream(int64_t offset, int whence);

  // When set, every open uses empty protocol and format whitelists, as a
  // build of FFmpeg with decoders and parsers only: nothing opens, and the
  // player reads everything through the asset reader. Process-wide.
  static void SetCodecsOnly(bool codecs_only);
  static bool CodecsOnly();

  int32_t output_rate() const { return output_rate_; }
  int32_t output_channels() const { return output_channels_; }
  // Bytes of the output buffer (grows, never shrinks while open).
  int32_t output_capacity() const { return output_frame_.capacity; }

 private:
  bool OpenInternal(const std::string& path, bool memory_mode);
  void CountAdtsDuration();
  // For a local file whose length is only stated or estimated: the length
  // its packets really cover, by reading them all (no decoding).
  void CountDurationByDemuxing(const std::string& path);
  // One packet read and decoded; false when the input ended or failed
  // (reported through the callback) or a read failed and is retried later.
  bool DecodeNextPacket();
  void DecodePacket(AVPacket* packet);
  // Hands out the decoded frame from the seek target on, after the silence
  // for any stretch lost before it.
  void OutputFrame();
  // Silence for the time between the end of the previous frame and this one
  // (from sample `skip` on), when the timestamps show a lost stretch.
  void FillGapBefore(int skip);
  // Hands the first `samples` samples per channel of the output frame out.
  void HandOut(int samples);
  // After a seek to the start: demuxes and drops every packet that ends at
  // or before `start_ts` (feeding the decoder those of the last 500 ms, so a
  // frame's data borrowed from earlier frames is there), holding the first
  // one after it for Decode.
  void SkipPacketsBefore(int64_t start_ts);
  // Converts the decoded frame from sample `skip` on and hands it out.
  void ResampleAndOutput(int skip);
  // After a seek: samples of the decoded frame before the target (all of
  // them when the frame ends before it); 0 once the target is reached.
  int SamplesBeforeSeekTarget();
  void DrainAtEnd();

  AudioDecodeCallback* decode_callback_ = nullptr;
  FFmpegMemoryInterface* memory_interface_ = nullptr;
  AudioFrame output_frame_;
  AVCodecContext* audio_codec_context_ = nullptr;
  const AVCodec* audio_codec_ = nullptr;
  AVFrame* audio_frame_ = nullptr;
  AVFormatContext* audio_format_context_ = nullptr;
  AVPacket* audio_packet_ = nullptr;
  SwrContext* swr_context_ = nullptr;
  AVIOContext* avio_context_ = nullptr;
  uint8_t* avio_buffer_ = nullptr;
  int32_t audio_stream_index_ = -1;
  int32_t output_bits_ = 16;
  int32_t output_rate_ = 48000;
  int32_t output_channels_ = 2;
  int64_t duration_ = 0;
  // Stream timestamp the output must start at after a seek, or none.
  static constexpr int64_t kNoSeekTarget = INT64_MIN;
  int64_t seek_target_ = kNoSeekTarget;
  // Sample (at the decoded rate) where the last frame handed out ended, or
  // kNoSeekTarget when unknown (after an open or a seek).
  int64_t next_sample_ = kNoSeekTarget;
  // audio_packet_ holds the packet a seek stopped at.
  bool held_packet_ = false;
  int32_t failures_in_a_row_ = 0;
  int64_t frames_out_ = 0;
  int64_t rejected_packets_ = 0;
  // rejected_packets_ when the last frame was handed out.
  int64_t rejected_at_last_output_ = 0;
  int32_t rejected_log_count_ = 0;
  bool opened_ = false;
  int32_t read_failure_count_ = 0;
  int32_t foreign_packet_count_ = 0;
  int32_t not_ready_count_ = 0;
  bool memory_mode_ = false;
  std::string path_;
};

}  // namespace zvmorvik::audio
