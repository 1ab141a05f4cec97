#include "platform/media_asset.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}


#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/audio/riff_wav.h"
#include "platform/file_stamp.h"

namespace kivo::platform {

namespace {

constexpr char kNetworkProtocols[] = "http,https,tls,tcp,rtmp,rtmps,rtsp,rtp,udp";

std::atomic<int64_t> g_network_timeout_ms{10000};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

int64_t Rescale(int64_t value, AVRational from, AVRational to) {
  return av_rescale_q(value, from, to);
}

// WavDataRunsPastItsStatedSize for a file on a web server: its header and
// the bytes after its stated data are read through an input of their own
// (`options`: the open's whitelist and time-outs). 1 when it does, 0 when
// it does not or cannot tell (no size given, a read failed), the error
// when the location cannot be opened at all.
int StreamedWavDataRunsPastItsStatedSize(const std::string& url, const AVDictionary* options) {
  AVDictionary* copy = nullptr;
  av_dict_copy(&copy, options, 0);
  AVIOContext* io = nullptr;
  const int ret = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &copy);
  av_dict_free(&copy);
  if (ret < 0) return ret;
  if (io == nullptr) return 0;
  const int64_t size = avio_size(io);
  const bool past =
      size > 0 && WavDataRunsPastItsStatedSize(
                      [io](uint64_t at, void* dst, size_t n) {
                        return avio_seek(io, static_cast<int64_t>(at), SEEK_SET) == static_cast<int64_t>(at) &&
                               avio_read(io, static_cast<unsigned char*>(dst), static_cast<int>(n)) ==
                                   static_cast<int>(n);
                      },
                      static_cast<uint64_t>(size));
  avio_closep(&io);
  return past ? 1 : 0;
}

}  // namespace

bool IsNetworkLocation(const std::string& location) {
  return StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://") ||
         StartsWithNoCase(location, "rtmp://") || StartsWithNoCase(location, "rtsp://");
}

void SetMediaNetworkTimeout(std::chrono::milliseconds timeout) { g_network_timeout_ms = timeout.count(); }

std::chrono::milliseconds MediaNetworkTimeout() { return std::chrono::milliseconds(g_network_timeout_ms.load()); }

int OpenMediaInput(AVFormatContext** ctx, const std::string& location, MediaInputPolicy policy) {
  AVDictionary* options = nullptr;
  std::string url = location;
  switch (policy) {
    case MediaInputPolicy::kLocalFile:
      av_dict_set(&options, "protocol_whitelist", "file", 0);
      // A WAV whose audio runs on past its data chunk's stated size is read
      // to its end, as the card's own WAV reader reads it.
      if (WavDataRunsPastItsStatedSize(StartsWithNoCase(url, "file:") ? url.substr(5) : url)) {
        av_dict_set(&options, "ignore_length", "1", 0);
      }
      // A path is a path: "x:y" must not select a protocol named x.
      if (!url.empty() && !StartsWithNoCase(url, "file:")) url = "file:" + url;
      break;
    case MediaInputPolicy::kNetwork: {
      av_dict_set(&options, "protocol_whitelist", kNetworkProtocols, 0);
      const std::string us = std::to_string(g_network_timeout_ms.load() * 1000);
      av_dict_set(&options, "rw_timeout", us.c_str(), 0);
      av_dict_set(&options, "timeout", us.c_str(), 0);
      // A WAV on a web server is read by the same rule as one on disk. A
      // location that cannot be opened fails here, not after a second wait.
      if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) {
        const int past = StreamedWavDataRunsPastItsStatedSize(url, options);
        if (past < 0) {
          av_dict_free(&options);
          if (*ctx != nullptr) avformat_free_context(*ctx);
          *ctx = nullptr;
          return past;
        }
        if (past > 0) av_dict_set(&options, "ignore_length", "1", 0);
      }
      break;
    }
    case MediaInputPolicy::kNone:
      break;
  }
  if (*ctx == nullptr) *ctx = avformat_alloc_context();
  if (*ctx == nullptr) {
    av_dict_free(&options);
    return AVERROR(ENOMEM);
  }
  if (policy == MediaInputPolicy::kNone) {
    // Empty lists: no protocol and no demuxer matches.
    av_opt_set(*ctx, "protocol_whitelist", "", 0);
    av_opt_set(*ctx, "format_whitelist", "", 0);
  }
  const int ret = avformat_open_input(ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return ret;
}

std::string MediaErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

bool MediaLengthIsOnlyStated(const AVFormatContext* ctx) {
  if (ctx == nullptr || ctx->iformat == nullptr) return false;
  return ctx->duration_estimation_method != AVFMT_DURATION_FROM_PTS;
}

namespace {

// Reads `ctx` from where it is to its end (no decoding): the time stream
// `index`'s packets cover, from the first one's timestamp (or 0) to the end
// of the last (durations summed where a packet has no timestamp), in the
// stream's time base; 0 when it has none. A damaged stretch the demuxer fails on a
// few times is read past, as a player reads on there. A packet is taken to
// last at most twice the longest one before it: codec frames of one stream
// are alike in length, and a longer last packet is the container's
// statement, not audio (an Ogg file's last granule position sets its last
// packet's duration).
int64_t DemuxedStreamLength(AVFormatContext* ctx, int index) {
  constexpr int kMaxReadFailures = 64;
  AVPacket* packet = av_packet_alloc();
  int64_t first = AV_NOPTS_VALUE;
  int64_t end = 0;
  int64_t longest = 0;
  int failures = 0;
  while (packet != nullptr) {
    const int ret = av_read_frame(ctx, packet);
    if (ret == AVERROR_EOF) break;
    if (ret < 0) {
      if (++failures > kMaxReadFailures || ctx->pb == nullptr || avio_feof(ctx->pb) != 0) break;
      continue;
    }
    if (packet->stream_index == index) {
      int64_t duration = std::max<int64_t>(packet->duration, 0);
      if (longest > 0) duration = std::min(duration, 2 * longest);
      longest = std::max(longest, duration);
      if (packet->pts != AV_NOPTS_VALUE) {
        if (first == AV_NOPTS_VALUE) first = packet->pts;
        end = std::max(end, packet->pts + duration);
      } else {
        end += duration;
      }
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  // Times before 0 are the encoder's priming, which a decoder drops.
  const int64_t start = first != AV_NOPTS_VALUE ? std::clamp<int64_t>(first, 0, end) : 0;
  return std::max<int64_t>(end - start, 0);
}

// Measuring reads the whole file, and one play opens the file several times
// (the player, its duration query, the host's): a length measured is kept
// for the file as it stands on disk (its size and modification time), so a
// file rewritten in place is measured again.
int64_t MeasuredStreamLength(AVFormatContext* ctx, int index, const std::string& path) {
  const std::optional<FileStamp> stamp = StampOfFile(path);
  if (!stamp) return DemuxedStreamLength(ctx, index);
  using Key = std::tuple<std::string, FileStamp, int>;
  const Key key{path, *stamp, index};
  static auto* mutex = new std::mutex();
  static auto* lengths = new std::map<Key, int64_t>();
  {
    std::lock_guard<std::mutex> lock(*mutex);
    if (auto it = lengths->find(key); it != lengths->end()) return it->second;
  }
  const int64_t length = DemuxedStreamLength(ctx, index);
  constexpr size_t kMaxKept = 64;
  std::lock_guard<std::mutex> lock(*mutex);
  if (lengths->size() >= kMaxKept) lengths->clear();
  (*lengths)[key] = length;
  return length;
}

}  // namespace

// ---------------------------------------------------------------- MediaAsset

std::shared_ptr<MediaAsset> MediaAsset::Create(const std::string& location, bool prefer_precise_duration) {
  return std::shared_ptr<MediaAsset>(new MediaAsset(location, prefer_precise_duration));
}

MediaAsset::MediaAsset(std::string location, bool precise)
    : location_(std::move(location)),
      precise_(precise),
      policy_(IsNetworkLocation(location_) ? MediaInputPolicy::kNetwork : MediaInputPolicy::kLocalFile) {}

MediaTime MediaAsset::duration() {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
  return duration_;
}

std::vector<MediaAssetTrack> MediaAsset::audioTracks() {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
  return tracks_;
}

MediaError MediaAsset::loadError() {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadLocked();
  return error_;
}

void MediaAsset::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  // Only plain files and the network schemes name media here; anything
  // else (a media-library URL, another scheme) is unsupported.
  const size_t scheme = location_.find("://");
  if (policy_ == MediaInputPolicy::kLocalFile && scheme != std::string::npos &&
      !StartsWithNoCase(location_, "file://")) {
    error_ = {AVERROR_PROTOCOL_NOT_FOUND, MediaErrorText(AVERROR_PROTOCOL_NOT_FOUND)};
    return;
  }
  AVFormatContext* ctx = nullptr;
  int ret = OpenMediaInput(&ctx, location_, policy_);
  if (ret >= 0) ret = avformat_find_stream_info(ctx, nullptr);
  if (ret < 0) {
    error_ = {ret, MediaErrorText(ret)};
    avformat_close_input(&ctx);
    return;
  }
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    tracks_.push_back({static_cast<int>(i), par->sample_rate, par->ch_layout.nb_channels});
  }
  if (tracks_.empty()) {
    error_ = {AVERROR_STREAM_NOT_FOUND, MediaErrorText(AVERROR_STREAM_NOT_FOUND)};
    avformat_close_input(&ctx);
    return;
  }
  const AVStream* stream = ctx->streams[tracks_.front().stream_index];
  const int32_t timescale = tracks_.front().sample_rate > 0 ? tracks_.front().sample_rate : 1000;
  const AVRational to{1, timescale};
  int64_t value = -1;
  if ((precise_ || MediaLengthIsOnlyStated(ctx)) && policy_ == MediaInputPolicy::kLocalFile) {
    // The packets' own times: exact for streams whose container only states
    // or estimates a length (raw ADTS, VBR without an index, a wrong header).
    const int64_t length = MeasuredStreamLength(ctx, stream->index, location_);
    if (length > 0) value = Rescale(length, stream->time_base, to);
  }
  if (value < 0 && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    value = Rescale(stream->duration, stream->time_base, to);
  }
  if (value < 0 && ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    value = Rescale(ctx->duration, AV_TIME_BASE_Q, to);
  }
  duration_ = {std::max<int64_t>(value, 0), timescale};
  avformat_close_input(&ctx);
}

// ---------------------------------------------------------- MediaAssetReader

MediaAssetReader::MediaAssetReader(std::shared_ptr<MediaAsset> asset, MediaAssetTrack track, MediaTime start)
    : asset_(std::move(asset)), track_(track), start_(start) {}

MediaAssetReader::~MediaAssetReader() { Release(); }

void MediaAssetReader::Release() {
  swr_free(&swr_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

void MediaAssetReader::Fail(int code) {
  status_ = Status::kFailed;
  error_ = {code, MediaErrorText(code)};
  Release();
}

bool MediaAssetReader::startReading() {
  if (status_ != Status::kUnknown || asset_ == nullptr) return false;
  int ret = OpenMediaInput(&format_, asset_->location(), asset_->policy());
  if (ret >= 0) ret = avformat_find_stream_info(format_, nullptr);
  if (ret < 0) {
    Fail(ret);
    return false;
  }
  if (track_.stream_index < 0 || track_.stream_index >= static_cast<int>(format_->nb_streams) ||
      format_->streams[track_.stream_index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    Fail(AVERROR_STREAM_NOT_FOUND);
    return false;
  }
  AVStream* stream = format_->streams[track_.stream_index];
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != track_.stream_index) format_->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  codec_ = avcodec_alloc_context3(decoder);
  if (decoder == nullptr || codec_ == nullptr) {
    Fail(AVERROR_DECODER_NOT_FOUND);
    return false;
  }
  ret = avcodec_parameters_to_context(codec_, stream->codecpar);
  if (ret >= 0) ret = avcodec_open2(codec_, decoder, nullptr);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (ret >= 0 && (packet_ == nullptr || frame_ == nullptr)) ret = AVERROR(ENOMEM);
  if (ret < 0) {
    Fail(ret);
    return false;
  }
  const AVSampleFormat fmt = codec_->sample_fmt;
  float_output_ = !(fmt == AV_SAMPLE_FMT_S16 || fmt == AV_SAMPLE_FMT_S16P || fmt == AV_SAMPLE_FMT_U8 ||
                    fmt == AV_SAMPLE_FMT_U8P);
  out_channels_ = std::clamp(codec_->ch_layout.nb_channels, 1, 2);
  if (start_.timescale > 0 && start_.value > 0) {
    const int rate = codec_->sample_rate > 0 ? codec_->sample_rate : start_.timescale;
    start_sample_ = av_rescale(start_.value, rate, start_.timescale);
    const int64_t ts = Rescale(start_.value, AVRational{1, start_.timescale}, stream->time_base);
    ret = av_seek_frame(format_, track_.stream_index, ts, AVSEEK_FLAG_BACKWARD);
    if (ret < 0) ret = av_seek_frame(format_, track_.stream_index, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    if (ret < 0) {
      Fail(ret);
      return false;
    }
  }
  status_ = Status::kReading;
  return true;
}

void MediaAssetReader::cancelReading() {
  if (status_ == Status::kReading) status_ = Status::kCancelled;
  Release();
}

std::unique_ptr<MediaSampleBuffer> MediaAssetReader::Convert(AVFrame* frame) {
  const int rate = codec_->sample_rate;
  if (frame->nb_samples <= 0 || rate <= 0) return nullptr;
  const AVStream* stream = format_->streams[track_.stream_index];
  int64_t first = next_sample_;
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
    first = Rescale(frame->best_effort_timestamp, stream->time_base, AVRational{1, rate});
  }
  next_sample_ = first + frame->nb_samples;
  // Samples before the start time are decoded (from the preceding seek
  // point) but not handed out.
  int skip = 0;
  if (first < start_sample_) {
    if (next_sample_ <= start_sample_) return nullptr;
    skip = static_cast<int>(start_sample_ - first);
  }
  if (swr_ == nullptr) {
    AVChannelLayout in_layout{};
    AVChannelLayout out_layout{};
    if (frame->ch_layout.nb_channels > 0 && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_copy(&in_layout, &frame->ch_layout);
    } else {
      av_channel_layout_default(&in_layout, codec_->ch_layout.nb_channels);
    }
    av_channel_layout_default(&out_layout, out_channels_);
    const int ret = swr_alloc_set_opts2(&swr_, &out_layout, float_output_ ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16,
                                        rate, &in_layout, static_cast<AVSampleFormat>(frame->format), rate, 0,
                                        nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (ret < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      return nullptr;
    }
  }
  const int bytes_per_sample = float_output_ ? 4 : 2;
  auto buffer = std::make_unique<MediaSampleBuffer>();
  const int capacity = swr_get_out_samples(swr_, frame->nb_samples);
  if (capacity <= 0) return nullptr;
  buffer->data.resize(static_cast<size_t>(capacity) * out_channels_ * bytes_per_sample);
  uint8_t* out[1] = {buffer->data.data()};
  const int got = swr_convert(swr_, out, capacity, const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
  if (got <= skip) return nullptr;
  const size_t frame_bytes = static_cast<size_t>(out_channels_) * bytes_per_sample;
  if (skip > 0) buffer->data.erase(buffer->data.begin(), buffer->data.begin() + skip * frame_bytes);
  buffer->data.resize(static_cast<size_t>(got - skip) * frame_bytes);
  AudioStreamDescription& d = buffer->description;
  d.sample_rate = rate;
  d.format_flags = AudioStreamDescription::kFormatFlagIsPacked |
                   (float_output_ ? AudioStreamDescription::kFormatFlagIsFloat
                                  : AudioStreamDescription::kFormatFlagIsSignedInteger);
  d.channels_per_frame = static_cast<uint32_t>(out_channels_);
  d.bits_per_channel = static_cast<uint32_t>(bytes_per_sample * 8);
  d.bytes_per_frame = static_cast<uint32_t>(frame_bytes);
  buffer->presentation_time = {first + skip, rate};
  return buffer;
}

void MediaAssetReader::Finish() {
  // An input of which not one packet decoded is an error, not an empty end.
  if (!decoded_any_ && decode_error_ < 0) {
    Fail(decode_error_);
    return;
  }
  status_ = Status::kCompleted;
  Release();
}

std::unique_ptr<MediaSampleBuffer> MediaAssetReader::copyNextSampleBuffer() {
  while (status_ == Status::kReading) {
    int ret = avcodec_receive_frame(codec_, frame_);
    if (ret >= 0) {
      decoded_any_ = true;
      auto buffer = Convert(frame_);
      av_frame_unref(frame_);
      if (buffer != nullptr) return buffer;
      continue;
    }
    if (ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) {
      // The decoder could not use the packet it was given (a damaged one,
      // or the partial last one of a cut file): it is skipped, as a system
      // decoder conceals it, and reading goes on with the next.
      decode_error_ = ret;
      ret = AVERROR(EAGAIN);
    }
    if (ret == AVERROR_EOF || draining_) {
      Finish();
      return nullptr;
    }
    ret = av_read_frame(format_, packet_);
    if (ret == AVERROR_EOF) {
      draining_ = true;
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (ret < 0) {
      Fail(ret);
      return nullptr;
    }
    if (packet_->stream_index == track_.stream_index) {
      ret = avcodec_send_packet(codec_, packet_);
      // A damaged packet is skipped, as a system decoder conceals it.
      if (ret < 0 && ret != AVERROR(EAGAIN)) decode_error_ = ret;
    }
    av_packet_unref(packet_);
  }
  return nullptr;
}

}  // namespace kivo::platform
