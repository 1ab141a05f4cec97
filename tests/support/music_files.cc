/*
 * Builds known test audio and measures what comes back. MarkerSignal makes 16-bit samples,
 * WriteMusicFile pushes them frame by frame through an encoder and a muxer chosen by FormatOf, and
 * BareDecode turns a file back into 48 kHz stereo that DetectMarkers maps to segment numbers.
 * StatedDurationMs and PacketByteAt ask the demuxer about length and byte positions, while
 * MusicPayload walks the container bytes itself without FFmpeg, so that WithNoise can damage coded
 * audio and leave the headers alone. The functions share no mutable state: each opens and frees
 * its own contexts.
 */
#include "support/music_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace kivo::test {

namespace {

// The strings point at literals, so they outlive the struct; MusicExtension relies on this when it
// returns a pointer out of a temporary Format.
struct Format {
  const char* muxer;
  AVCodecID codec;
  const char* extension;
};

// The codec decides the sample layout and the muxer the container, so one muxer serves several
// formats: the five WAV kinds differ in codec alone. The return after the switch gives a value
// outside the enumerators a plain 16-bit WAV.
Format FormatOf(MusicFormat format) {
  switch (format) {
    case MusicFormat::kWav16:
      return {"wav", AV_CODEC_ID_PCM_S16LE, ".wav"};
    case MusicFormat::kWavFloat:
      return {"wav", AV_CODEC_ID_PCM_F32LE, ".wav"};
    case MusicFormat::kFlac:
      return {"flac", AV_CODEC_ID_FLAC, ".flac"};
    case MusicFormat::kAdts:
      return {"adts", AV_CODEC_ID_AAC, ".aac"};
    case MusicFormat::kM4a:
      return {"ipod", AV_CODEC_ID_AAC, ".m4a"};
    case MusicFormat::kMp3:
      return {"mp3", AV_CODEC_ID_MP3, ".mp3"};
    case MusicFormat::kOggVorbis:
      return {"ogg", AV_CODEC_ID_VORBIS, ".ogg"};
    case MusicFormat::kOggOpus:
      return {"ogg", AV_CODEC_ID_OPUS, ".opus"};
    case MusicFormat::kWav8:
      return {"wav", AV_CODEC_ID_PCM_U8, ".wav"};
    case MusicFormat::kWav24:
      return {"wav", AV_CODEC_ID_PCM_S24LE, ".wav"};
    case MusicFormat::kWav32:
      return {"wav", AV_CODEC_ID_PCM_S32LE, ".wav"};
  }
  return {"wav", AV_CODEC_ID_PCM_S16LE, ".wav"};
}

// Always returns false, so callers can write `call() >= 0 || Fail("step")` and get both the
// message and the result. With code 0 just the step name is printed.
bool Fail(const char* what, int code = 0) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (code != 0) av_strerror(code, text, sizeof(text));
  std::fprintf(stderr, "music file: %s %s\n", what, text);
  return false;
}

// Writes `count` frames of `pcm` (interleaved 16-bit) into `frame` in the
// encoder's sample format.
void FillFrame(AVFrame* frame, const int16_t* pcm, int count, int channels) {
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  // Planar formats keep one buffer per channel, indexed by frame. Packed ones keep everything in
  // buffer 0, indexed by i * channels + c: in stereo, frame 3 of the right channel is element 7.
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  for (int i = 0; i < count; ++i) {
    for (int c = 0; c < channels; ++c) {
      const int16_t s = pcm[i * channels + c];
      const int index = planar ? i : i * channels + c;
      uint8_t* plane = frame->extended_data[planar ? c : 0];
      // The planar and packed variants of a type share a case here, as the layout is already
      // settled by `plane` and `index`. A sample type without a case leaves the buffer unwritten.
      switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
          // Unsigned 8-bit audio has its zero at 128: -32768 becomes 0, 0 becomes 128 and 32767
          // becomes 255.
          plane[index] = static_cast<uint8_t>((s >> 8) + 128);
          break;
        case AV_SAMPLE_FMT_S16:
          reinterpret_cast<int16_t*>(plane)[index] = s;
          break;
        case AV_SAMPLE_FMT_S32:
          // Moves the sample to the top 16 bits of the 32. Even -32768 * 65536 fits, being exactly
          // the lowest int32_t.
          reinterpret_cast<int32_t*>(plane)[index] = static_cast<int32_t>(s) * 65536;
          break;
        case AV_SAMPLE_FMT_FLT:
          reinterpret_cast<float*>(plane)[index] = static_cast<float>(s) / 32768.0f;
          break;
        case AV_SAMPLE_FMT_DBL:
          reinterpret_cast<double*>(plane)[index] = static_cast<double>(s) / 32768.0;
          break;
        default:
          break;
      }
    }
  }
}

// Sends one frame and writes whatever packets the encoder has ready, which may be none, since
// encoders hold frames back. A null frame starts the final drain, after which the encoder accepts
// no more frames.
bool WritePackets(AVFormatContext* out, AVCodecContext* enc, AVStream* stream, AVFrame* frame) {
  int ret = avcodec_send_frame(enc, frame);
  if (ret < 0) return Fail("send frame", ret);
  AVPacket* packet = av_packet_alloc();
  while ((ret = avcodec_receive_packet(enc, packet)) >= 0) {
    // The encoder counts time in samples, but the muxer may have picked another unit for the
    // stream when the header was written, so timestamps are converted before writing.
    av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The muxer takes over the packet's data and leaves the packet blank, so the same one can be
    // filled again on the next turn.
    if (av_interleaved_write_frame(out, packet) < 0) {
      av_packet_free(&packet);
      return Fail("write packet");
    }
  }
  av_packet_free(&packet);
  // EAGAIN means that the encoder wants another frame, and EOF that the drain is complete. Both
  // are normal ends of the loop; another code is a real encoding error.
  return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF;
}

}  // namespace

// The tones repeat after 16 segments, so segment 17 sounds like segment 1, at 500 Hz.
// DetectMarkers uses the same function, which keeps writer and detector in step.
int MarkerFrequency(int segment) { return 400 + 100 * (segment % 16); }

const char* MusicExtension(MusicFormat format) { return FormatOf(format).extension; }

// The result depends on the parameters alone, so a test can call this again to get the samples a
// file was made from. The length is rounded to the nearest frame: 0.5 s at 44100 Hz gives 22050
// frames.
std::vector<int16_t> MarkerSignal(const MusicParams& music) {
  const int frames = static_cast<int>(std::lround(music.seconds * music.sample_rate));
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * music.channels);
  if (music.noise) {
    // Uniform noise through two moving averages of 1 ms: most of its energy
    // below 1 kHz, none of it periodic.
    uint32_t state = 12345;
    // Samples in 1 ms, 48 at 48 kHz; the lower bound of 1 keeps the averages valid for rates under
    // 1000 Hz.
    const int span = std::max(music.sample_rate / 1000, 1);
    // Each average reads up to span - 1 samples ahead, so the input is 2 * span longer than the
    // output and the first pass span longer. No bounds checks are then needed in the loops.
    std::vector<double> white(static_cast<size_t>(frames) + 2 * span, 0.0);
    for (double& v : white) {
      state = state * 1664525u + 1013904223u;
      // The top 24 bits of the state, divided by 2^23 and shifted down by 1, give values in [-1,
      // 1).
      v = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
    std::vector<double> once(static_cast<size_t>(frames) + span, 0.0);
    for (size_t i = 0; i < once.size(); ++i) {
      for (int k = 0; k < span; ++k) once[i] += white[i + k] / span;
    }
    for (int i = 0; i < frames; ++i) {
      double v = 0;
      for (int k = 0; k < span; ++k) v += once[static_cast<size_t>(i) + k] / span;
      // The averages leave a standard deviation of about 0.5 / sqrt(span).
      const auto s = static_cast<int16_t>(std::lround(std::clamp(v * 0.35 * std::sqrt(span), -1.0, 1.0) * 32767.0));
      for (int c = 0; c < music.channels; ++c) pcm[static_cast<size_t>(i) * music.channels + c] = s;
    }
    return pcm;
  }
  double phase = 0;
  for (int i = 0; i < frames; ++i) {
    // The product is 64-bit because i * 1000 would overflow an int after about 45 s at 48 kHz.
    // There, frame 12000 is at 250 ms and so opens segment 1.
    const int segment = static_cast<int>(static_cast<int64_t>(i) * 1000 / music.sample_rate / kMarkerSegmentMs);
    // The phase is accumulated rather than computed from i, so the wave runs on without a jump
    // when the frequency changes. A jump would add a click that spreads energy over other
    // frequencies.
    phase += 2 * M_PI * MarkerFrequency(segment) / music.sample_rate;
    const double s = std::sin(phase);
    for (int c = 0; c < music.channels; ++c) {
      pcm[static_cast<size_t>(i) * music.channels + c] =
          static_cast<int16_t>(std::lround((c == 0 ? 0.5 : 0.4) * 32767.0 * s));
    }
  }
  return pcm;
}

// `ok` carries the result through the steps: after the first failure the remaining encoding and
// writing steps are skipped, but control still reaches the common cleanup at the end. Only the
// encoder lookup and the muxer allocation return early, before there is anything to free.
bool WriteMusicFile(const std::string& path, const MusicParams& music) {
  const Format format = FormatOf(music.format);
  // Vorbis through libvorbis (the built-in encoder is experimental).
  const AVCodec* codec = format.codec == AV_CODEC_ID_VORBIS ? avcodec_find_encoder_by_name("libvorbis")
                         : format.codec == AV_CODEC_ID_OPUS ? avcodec_find_encoder_by_name("libopus")
                                                            : avcodec_find_encoder(format.codec);
  if (codec == nullptr) return Fail("no encoder");
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, format.muxer, path.c_str()) < 0) return Fail("muxer");
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  AVStream* stream = avformat_new_stream(out, nullptr);
  enc->sample_rate = music.sample_rate;
  av_channel_layout_default(&enc->ch_layout, music.channels);
  // Takes the first sample format the encoder lists; FillFrame then converts the 16-bit signal to
  // it.
  enc->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // One tick is one sample, which lets the frame loop use the sample position directly as the
  // timestamp.
  enc->time_base = AVRational{1, music.sample_rate};
  if (music.bit_rate > 0) {
    enc->bit_rate = music.bit_rate;
  } else if (format.codec == AV_CODEC_ID_AAC || format.codec == AV_CODEC_ID_MP3) {
    // Variable bit rate: frame sizes differ, so a duration estimated from
    // the bit rate is wrong.
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = (format.codec == AV_CODEC_ID_AAC ? 1 : 4) * FF_QP2LAMBDA;
  }
  // Some containers store codec setup data once in the header instead of in the packets. The
  // encoder has to know this before it is opened.
  if ((out->oformat->flags & AVFMT_GLOBALHEADER) != 0) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int ret = avcodec_open2(enc, codec, nullptr);
  bool ok = ret >= 0 || Fail("open encoder", ret);
  // Has to follow the opening of the encoder, which fills in the setup data and frame size that
  // the muxer needs.
  if (ok) ok = avcodec_parameters_from_context(stream->codecpar, enc) >= 0;
  stream->time_base = enc->time_base;
  if (ok) ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 || Fail("create file");
  AVDictionary* muxer_options = nullptr;
  if (!music.muxer_options.empty()) av_dict_parse_string(&muxer_options, music.muxer_options.c_str(), "=", ":", 0);
  if (!music.length_header && format.codec == AV_CODEC_ID_MP3) av_dict_set(&muxer_options, "write_xing", "0", 0);
  if (ok) ok = avformat_write_header(out, &muxer_options) >= 0 || Fail("header");
  // Writing the header leaves the options the muxer did not use in the dictionary, so it still has
  // to be freed.
  av_dict_free(&muxer_options);
  const std::vector<int16_t> pcm = MarkerSignal(music);
  const int total = static_cast<int>(pcm.size() / music.channels);
  // PCM encoders take frames of different sizes, so 1024 is just a convenient chunk. Other
  // encoders dictate frame_size, and only their last frame may be shorter.
  const bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || enc->frame_size == 0;
  const int chunk = variable ? 1024 : enc->frame_size;
  AVFrame* frame = av_frame_alloc();
  for (int pos = 0; ok && pos < total; pos += chunk) {
    const int count = std::min(chunk, total - pos);
    // The encoder may still hold a reference to the previous buffer, so each turn drops ours and
    // allocates a new one instead of overwriting samples in use.
    av_frame_unref(frame);
    frame->nb_samples = count;
    frame->format = enc->sample_fmt;
    frame->sample_rate = music.sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) ok = Fail("frame");
    if (!ok) break;
    FillFrame(frame, pcm.data() + static_cast<size_t>(pos) * music.channels, count, music.channels);
    frame->pts = pos;
    ok = WritePackets(out, enc, stream, frame);
  }
  // Drains the frames the encoder kept back. It must come before the trailer, or the end of the
  // signal would be missing from the file.
  if (ok) ok = WritePackets(out, enc, stream, nullptr);
  if (ok) ok = av_write_trailer(out) >= 0 || Fail("trailer");
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  if (out->pb != nullptr) avio_closep(&out->pb);
  avformat_free_context(out);
  return ok;
}

// Converts from the stream's own unit: 96000 ticks of 1/48000 s give 2000 ms. If stream probing
// fails, the container's duration is still tried, so -1 stands for a failed open alone.
int64_t StatedDurationMs(const std::string& path) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return -1;
  int64_t ms = 0;
  const int index = avformat_find_stream_info(in, nullptr) >= 0
                        ? av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                        : -1;
  if (index >= 0 && in->streams[index]->duration > 0 && in->streams[index]->duration != AV_NOPTS_VALUE) {
    ms = av_rescale_q(in->streams[index]->duration, in->streams[index]->time_base, AVRational{1, 1000});
  } else if (in->duration > 0 && in->duration != AV_NOPTS_VALUE) {
    ms = av_rescale_q(in->duration, AV_TIME_BASE_Q, AVRational{1, 1000});
  }
  avformat_close_input(&in);
  return ms;
}

int64_t PacketByteAt(const std::string& path, int64_t ms) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return -1;
  const int index = avformat_find_stream_info(in, nullptr) >= 0
                        ? av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                        : -1;
  int64_t pos = -1;
  AVPacket* packet = av_packet_alloc();
  if (index >= 0) {
    const AVStream* stream = in->streams[index];
    // Some streams start at a nonzero timestamp, so `ms` is compared with times counted from this
    // start.
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    while (pos < 0 && av_read_frame(in, packet) >= 0) {
      const int64_t end = packet->pts - start + std::max<int64_t>(packet->duration, 0);
      // Takes the first audio packet that ends after `ms`. With 20 ms packets, 50 selects the one
      // covering 40 to 60, and 40 selects the same one, because a packet ending exactly at `ms`
      // does not count. Packets without a timestamp or a known position are passed over.
      if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE && packet->pos >= 0 &&
          av_rescale_q(end, stream->time_base, AVRational{1, 1000}) > ms) {
        pos = packet->pos;
      }
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  avformat_close_input(&in);
  return pos;
}

// Reads packets, decodes them and resamples each frame as it arrives, appending to `pcm`. Packets
// the decoder rejects are skipped and decoding goes on, so a damaged file yields the audio that
// could still be decoded.
std::vector<int16_t> BareDecode(const std::string& path, int64_t seek_ms) {
  std::vector<int16_t> pcm;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return pcm;
  const AVCodec* codec = nullptr;
  int index = -1;
  if (avformat_find_stream_info(in, nullptr) >= 0) index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) {
    avformat_close_input(&in);
    return pcm;
  }
  AVStream* stream = in->streams[index];
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, stream->codecpar);
  dec->pkt_timebase = stream->time_base;
  avcodec_open2(dec, codec, nullptr);
  if (seek_ms >= 0) {
    const AVRational tb = stream->time_base;
    // Converts milliseconds to stream ticks in floating point and cuts off the fraction: 500 ms in
    // a 1/48000 unit is about 24000 ticks.
    const auto ts = static_cast<int64_t>((static_cast<double>(seek_ms) * 1000.0) /
                                         ((static_cast<double>(tb.num) * 1000000.0) / static_cast<double>(tb.den)));
    // BACKWARD asks for a position at or before the target, and ANY also allows landing on packets
    // that are not key frames. The flush afterwards drops decoder state from before the jump.
    av_seek_frame(in, index, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    avcodec_flush_buffers(dec);
  }
  SwrContext* swr = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The resampler is set up at the first decoded frame, when the decoder's real sample format,
  // rate and channel count are known. It is kept from then on.
  auto take = [&](const uint8_t** data, int samples) {
    if (swr == nullptr) {
      AVChannelLayout in_layout{};
      AVChannelLayout out_layout{};
      av_channel_layout_default(&in_layout, dec->ch_layout.nb_channels);
      av_channel_layout_default(&out_layout, 2);
      swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, 48000, &in_layout, dec->sample_fmt, dec->sample_rate,
                          0, nullptr);
      swr_init(swr);
    }
    // An upper bound, as the resampler may hold samples back. `pcm` grows by this much and is then
    // cut to what was really produced; an error code counts as zero. The factor 2 is for stereo.
    const int room = swr_get_out_samples(swr, samples);
    if (room <= 0) return;
    const size_t at = pcm.size();
    pcm.resize(at + static_cast<size_t>(room) * 2);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data() + at)};
    const int got = swr_convert(swr, out, room, data, samples);
    pcm.resize(at + static_cast<size_t>(std::max(got, 0)) * 2);
  };
  // Empties the decoder after each packet, since one packet may give several frames or none, and a
  // decoder with frames waiting can refuse further input.
  auto receive = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      take(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(in, packet) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(dec, packet) >= 0) receive();
    av_packet_unref(packet);
  }
  // The null packet makes the decoder release its delayed frames. The resampler is drained after
  // that, because those frames pass through it too.
  avcodec_send_packet(dec, nullptr);
  receive();
  if (swr != nullptr) take(nullptr, 0);
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return pcm;
}

namespace {

// Reads up to 4 bytes without a bounds check; the caller makes sure that they exist.
uint32_t BigEndian(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Length of the MPEG audio layer III frame whose header is at `at`, 0 when
// there is none.
size_t Mp3FrameLength(const std::string& b, size_t at) {
  // Checks the first 11 sync bits and the layer bits, which are 01 for layer III. The mask skips
  // the version bits, read below, and the checksum bit, which does not affect the length.
  if (at + 4 > b.size() || static_cast<uint8_t>(b[at]) != 0xFF || (static_cast<uint8_t>(b[at + 1]) & 0xE6) != 0xE2) {
    return 0;
  }
  static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  static const int kV1Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kV2Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  const int version = (static_cast<uint8_t>(b[at + 1]) >> 3) & 3;
  const int bitrate_index = static_cast<uint8_t>(b[at + 2]) >> 4;
  const int rate_index = (static_cast<uint8_t>(b[at + 2]) >> 2) & 3;
  const int padding = (static_cast<uint8_t>(b[at + 2]) >> 1) & 1;
  // Version 1 and rate index 3 are reserved values; leaving here also avoids a division by the
  // zero rates in the table.
  if (version == 1 || rate_index == 3) return 0;
  const int rate = kRates[version][rate_index];
  const int kbps = version == 3 ? kV1Kbps[bitrate_index] : kV2Kbps[bitrate_index];
  if (kbps == 0) return 0;
  // For the header FF FB 90 00 the version is 3, the bit rate 128 kbps and the rate 44100 Hz: 144
  // * 128000 / 44100 gives 417 bytes, without padding.
  return static_cast<size_t>((version == 3 ? 144 : 72) * kbps * 1000 / rate + padding);
}

}  // namespace

ByteSpan MusicPayload(const std::string& b, MusicFormat format) {
  switch (format) {
    case MusicFormat::kFlac: {
      if (b.compare(0, 4, "fLaC") != 0) return {};
      size_t at = 4;
      for (bool last = false; !last && at + 4 <= b.size();) {
        // A metadata block has a 4-byte header: the top bit marks the last block, and the other
        // three bytes hold the length. A first block of 34 bytes moves `at` from 4 to 42.
        last = (static_cast<uint8_t>(b[at]) & 0x80) != 0;
        at += 4 + BigEndian(b, at + 1, 3);
      }
      return {at, b.size()};
    }
    case MusicFormat::kOggVorbis:
    case MusicFormat::kOggOpus: {
      // Header pages carry granule position 0.
      for (size_t at = 0; at + 27 <= b.size();) {
        if (b.compare(at, 4, "OggS") != 0) return {};
        uint64_t granule = 0;
        // The granule position is a little-endian 64-bit number at byte 6 of the page, so it is
        // put together from the highest byte down.
        for (int i = 7; i >= 0; --i) granule = (granule << 8) | static_cast<uint8_t>(b[at + 6 + static_cast<size_t>(i)]);
        const size_t segments = static_cast<uint8_t>(b[at + 26]);
        size_t size = 27 + segments;
        // A page is 27 fixed bytes, a table of segment sizes and the segments: one segment of 30
        // bytes makes 58. The first page with a nonzero granule opens the audio.
        for (size_t i = 0; i < segments && at + 27 + i < b.size(); ++i) size += static_cast<uint8_t>(b[at + 27 + i]);
        if (granule != 0) return {at, b.size()};
        at += size;
      }
      return {};
    }
    case MusicFormat::kMp3: {
      size_t at = 0;
      if (b.compare(0, 3, "ID3") == 0 && b.size() >= 10) {
        const uint32_t s = BigEndian(b, 6, 4);
        // An ID3 size uses 7 bits of each byte and leaves out the 10-byte tag header. Size bytes
        // 00 00 02 01 mean 257, so the first frame is at 267.
        at = 10 + (((s >> 24) & 0x7F) << 21 | ((s >> 16) & 0x7F) << 14 | ((s >> 8) & 0x7F) << 7 | (s & 0x7F));
      }
      // The first frame is skipped whether or not it is a tag frame.
      const size_t first = Mp3FrameLength(b, at);
      return first == 0 ? ByteSpan{} : ByteSpan{at + first, b.size()};
    }
    case MusicFormat::kM4a: {
      for (size_t at = 0; at + 8 <= b.size();) {
        const size_t size = BigEndian(b, at, 4);
        // A box size includes its own 8-byte header. Smaller values, among them the special sizes
        // 0 and 1, end the search; 0 would otherwise loop forever.
        if (size < 8) return {};
        if (b.compare(at + 4, 4, "mdat") == 0) return {at + 8, std::min(at + size, b.size())};
        at += size;
      }
      return {};
    }
    case MusicFormat::kWav16:
    case MusicFormat::kWavFloat:
    case MusicFormat::kWav8:
    case MusicFormat::kWav24:
    case MusicFormat::kWav32: {
      // Chunks start after the 12-byte RIFF header. A 16-byte format chunk leads from 12 to 36, so
      // a data chunk there has its samples at 44.
      for (size_t at = 12; at + 8 <= b.size();) {
        const size_t size = static_cast<uint8_t>(b[at + 4]) | static_cast<uint8_t>(b[at + 5]) << 8 |
                            static_cast<uint8_t>(b[at + 6]) << 16 | static_cast<size_t>(static_cast<uint8_t>(b[at + 7])) << 24;
        if (b.compare(at, 4, "data") == 0) return {at + 8, std::min(at + 8 + size, b.size())};
        // Chunks are padded to an even length, and the padding byte is not part of the stated
        // size.
        at += 8 + size + (size & 1);
      }
      return {};
    }
    case MusicFormat::kAdts: {
      if (b.size() < 7 || static_cast<uint8_t>(b[0]) != 0xFF) return {};
      // The 13-bit frame length, header included, is spread over three bytes: 2, 8 and 3 bits.
      // With 0, 0x2E and 0x7F in those places it is 46 * 8 + 3 = 371.
      const size_t first = (static_cast<uint8_t>(b[3]) & 3) << 11 | static_cast<uint8_t>(b[4]) << 3 |
                           static_cast<uint8_t>(b[5]) >> 5;
      return {std::min(first, b.size()), b.size()};
    }
  }
  return {};
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Works on its own copy and never changes the length; a range past the end is cut off there. The
// same seed gives the same damage, so a failing test can be repeated.
std::string WithNoise(std::string bytes, size_t at, size_t count, uint32_t seed) {
  for (size_t i = at; i < at + count && i < bytes.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Uses the top byte because the low bits of this kind of generator repeat after short periods.
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Gives one entry per full 20 ms frame and drops an incomplete frame at the end. In 960 samples
// each marker frequency completes a whole number of cycles (400 Hz makes 8), so a steady marker
// tone adds practically nothing to the power measured at the others.
std::vector<int> DetectMarkers(const std::vector<int16_t>& stereo48k) {
  constexpr int kFrame = 960;  // 20 ms at 48 kHz
  std::vector<int> markers;
  const size_t frames = stereo48k.size() / 2;
  for (size_t start = 0; start + kFrame <= frames; start += kFrame) {
    double energy = 0;
    for (int i = 0; i < kFrame; ++i) {
      const double x = stereo48k[(start + i) * 2];
      energy += x * x;
    }
    int best = -1;
    double best_power = 0;
    for (int k = 0; k < 16; ++k) {
      // Goertzel power at the marker frequency, normalised to the share of
      // the frame's energy it holds (1.0 for a pure tone).
      const double w = 2 * M_PI * MarkerFrequency(k) / 48000.0;
      const double coeff = 2 * std::cos(w);
      double s1 = 0;
      double s2 = 0;
      for (int i = 0; i < kFrame; ++i) {
        const double s0 = stereo48k[(start + i) * 2] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double power = (s1 * s1 + s2 * s2 - coeff * s1 * s2) * 2 / kFrame;
      if (power > best_power) {
        best_power = power;
        best = k;
      }
    }
    // Segments last 12.5 frames, so some frames straddle two tones. Split in half, each tone holds
    // only about 0.25 of the energy, which is under 0.6 and gives -1. The energy test covers
    // silence and avoids dividing by zero.
    markers.push_back(energy > 0 && best_power / energy > 0.6 ? best : -1);
  }
  return markers;
}

}  // namespace kivo::test
