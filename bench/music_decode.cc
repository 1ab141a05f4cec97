// Music decoding: real-time factor (seconds of music per second of CPU) of
// the FFmpeg reader and the asset-reader stand-in beside the bare
// libavformat/libavcodec/libswresample loop on the same file, and the open
// latency of a local file and of an http location on loopback (both opens
// the player makes: the reader choice, then the player's own), and what a
// seek into a ten-minute MP3 costs until its first audio: the SeekTo call
// and the decode steps (one per 10 ms player tick) after it.
#include <benchmark/benchmark.h>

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

// Arg: the seek target in seconds. Time per seek (SeekTo plus the decode
// steps up to 20 ms of audio); "decode_steps" is how many player ticks of
// 10 ms the listener waits.
void BM_Mp3SeekToFirstAudio(benchmark::State& state) {
  static kivo::test::TempDir* dir = new kivo::test::TempDir();
  static const std::string path = [] {
    const std::string p = dir->file("long.mp3");
    kivo::test::WriteMusicFile(p, {MusicFormat::kMp3, 44100, 2, 600.0});
    return p;
  }();
  zvmorvik::audio::AudioFFmpeg reader;
  CountingCallback cb;
  reader.SetDecodeDataCallback(&cb);
  if (!reader.Open(path)) {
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
  state.counters["decode_steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Mp3SeekToFirstAudio)->Arg(30)->Arg(300)->Arg(590)->Unit(benchmark::kMillisecond);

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
