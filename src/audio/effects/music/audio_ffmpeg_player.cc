#include "audio/effects/music/audio_ffmpeg_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/util/str_util.h"
#include "platform/media_asset.h"

namespace zvmorvik::audio {

namespace {

constexpr char kTag[] = "AudioEngine : AudioFFmpeg";
constexpr int kAvioBufferSize = 1024;
// How much earlier than a seek target decoding starts.
constexpr int64_t kSeekPrerollMs = 100;
// How much before that an MP3 seek feeds the decoder (output dropped): a
// frame may take up to 511 bytes of its data from the frames before it,
// some 18 frames at the lowest bit rates.
constexpr int64_t kMp3PrimeMs = 500;
// Planes of a decoded frame the resampler takes (channels of planar audio).
constexpr int kMaxPlanes = 64;
// Repeated decode failures are logged on the 1st, 1001st, ... occurrence.
constexpr int kLogEvery = 1000;
// Read failures in a row after which the input counts as unreadable (a
// demuxer that meets damaged bytes usually finds its next packet at once).
constexpr int kMaxReadFailures = 64;
// Longest gap in the timestamps (a stretch the demuxer or the decoder could
// not use) that is filled with silence, so the music after it keeps its
// place; a longer jump is taken as the stream's own timing.
constexpr int64_t kMaxFilledGapMs = 10000;
// Gaps shorter than this are rounding, not lost audio.
constexpr int64_t kMinFilledGapMs = 5;
// Most packets one Decode reads while a seek's target is still ahead: some
// 10-40 s of audio in usual packets, well past the second or so a demuxer
// may land early, and a bound on one call should a stream's timestamps
// never reach the target.
constexpr int kMaxPacketsToSeekTarget = 1024;

// The MPEG-4 audio sampling-frequency index table.
constexpr int32_t kMpeg4SampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};

std::atomic<bool> g_codecs_only{false};

bool Paced(int32_t& counter) { return counter++ % kLogEvery == 0; }

}  // namespace

ZVCAudioffmpegImpl::ZVCAudioffmpegImpl() = default;

ZVCAudioffmpegImpl::~ZVCAudioffmpegImpl() { Release(); }

void ZVCAudioffmpegImpl::SetCodecsOnly(bool codecs_only) { g_codecs_only = codecs_only; }

bool ZVCAudioffmpegImpl::CodecsOnly() { return g_codecs_only.load(); }

void ZVCAudioffmpegImpl::SetOutputAudioParameters(int32_t rate, int32_t channels, int32_t bits) {
  const bool rate_ok = std::find(std::begin(kMpeg4SampleRates), std::end(kMpeg4SampleRates), rate) !=
                       std::end(kMpeg4SampleRates);
  if ((channels != 1 && channels != 2) || !rate_ok) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "%s SetOutPutAudioParameters Failed! Audio channel must be 1 or 2, current is %d, sample_rate is %d\n",
            kTag, channels, rate);
    return;
  }
  output_rate_ = rate;
  output_channels_ = channels;
  output_bits_ = bits;
}

bool ZVCAudioffmpegImpl::Open(const std::string& path) { return OpenInternal(path, false); }

bool ZVCAudioffmpegImpl::OpenMemory(bool memory_mode) { return OpenInternal("", memory_mode); }

bool ZVCAudioffmpegImpl::OpenInternal(const std::string& path, bool memory_mode) {
  memory_mode_ = memory_mode;
  // Whatever an earlier open (or a Close) left behind goes first.
  Release();
  path_ = path;
  audio_format_context_ = avformat_alloc_context();
  if (audio_format_context_ == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s Open failed, avformat_alloc_context failed", kTag);
    return false;
  }
  const bool by_path = !memory_mode && !path.empty();
  if (!by_path) {
    avio_buffer_ = static_cast<uint8_t*>(av_malloc(kAvioBufferSize));
    if (avio_buffer_ != nullptr) {
      avio_context_ = avio_alloc_context(avio_buffer_, kAvioBufferSize, 0, this, &ZVCAudioffmpegImpl::read_packet,
                                         nullptr, memory_mode ? nullptr : &ZVCAudioffmpegImpl::seek_stream);
    }
    if (avio_context_ == nullptr) {
      Release();
      return false;
    }
    audio_format_context_->pb = avio_context_;
    audio_format_context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  using kivo::platform::MediaInputPolicy;
  MediaInputPolicy policy = kivo::platform::IsNetworkLocation(path) ? MediaInputPolicy::kNetwork
                                                                    : MediaInputPolicy::kLocalFile;
  if (CodecsOnly()) policy = MediaInputPolicy::kNone;
  int ret = kivo::platform::OpenMediaInput(&audio_format_context_, by_path ? path : std::string(), policy);
  if (ret < 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s Open failed, avformat_open_input file %s: %d(%s)", kTag,
            path.c_str(), ret, kivo::platform::MediaErrorText(ret).c_str());
    Release();
    return false;
  }
  if (avformat_find_stream_info(audio_format_context_, nullptr) < 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s Open failed, Couldn't find stream information", kTag);
    Release();
    return false;
  }
  const AVCodec* codec = nullptr;
  ret = av_find_best_stream(audio_format_context_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (ret < 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s Open failed, Couldn't find a audio stream", kTag);
    Release();
    return false;
  }
  audio_stream_index_ = ret;
  audio_codec_ = codec;
  AVStream* stream = audio_format_context_->streams[audio_stream_index_];
  if (!memory_mode) {
    // An unset stream duration (raw MP3, ADTS, live streams) falls back to
    // the container's estimate, else 0: never a negative length.
    int64_t ms = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    } else if (audio_format_context_->duration != AV_NOPTS_VALUE && audio_format_context_->duration > 0) {
      ms = av_rescale_q(audio_format_context_->duration, AV_TIME_BASE_Q, AVRational{1, 1000});
    }
    duration_ = static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX));
    const std::string lower = str_util<std::string>::to_lower(path);
    if (!kivo::platform::IsNetworkLocation(lower)) {
      if (std::string(audio_format_context_->iformat->name) == "aac") {
        CountAdtsDuration();
      } else if (kivo::platform::MediaLengthIsOnlyStated(audio_format_context_)) {
        CountDurationByDemuxing(path);
      }
    }
  }
  if (audio_codec_ == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s Open failed, Audio Codec not found", kTag);
    Release();
    return false;
  }
  audio_codec_context_ = avcodec_alloc_context3(audio_codec_);
  audio_packet_ = av_packet_alloc();
  audio_frame_ = av_frame_alloc();
  ret = audio_codec_context_ != nullptr && audio_packet_ != nullptr && audio_frame_ != nullptr
            ? avcodec_parameters_to_context(audio_codec_context_, stream->codecpar)
            : AVERROR(ENOMEM);
  if (ret >= 0) {
    audio_codec_context_->pkt_timebase = stream->time_base;
    ret = avcodec_open2(audio_codec_context_, audio_codec_, nullptr);
  }
  if (ret < 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s Open failed, Could not open Audio Codec", kTag);
    Release();
    return false;
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s Open Success, Current File:%s", kTag, path.c_str());
  opened_ = true;
  return true;
}

namespace {

// Sequential reads of an input through a window that slides forward, so
// that a frame walk reads every byte once however it steps.
class ForwardWindow {
 public:
  ForwardWindow(AVIOContext* io, int64_t size) : io_(io), size_(size) {}
  // Bytes before `pos` will not be asked for again.
  void DropBefore(int64_t pos) { keep_from_ = std::max(keep_from_, pos); }
  // `n` bytes at `pos` (not before the last DropBefore), or null when the
  // input ends before them.
  const uint8_t* At(int64_t pos, int n) {
    if (pos < keep_from_ || pos + n > size_) return nullptr;
    int64_t end = start_ + static_cast<int64_t>(bytes_.size());
    if (pos + n > end) {
      const int64_t drop = std::min(keep_from_, end) - start_;
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(drop));
      start_ += drop;
      if (bytes_.empty()) start_ = end = std::max(end, keep_from_);
      if (end != read_pos_ && avio_seek(io_, end, SEEK_SET) < 0) return nullptr;
      const int want = static_cast<int>(std::min<int64_t>(std::max<int64_t>(pos + n - end, kChunk), size_ - end));
      const size_t old = bytes_.size();
      bytes_.resize(old + static_cast<size_t>(want));
      const int got = std::max(avio_read(io_, bytes_.data() + old, want), 0);
      bytes_.resize(old + static_cast<size_t>(got));
      read_pos_ = end + got;
      if (pos + n > read_pos_) return nullptr;
    }
    return bytes_.data() + (pos - start_);
  }

 private:
  static constexpr int64_t kChunk = 65536;
  AVIOContext* io_;
  int64_t size_;
  int64_t keep_from_ = 0;
  int64_t start_ = 0;     // input position of bytes_[0]
  int64_t read_pos_ = -1;  // where the input's next read starts
  std::vector<uint8_t> bytes_;
};

// Length of the ADTS frame whose header starts at `pos` (sync word, layer 0,
// a known sampling index, a length that holds its header and ends inside
// the input), else 0.
int64_t AdtsFrameAt(ForwardWindow& window, int64_t pos, int64_t size) {
  const uint8_t* h = window.At(pos, 7);
  if (h == nullptr || h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || ((h[2] >> 2) & 0x0F) > 12) return 0;
  const int header_length = (h[1] & 1) != 0 ? 7 : 9;
  const int64_t length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
  return length >= header_length && pos + length <= size ? length : 0;
}

}  // namespace

void ZVCAudioffmpegImpl::CountDurationByDemuxing(const std::string& path) {
  // A precise asset reads every packet through an input of its own, so that
  // this one stays at its first packet.
  const kivo::platform::MediaTime d = kivo::platform::MediaAsset::Create(path, true)->duration();
  if (d.timescale < 1 || d.value < 1) return;
  const int64_t ms = d.value * 1000 / d.timescale;
  if (ms < 1) return;
  if (ms != duration_) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s %s states %lld ms and holds %lld ms", kTag, path.c_str(),
            static_cast<long long>(duration_), static_cast<long long>(ms));
  }
  duration_ = static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

void ZVCAudioffmpegImpl::CountAdtsDuration() {
  AVIOContext* io = audio_format_context_->pb;
  if (io == nullptr) return;
  const int64_t size = avio_size(io);
  const int64_t saved = avio_tell(io);
  if (size <= 0 || saved < 0) return;
  // Walks the frames one header to the next. A damaged stretch (bytes that
  // hold no frame header, or a header whose successor is not one) is passed
  // over a byte at a time until the chain of headers resumes, as the
  // decoder itself goes on there: the count covers every whole frame that
  // can play, not only those before the first damage.
  ForwardWindow window(io, size);
  int64_t pos = 0;
  int64_t frames = 0;
  while (pos < size) {
    window.DropBefore(pos);
    const int64_t length = AdtsFrameAt(window, pos, size);
    if (length > 0 && (pos + length == size || AdtsFrameAt(window, pos + length, size) > 0)) {
      pos += length;
      ++frames;
    } else {
      ++pos;
    }
  }
  avio_seek(io, saved, SEEK_SET);
  const AVStream* stream = audio_format_context_->streams[audio_stream_index_];
  const int sample_rate = stream->codecpar->sample_rate;
  const int frame_size = stream->codecpar->frame_size > 0 ? stream->codecpar->frame_size : 1024;
  if (sample_rate < 1 || frames < 1 || stream->time_base.num < 1) return;
  const int64_t d = av_rescale(frames * frame_size, stream->time_base.den,
                               static_cast<int64_t>(stream->time_base.num) * sample_rate);
  const int64_t ms = av_rescale_q(d, stream->time_base, AVRational{1, 1000});
  if (d >= 1 && ms >= 1) duration_ = static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

void ZVCAudioffmpegImpl::Decode() {
  if (audio_format_context_ == nullptr || audio_packet_ == nullptr) {
    if (Paced(not_ready_count_)) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "%s Decode failed! audio_format_context null or audio_packet_ null!", kTag);
    }
    return;
  }
  // After a seek the demuxer lands up to a page early (an Ogg page holds
  // about a second): the packets before the target give no output, and one
  // packet per call would hold the first audio back by a player tick for
  // each. They are read on within this call until the target's audio comes.
  for (int packets = 0; packets < kMaxPacketsToSeekTarget; ++packets) {
    if (!DecodeNextPacket() || seek_target_ == kNoSeekTarget) return;
  }
}

bool ZVCAudioffmpegImpl::DecodeNextPacket() {
  int ret = 0;
  if (held_packet_) {
    // The packet a seek stopped at comes first.
    held_packet_ = false;
  } else {
    ret = av_read_frame(audio_format_context_, audio_packet_);
  }
  if (ret < 0) {
    if (Paced(read_failure_count_)) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s Decode failed! av_read_frame error or end of file!",
              kTag);
    }
    // A damaged stretch makes the demuxer fail once or a few times before it
    // finds its next packet: read on. The input ends when it is used up or
    // keeps failing; frames still inside the decoder and the resampler come
    // out first.
    AVIOContext* io = audio_format_context_->pb;
    const bool used_up = ret == AVERROR_EOF || io == nullptr || avio_feof(io) != 0;
    if (!used_up && ++failures_in_a_row_ < kMaxReadFailures) return false;
    DrainAtEnd();
    if (decode_callback_ == nullptr) return false;
    // An input read to its last byte ends the music, a file cut short
    // included (whatever the demuxer made of the cut); an input whose reads
    // fail, or of which not one packet could be decoded, is an error.
    const bool read_failed = !used_up || (io != nullptr && io->error < 0 && io->error != AVERROR_EOF);
    if (!read_failed && (frames_out_ > 0 || rejected_packets_ == 0)) {
      decode_callback_->OnDecodeEndOfFile();
    } else {
      decode_callback_->OnDecodeError(-1, "Decode Error");
    }
    return false;
  }
  failures_in_a_row_ = 0;
  if (audio_packet_->stream_index != audio_stream_index_) {
    if (Paced(foreign_packet_count_)) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s Decode failed! stream_index not audio stream", kTag);
    }
  } else {
    DecodePacket(audio_packet_);
  }
  av_packet_unref(audio_packet_);
  return true;
}

void ZVCAudioffmpegImpl::DecodePacket(AVPacket* packet) {
  int ret = avcodec_send_packet(audio_codec_context_, packet);
  while (ret >= 0) {
    ret = avcodec_receive_frame(audio_codec_context_, audio_frame_);
    if (ret < 0) break;
    OutputFrame();
    av_frame_unref(audio_frame_);
  }
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
  // A packet the decoder rejects (a damaged stretch) is skipped, not taken
  // for the end of the music: the decoder takes up again at the next packet
  // it can use, and the silence for the lost time is filled in from the next
  // frame's timestamp.
  ++rejected_packets_;
  if (Paced(rejected_log_count_)) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s Decode failed! packet skipped: %d(%s), %d so far", kTag,
            ret, kivo::platform::MediaErrorText(ret).c_str(), static_cast<int>(rejected_packets_));
  }
}

void ZVCAudioffmpegImpl::OutputFrame() {
  const int skip = SamplesBeforeSeekTarget();
  if (skip >= audio_frame_->nb_samples) return;
  FillGapBefore(skip);
  ResampleAndOutput(skip);
  ++frames_out_;
}

void ZVCAudioffmpegImpl::FillGapBefore(int skip) {
  const int rate = audio_frame_->sample_rate > 0 ? audio_frame_->sample_rate : audio_codec_context_->sample_rate;
  const int64_t pts = audio_frame_->best_effort_timestamp != AV_NOPTS_VALUE ? audio_frame_->best_effort_timestamp
                                                                             : audio_frame_->pts;
  if (rate <= 0 || pts == AV_NOPTS_VALUE) {
    next_sample_ = kNoSeekTarget;
    return;
  }
  const AVRational tb = audio_format_context_->streams[audio_stream_index_]->time_base;
  const int64_t first = av_rescale_q(pts, tb, AVRational{1, rate}) + skip;
  const int64_t expected = next_sample_;
  next_sample_ = first + (audio_frame_->nb_samples - skip);
  if (expected == kNoSeekTarget || output_channels_ <= 0) return;
  // Only a gap behind a rejected packet is lost audio; elsewhere the
  // stream's own timing holds.
  const bool after_damage = rejected_packets_ != rejected_at_last_output_;
  rejected_at_last_output_ = rejected_packets_;
  const int64_t gap = first - expected;
  if (!after_damage || gap * 1000 < kMinFilledGapMs * rate || gap * 1000 > kMaxFilledGapMs * rate) return;
  const int64_t out_samples = av_rescale(gap, output_rate_, rate);
  const int64_t bytes = out_samples * output_channels_ * 2;
  if (out_samples <= 0 || (output_frame_.capacity < bytes && !output_frame_.ReSize(static_cast<int>(bytes)))) return;
  std::fill(output_frame_.data, output_frame_.data + bytes, uint8_t{0});
  HandOut(static_cast<int>(out_samples));
}

void ZVCAudioffmpegImpl::HandOut(int samples) {
  output_frame_.length = av_samples_get_buffer_size(nullptr, output_channels_, samples, AV_SAMPLE_FMT_S16, 1);
  output_frame_.sample_rate = static_cast<uint32_t>(output_rate_);
  output_frame_.channels = static_cast<uint32_t>(output_channels_);
  output_frame_.bits_per_sample = static_cast<uint32_t>(output_bits_);
  output_frame_.samples_per_channel = static_cast<uint32_t>(samples);
  if (decode_callback_ != nullptr) decode_callback_->OnDecodeData(&output_frame_);
}

void ZVCAudioffmpegImpl::DrainAtEnd() {
  if (audio_codec_context_ == nullptr || audio_frame_ == nullptr) return;
  if (avcodec_send_packet(audio_codec_context_, nullptr) >= 0) {
    while (avcodec_receive_frame(audio_codec_context_, audio_frame_) >= 0) {
      OutputFrame();
      av_frame_unref(audio_frame_);
    }
  }
  // What the resampler still holds.
  if (swr_context_ == nullptr || decode_callback_ == nullptr) return;
  const int pending = swr_get_out_samples(swr_context_, 0);
  if (pending <= 0) return;
  const int needed = pending * output_channels_ * 2;
  if (output_frame_.capacity < needed && !output_frame_.ReSize(needed)) return;
  uint8_t* out[1] = {output_frame_.data};
  const int got = swr_convert(swr_context_, out, pending, nullptr, 0);
  if (got > 0) HandOut(got);
}

void ZVCAudioffmpegImpl::ResampleAndOutput(int skip) {
  const int codec_rate = audio_codec_context_->sample_rate;
  if (swr_context_ == nullptr) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "audio_codec_context_->sample_rate:%d", codec_rate);
    AVChannelLayout in_layout{};
    AVChannelLayout out_layout{};
    av_channel_layout_default(&in_layout, audio_codec_context_->ch_layout.nb_channels);
    av_channel_layout_default(&out_layout, output_channels_);
    int ret = swr_alloc_set_opts2(&swr_context_, &out_layout, AV_SAMPLE_FMT_S16, output_rate_, &in_layout,
                                  audio_codec_context_->sample_fmt, codec_rate, 0, nullptr);
    if (ret >= 0) ret = swr_init(swr_context_);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (ret < 0) {
      swr_free(&swr_context_);
      return;
    }
  }
  if (audio_frame_->nb_samples <= skip || audio_frame_->extended_data == nullptr || codec_rate <= 0) return;
  // The frame from sample `skip` on (what lies before a seek target is
  // dropped): one pointer per plane, moved by the skipped samples.
  const auto format = static_cast<AVSampleFormat>(audio_frame_->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? audio_frame_->ch_layout.nb_channels : 1;
  const int step = av_get_bytes_per_sample(format) * (planar ? 1 : audio_frame_->ch_layout.nb_channels);
  const uint8_t* input[kMaxPlanes] = {};
  if (planes < 1 || planes > kMaxPlanes) return;
  for (int p = 0; p < planes; ++p) input[p] = audio_frame_->extended_data[p] + static_cast<ptrdiff_t>(skip) * step;
  const int samples = audio_frame_->nb_samples - skip;
  // Room per channel as the reader's rule gives it (at most
  // AUDIO_BUFFER_LIMIT samples for usual frames), and never less than the
  // resampler can hand out, so a long frame at a low rate is converted in
  // full without writing past the buffer.
  int per_channel = static_cast<int>(static_cast<float>(output_rate_) / static_cast<float>(codec_rate) *
                                         static_cast<float>(samples) +
                                     64.0f);
  per_channel = std::max(per_channel, swr_get_out_samples(swr_context_, samples));
  const int needed = 2 * per_channel * output_channels_;
  if (output_frame_.capacity < needed && !output_frame_.ReSize(needed)) return;
  uint8_t* out[1] = {output_frame_.data};
  const int got = swr_convert(swr_context_, out, per_channel, input, samples);
  if (got > 0) HandOut(got);
}

bool ZVCAudioffmpegImpl::SeekTo(int64_t ms) {
  if (!opened_ || audio_format_context_ == nullptr || audio_stream_index_ < 0 ||
      audio_stream_index_ >= static_cast<int32_t>(audio_format_context_->nb_streams)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s SeekTo Failed! File Not Open!", kTag);
    return false;
  }
  const AVRational tb = audio_format_context_->streams[audio_stream_index_]->time_base;
  if (tb.num == 0 || tb.den == 0) return false;
  // The file's time 0 is the stream's first audible sample: where the
  // stream starts later (an MP3's encoder delay, skipped by the decoder),
  // its timestamps are offset by that start.
  const int64_t start_time = audio_format_context_->streams[audio_stream_index_]->start_time;
  const auto ts = static_cast<int64_t>((static_cast<double>(ms) * 1000.0) /
                                       ((static_cast<double>(tb.num) * 1000000.0) / static_cast<double>(tb.den))) +
                  (start_time != AV_NOPTS_VALUE && start_time > 0 ? start_time : 0);
  // The demuxer lands on a packet at or before the target (Ogg pages up to
  // about a second early); a little earlier still, so that decoders needing
  // the previous frame (overlapped transforms, the MP3 bit reservoir) are
  // settled when the target comes. Decode drops everything before it.
  const int64_t preroll = av_rescale_q(kSeekPrerollMs, AVRational{1, 1000}, tb);
  int64_t start_ts = std::max<int64_t>(ts - preroll, std::min<int64_t>(ts, 0));
  // A raw MP3 stream's timestamps after a jump are estimated from its table
  // of contents or bit rate (off by milliseconds to tens of them): it is
  // read from its start, where the timestamps count exactly, but only
  // demuxed (a frame header each) up to the preroll, so the seek costs
  // milliseconds however far the target lies.
  const char* demuxer = audio_format_context_->iformat != nullptr ? audio_format_context_->iformat->name : "";
  const bool scan = std::string(demuxer) == "mp3";
  held_packet_ = false;
  if (av_seek_frame(audio_format_context_, audio_stream_index_, scan ? std::min<int64_t>(start_ts, 0) : start_ts,
                    AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0 &&
      av_seek_frame(audio_format_context_, audio_stream_index_, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s SeekTo Failed! Could not seek audio stream to position %d",
            kTag, static_cast<int>(ms));
    return false;
  }
  if (audio_codec_context_ != nullptr) avcodec_flush_buffers(audio_codec_context_);
  if (scan) SkipPacketsBefore(start_ts);
  failures_in_a_row_ = 0;
  next_sample_ = kNoSeekTarget;
  // Samples the resampler still holds belong to the old position.
  swr_free(&swr_context_);
  seek_target_ = ts;
  return true;
}

void ZVCAudioffmpegImpl::SkipPacketsBefore(int64_t start_ts) {
  const AVRational tb = audio_format_context_->streams[audio_stream_index_]->time_base;
  const int64_t prime_from = start_ts - av_rescale_q(kMp3PrimeMs, AVRational{1, 1000}, tb);
  while (av_read_frame(audio_format_context_, audio_packet_) >= 0) {
    const AVPacket* p = audio_packet_;
    if (p->stream_index == audio_stream_index_) {
      const int64_t end = p->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : p->pts + std::max<int64_t>(p->duration, 0);
      if (end == AV_NOPTS_VALUE || end > start_ts) {
        // Decode starts with this packet.
        held_packet_ = true;
        return;
      }
      if (end > prime_from && avcodec_send_packet(audio_codec_context_, audio_packet_) >= 0) {
        // Fills the decoder's store of earlier frame data; the audio goes.
        while (avcodec_receive_frame(audio_codec_context_, audio_frame_) >= 0) av_frame_unref(audio_frame_);
      }
    }
    av_packet_unref(audio_packet_);
  }
  // The end (or a failure) before the target: the next Decode meets it.
}

int ZVCAudioffmpegImpl::SamplesBeforeSeekTarget() {
  if (seek_target_ == kNoSeekTarget) return 0;
  const AVStream* stream = audio_format_context_->streams[audio_stream_index_];
  const int64_t pts = audio_frame_->best_effort_timestamp != AV_NOPTS_VALUE ? audio_frame_->best_effort_timestamp
                                                                             : audio_frame_->pts;
  const int rate = audio_frame_->sample_rate > 0 ? audio_frame_->sample_rate : audio_codec_context_->sample_rate;
  if (pts == AV_NOPTS_VALUE || rate <= 0) {
    // No timestamp to trim by: play from here.
    seek_target_ = kNoSeekTarget;
    return 0;
  }
  const AVRational samples{1, rate};
  const int64_t ahead = av_rescale_q(seek_target_, stream->time_base, samples) -
                        av_rescale_q(pts, stream->time_base, samples);
  if (ahead >= audio_frame_->nb_samples) return audio_frame_->nb_samples;  // wholly before the target
  seek_target_ = kNoSeekTarget;
  return static_cast<int>(std::max<int64_t>(ahead, 0));
}

void ZVCAudioffmpegImpl::Close() {
  duration_ = 0;
  opened_ = false;
}

void ZVCAudioffmpegImpl::Release() {
  const bool any = audio_format_context_ != nullptr || audio_codec_context_ != nullptr || avio_context_ != nullptr ||
                   avio_buffer_ != nullptr || swr_context_ != nullptr;
  if (any) zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s Release begin", kTag);
  duration_ = 0;
  opened_ = false;
  seek_target_ = kNoSeekTarget;
  next_sample_ = kNoSeekTarget;
  held_packet_ = false;
  failures_in_a_row_ = 0;
  frames_out_ = 0;
  rejected_packets_ = 0;
  rejected_at_last_output_ = 0;
  av_packet_free(&audio_packet_);
  av_frame_free(&audio_frame_);
  if (audio_format_context_ != nullptr && audio_stream_index_ >= 0 &&
      audio_stream_index_ < static_cast<int32_t>(audio_format_context_->nb_streams)) {
    audio_format_context_->streams[audio_stream_index_]->discard = AVDISCARD_ALL;
  }
  avcodec_free_context(&audio_codec_context_);
  audio_codec_ = nullptr;
  audio_stream_index_ = -1;
  // A context that failed to open was already freed by avformat_open_input.
  avformat_close_input(&audio_format_context_);
  if (avio_context_ != nullptr) {
    // avio may have replaced its buffer: free the one it holds now.
    av_freep(&avio_context_->buffer);
    avio_context_free(&avio_context_);
    avio_buffer_ = nullptr;
  } else {
    av_freep(&avio_buffer_);
  }
  swr_free(&swr_context_);
  if (any) zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s Release end", kTag);
}

int ZVCAudioffmpegImpl::read_packet(void* opaque, uint8_t* buffer, int size) {
  auto* impl = static_cast<ZVCAudioffmpegImpl*>(opaque);
  return impl != nullptr ? impl->ReadPacket(buffer, size) : AVERROR_EOF;
}

int64_t ZVCAudioffmpegImpl::seek_stream(void* opaque, int64_t offset, int whence) {
  auto* impl = static_cast<ZVCAudioffmpegImpl*>(opaque);
  return impl != nullptr ? impl->SeekStream(offset, whence) : -1;
}

int ZVCAudioffmpegImpl::ReadPacket(uint8_t* buffer, int size) {
  // No source reads as the end of the input (0 would read as "try again").
  if (memory_interface_ == nullptr) return AVERROR_EOF;
  return memory_mode_ ? memory_interface_->ReadMemory(buffer, size) : memory_interface_->Read(buffer, size);
}

int64_t ZVCAudioffmpegImpl::SeekStream(int64_t offset, int whence) {
  return memory_interface_ != nullptr ? memory_interface_->Seek(offset, whence) : -1;
}

}  // namespace zvmorvik::audio
