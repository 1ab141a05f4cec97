// Music decoding: real-time factor (seconds of music per second of CPU) of
// the FFmpeg reader and the asset-reader stand-in beside the bare
// libavformat/libavcodec/libswresample loop on the same file, and the open
// latency of a local file and of an http location on loopback (both opens
// the player makes: the reader choice, then the player's own), and what a
// seek into a ten-minute Ogg Vorbis, FLAC or MP3 file costs until its first
// audio: the SeekTo call and the decode steps (one per 10 ms player tick)
// up to 20 ms of audio, beside a bare libavformat/libavcodec seek on the
// same file that decodes from the packet it lands on until 20 ms at or past
// the target (no resampling; the reader also converts to 48 kHz). The
// listener's wait is about decode_steps x 10 ms of player ticks.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/audio_ffmpeg.h"
#include "audio/effects/music/audio_file_reader_apple.h"
#include "support/music_files.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace {

using kivo::test::MusicFormat;
using zvmorvik::audio::AudioDecodeCallback;
using zvmorvik::audio::AudioFileReader;

constexpr double kSeconds = 10.0;

class CountingCallback : public AudioDecodeCallback {
 public:
  void OnDecodeData(zvmorvik::AudioFrame* frame) override { bytes += frame->length; }
  void OnDecodeError(int32_t, const std::string&) override { done = true; }
  void OnDecodeEndOfFile() override { done = true; }
  int64_t bytes = 0;
  bool done = false;
};

const std::string& MusicPath(MusicFormat format) {
  static kivo::test::TempDir* dir = new kivo::test::TempDir();
  static std::string paths[6];
  std::string& path = paths[static_cast<int>(format)];
  if (path.empty()) {
    path = dir->file(std::string("bench") + kivo::test::MusicExtension(format));
    kivo::test::WriteMusicFile(path, {format, 44100, 2, kSeconds});
  }
  return path;
}

template <class Reader>
void BM_Decode(benchmark::State& state) {
  const std::string& path = MusicPath(static_cast<MusicFormat>(state.range(0)));
  for (auto _ : state) {
    Reader reader;
    CountingCallback cb;
    reader.SetDecodeDataCallback(&cb);
    reader.SetOutputAudioParameters(48000, 2, 16);
    if (!reader.Open(path)) {
      state.SkipWithError("open failed");
      return;
    }
    while (!cb.done) reader.Decode();
    benchmark::DoNotOptimize(cb.bytes);
  }
  state.counters["rtf"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_DecodeBare(benchmark::State& state) {
  const std::string& path = MusicPath(static_cast<MusicFormat>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::test::BareDecode(path).size());
  state.counters["rtf"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

// The ten-minute file of a format, written once.
const std::string& LongMusicPath(MusicFormat format) {
  static kivo::test::TempDir* dir = new kivo::test::TempDir();
  static std::string paths[7];
  std::string& path = paths[static_cast<int>(format)];
  if (path.empty()) {
    path = dir->file(std::string("long") + kivo::test::MusicExtension(format));
    if (!kivo::test::WriteMusicFile(path, {format, 44100, 2, 600.0})) path.clear();
  }
  return path;
}

// Arg: the seek target in seconds. Time per seek (SeekTo plus the decode
// steps up to 20 ms of audio); "decode_steps" is how many player ticks of
// 10 ms the listener waits.
void BM_SeekToFirstAudio(benchmark::State& state, MusicFormat format) {
  const std::string& path = LongMusicPath(format);
  zvmorvik::audio::AudioFFmpeg reader;
  CountingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  if (path.empty() || !reader.Open(path)) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t steps = 0;
  for (auto _ : state) {
    cb.bytes = 0;
    cb.done = false;
    reader.SeekTo(state.range(0) * 1000);
    while (cb.bytes < 3840 && !cb.done) {
      reader.Decode();
      ++steps;
    }
  }
  if (cb.bytes < 3840) state.SkipWithError("no audio after the seek");
  state.counters["decode_steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}

// The same seek with libavformat and libavcodec alone: a backward seek to
// the target, a flush, then packets decoded until the frames hold 20 ms of
// audio at or past the target.
void BM_SeekToFirstAudioBare(benchmark::State& state, MusicFormat format) {
  const std::string& path = LongMusicPath(format);
  AVFormatContext* in = nullptr;
  if (path.empty() || avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const AVCodec* codec = nullptr;
  int index = -1;
  if (avformat_find_stream_info(in, nullptr) >= 0) index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) {
    avformat_close_input(&in);
    state.SkipWithError("no audio stream");
    return;
  }
  AVStream* stream = in->streams[index];
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, stream->codecpar);
  dec->pkt_timebase = stream->time_base;
  avcodec_open2(dec, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const int64_t target = av_rescale_q(state.range(0) * 1000, AVRational{1, 1000}, stream->time_base);
  const int64_t wanted = dec->sample_rate / 50;
  bool ok = true;
  for (auto _ : state) {
    av_seek_frame(in, index, target, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(dec);
    int64_t got = 0;
    while (got < wanted) {
      if (av_read_frame(in, packet) < 0) {
        ok = false;
        break;
      }
      if (packet->stream_index == index && avcodec_send_packet(dec, packet) >= 0) {
        while (avcodec_receive_frame(dec, frame) >= 0) {
          const int64_t start = frame->pts == AV_NOPTS_VALUE ? target : frame->pts;
          const int64_t end = start + av_rescale_q(frame->nb_samples, AVRational{1, dec->sample_rate},
                                                   stream->time_base);
          if (end > target) {
            got += av_rescale_q(end - std::max(start, target), stream->time_base, AVRational{1, dec->sample_rate});
          }
          av_frame_unref(frame);
        }
      }
      av_packet_unref(packet);
    }
  }
  if (!ok) state.SkipWithError("no audio after the seek");
  // Without an index the MP3 demuxer puts the seek where the bit rate says;
  // the reader lands on the target sample.
  if (format == MusicFormat::kMp3) state.SetLabel("lands by bit rate, not on the sample");
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
}

void SeekTargets(benchmark::internal::Benchmark* b) { b->Arg(30)->Arg(300)->Arg(590)->Unit(benchmark::kMillisecond); }

BENCHMARK_CAPTURE(BM_SeekToFirstAudio, ogg, MusicFormat::kOggVorbis)->Apply(SeekTargets);
BENCHMARK_CAPTURE(BM_SeekToFirstAudio, flac, MusicFormat::kFlac)->Apply(SeekTargets);
BENCHMARK_CAPTURE(BM_SeekToFirstAudio, mp3, MusicFormat::kMp3)->Apply(SeekTargets);
BENCHMARK_CAPTURE(BM_SeekToFirstAudioBare, ogg, MusicFormat::kOggVorbis)->Apply(SeekTargets);
BENCHMARK_CAPTURE(BM_SeekToFirstAudioBare, flac, MusicFormat::kFlac)->Apply(SeekTargets);
BENCHMARK_CAPTURE(BM_SeekToFirstAudioBare, mp3, MusicFormat::kMp3)->Apply(SeekTargets);

void Formats(benchmark::internal::Benchmark* b) {
  for (MusicFormat f : {MusicFormat::kWav16, MusicFormat::kMp3, MusicFormat::kAdts, MusicFormat::kFlac}) {
    b->Arg(static_cast<int>(f));
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Decode<zvmorvik::audio::AudioFFmpeg>)->Apply(Formats);
BENCHMARK(BM_Decode<zvmorvik::audio::AudioFileReaderApple>)->Apply(Formats);
BENCHMARK(BM_DecodeBare)->Apply(Formats);

// The reader choice (which opens an FFmpeg reader) and the player's open.
void BM_OpenLocal(benchmark::State& state) {
  const std::string& path = MusicPath(MusicFormat::kMp3);
  for (auto _ : state) {
    auto reader = zvmorvik::audio::AudioBGMPlayer::CreateFileReader(path);
    benchmark::DoNotOptimize(reader->Open(zvmorvik::audio::AudioBGMPlayer::TrimFileScheme(path)));
  }
}
BENCHMARK(BM_OpenLocal)->Unit(benchmark::kMicrosecond);

// Opening a ten-minute local file, the reader measuring the length of those
// whose container only states or estimates it (MP3, FLAC and WAV are read
// packet by packet; Ogg keeps its stated length): what GetDurationByPath and
// each start cost. "duration_ms" is the length found.
void BM_OpenTenMinutes(benchmark::State& state, MusicFormat format) {
  const std::string& path = LongMusicPath(format);
  if (path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  int64_t duration = 0;
  for (auto _ : state) {
    zvmorvik::audio::AudioFFmpeg reader;
    benchmark::DoNotOptimize(reader.Open(path));
    duration = reader.GetDuration(path.c_str());
  }
  state.counters["duration_ms"] = static_cast<double>(duration);
}
BENCHMARK_CAPTURE(BM_OpenTenMinutes, mp3, MusicFormat::kMp3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenTenMinutes, flac, MusicFormat::kFlac)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenTenMinutes, wav, MusicFormat::kWav16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenTenMinutes, ogg, MusicFormat::kOggVorbis)->Unit(benchmark::kMillisecond);

void BM_OpenHttp(benchmark::State& state) {
  const std::string& path = MusicPath(MusicFormat::kMp3);
  std::ifstream in(path, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  kivo::test::TlsTestServer server([&](const kivo::test::TlsTestServer::Request&) {
    kivo::test::TlsTestServer::Response response;
    response.body = body;
    return response;
  });
  const std::string url = server.Url("/song.mp3");
  for (auto _ : state) {
    auto reader = zvmorvik::audio::AudioBGMPlayer::CreateFileReader(url);
    benchmark::DoNotOptimize(reader->Open(url));
  }
}
BENCHMARK(BM_OpenHttp)->Unit(benchmark::kMillisecond);

}  // namespace
