// A small media-asset layer over libavformat/libavcodec, standing in for the
// platform's media framework: an asset made from a location (a file path or
// a network URL) with its duration and audio tracks, and an asset reader
// that decodes one audio track from a start time into linear-PCM sample
// buffers (packed 32-bit float or 16-bit signed, with a stream description)
// until it reports completion or an error.
// Also the one place where the library opens a libavformat input: the
// protocol and format whitelists and the network time-out are set here for
// every open, so content cannot name other protocols or local files.
// Threads: a MediaAsset may be shared between threads (its lazy load is
// locked); a MediaAssetReader is used by one thread at a time. Loading an
// asset and starting a reader block on I/O (bounded by the network time-out
// for network locations).
#ifndef KIVO_PLATFORM_MEDIA_ASSET_H_
#define KIVO_PLATFORM_MEDIA_ASSET_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace kivo::platform {

// Which protocols an input may use (nested opens, such as playlist entries,
// inherit the list).
enum class MediaInputPolicy {
  kLocalFile,  // "file" only
  kNetwork,    // "http,https,tls,tcp,rtmp,rtmps,rtsp,rtp,udp"
  kNone,       // empty protocol and format whitelists: every open fails
};

// True when the lower-cased location begins with "http://", "https://",
// "rtmp://" or "rtsp://".
bool IsNetworkLocation(const std::string& location);

// Read/write time-out of network inputs (default 10 s). Process-wide.
void SetMediaNetworkTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds MediaNetworkTimeout();

// avformat_open_input with the policy's whitelists and the network
// time-out. A local path is opened through the file protocol whatever it
// contains. `*ctx` may hold a pre-allocated context (custom I/O); on
// failure it is freed and null, as avformat_open_input does. Returns
// FFmpeg's result code.
int OpenMediaInput(AVFormatContext** ctx, const std::string& location, MediaInputPolicy policy);

// Whether the length libavformat gives for an opened input is only stated
// or estimated: a header field nothing checks against the audio (an MP3's
// Xing or VBRI frame count, a WAV's data size, a FLAC's total samples,
// which may also be absent, an MP4's media header duration, an Ogg file's
// last granule position, which its packets' times do not depend on) or the
// bit rate and the file size (an MP3 without such a header). A length read
// from the timestamps at the end of the input (an MPEG transport stream) is
// the content's own.
bool MediaLengthIsOnlyStated(const AVFormatContext* ctx);

// FFmpeg's text for an error code.
std::string MediaErrorText(int code);

// A point or span of media time: value / timescale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
};

// Description of packed linear PCM.
struct AudioStreamDescription {
  enum : uint32_t { kFormatFlagIsFloat = 1, kFormatFlagIsSignedInteger = 4, kFormatFlagIsPacked = 8 };
  double sample_rate = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
};

struct MediaError {
  int code = 0;             // FFmpeg's (negative) error code
  std::string description;  // its text
};

struct MediaAssetTrack {
  int stream_index = -1;
  int sample_rate = 0;
  int channels = 0;
};

// One decoded block: a single interleaved buffer.
struct MediaSampleBuffer {
  AudioStreamDescription description;
  std::vector<uint8_t> data;
  MediaTime presentation_time;
};

class MediaAsset {
 public:
  // An asset for the location; nothing is opened until first asked.
  // `prefer_precise_duration` counts the duration from every packet of a
  // local file rather than trusting the container's estimate. A local file
  // whose length the container only states or estimates
  // (MediaLengthIsOnlyStated) is counted so in any case.
  static std::shared_ptr<MediaAsset> Create(const std::string& location, bool prefer_precise_duration = false);

  MediaAsset(const MediaAsset&) = delete;
  MediaAsset& operator=(const MediaAsset&) = delete;

  const std::string& location() const { return location_; }
  MediaInputPolicy policy() const { return policy_; }
  // Duration at the first audio track's sample rate as timescale; timescale
  // 0 when the asset cannot be loaded.
  MediaTime duration();
  std::vector<MediaAssetTrack> audioTracks();
  // Why the load failed (code 0 when it did not).
  MediaError loadError();

 private:
  MediaAsset(std::string location, bool precise);
  void LoadLocked();

  const std::string location_;
  const bool precise_;
  const MediaInputPolicy policy_;
  std::mutex mutex_;
  bool loaded_ = false;
  MediaTime duration_;
  std::vector<MediaAssetTrack> tracks_;
  MediaError error_;
};

class MediaAssetReader {
 public:
  enum class Status { kUnknown, kReading, kCompleted, kFailed, kCancelled };

  // Reads `track` of `asset` from `start` to the end.
  MediaAssetReader(std::shared_ptr<MediaAsset> asset, MediaAssetTrack track, MediaTime start);
  ~MediaAssetReader();
  MediaAssetReader(const MediaAssetReader&) = delete;
  MediaAssetReader& operator=(const MediaAssetReader&) = delete;

  // Opens the input, positions it at the start time and opens the decoder.
  // False (status failed, error set) when any step fails.
  bool startReading();
  // The next decoded block, or null at the end (status completed) or on an
  // error (status failed).
  std::unique_ptr<MediaSampleBuffer> copyNextSampleBuffer();
  void cancelReading();

  Status status() const { return status_; }
  const MediaError& error() const { return error_; }

 private:
  void Fail(int code);
  // Ends the reading at the input's end: completed, or failed when not one
  // packet decoded.
  void Finish();
  void Release();
  // Converts one decoded frame; null when it lies wholly before the start.
  std::unique_ptr<MediaSampleBuffer> Convert(AVFrame* frame);

  std::shared_ptr<MediaAsset> asset_;
  MediaAssetTrack track_;
  MediaTime start_;
  Status status_ = Status::kUnknown;
  MediaError error_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  bool float_output_ = false;
  int out_channels_ = 0;
  int64_t start_sample_ = 0;     // first sample to deliver, at the track's rate
  int64_t next_sample_ = 0;      // sample index of the next frame without pts
  bool draining_ = false;
  bool decoded_any_ = false;
  int decode_error_ = 0;  // the last packet the decoder refused, 0 if none
};

}  // namespace kivo::platform

#endif  // KIVO_PLATFORM_MEDIA_ASSET_H_
