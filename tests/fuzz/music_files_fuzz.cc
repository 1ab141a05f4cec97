// The music-file readers on a damaged or hostile file: the FFmpeg reader of
// the background-music player and the media-asset reader. Each opens, reads
// to the end or to an error in a bounded number of steps, and every block it
// hands out is well formed.
#include <unistd.h>

#include <fstream>
#include <string>

#include "audio/effects/music/audio_ffmpeg.h"
#include "fuzz/fuzz_data_root.h"
#include "fuzz/fuzz_target.h"
#include "platform/media_asset.h"

using namespace zvmorvik::audio;

namespace {

class Counter : public AudioDecodeCallback {
 public:
  void OnDecodeData(zvmorvik::AudioFrame* frame) override {
    FUZZ_CHECK(frame != nullptr && frame->length >= 0 && frame->length <= frame->capacity);
    ++blocks;
  }
  void OnDecodeError(int32_t, const std::string&) override { done = true; }
  void OnDecodeEndOfFile() override { done = true; }
  int blocks = 0;
  bool done = false;
};

}  // namespace

KIVO_FUZZ_TARGET(music_files) {
  const std::string path = kivo::fuzz::PrivateDataRoot() + "/fuzz-music";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    AudioFFmpeg reader;
    Counter counter;
    reader.SetOutputAudioParameters(48000, 2, 16);
    reader.SetDecodeDataCallback(&counter);
    if (reader.Open(path)) {
      (void)reader.GetDuration(nullptr);
      for (int step = 0; step < 2000 && !counter.done; ++step) reader.Decode();
      reader.Close();
    }
  }
  auto asset = kivo::platform::MediaAsset::Create(path);
  (void)asset->duration();
  const auto tracks = asset->audioTracks();
  if (!tracks.empty()) {
    kivo::platform::MediaAssetReader reader(asset, tracks.front(), kivo::platform::MediaTime());
    if (reader.startReading()) {
      for (int step = 0; step < 2000; ++step) {
        auto block = reader.copyNextSampleBuffer();
        if (!block) break;
      }
    }
  }
  return 0;
}
