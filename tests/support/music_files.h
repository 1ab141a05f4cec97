// Music files for the reader tests and benchmarks, written with
// libavformat/libavcodec, and a reference decoder (a bare libavformat +
// libavcodec + libswresample loop) with a marker detector.
// The signal is a run of "marker" tones: segment k (250 ms each) is a sine
// at 400 + 100 * (k mod 16) Hz, amplitude 0.5 (right channel 0.4), as 16-bit
// samples. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::test {

// The WAV kinds beyond 16-bit: unsigned 8-bit, 24-bit and 32-bit integer
// PCM.
enum class MusicFormat { kWav16, kWavFloat, kFlac, kAdts, kM4a, kMp3, kOggVorbis, kOggOpus, kWav8, kWav24, kWav32 };

struct MusicParams {
  MusicFormat format = MusicFormat::kWav16;
  int sample_rate = 48000;
  int channels = 2;
  double seconds = 2.0;
  // Band-limited noise (below about 3 kHz, the same in every channel) in
  // place of the marker tones: a signal that lines up with itself at one lag
  // only, for checks of where a seek lands.
  bool noise = false;
  // Constant bit rate (bits/s) for MP3 and AAC, in place of the variable
  // one; 0 keeps the variable rate.
  int bit_rate = 0;
  // An MP3 gets no Xing/Info frame: a player can only estimate its length
  // from the bit rate and the file size.
  bool length_header = true;
  // Options for the muxer ("key=value:key=value", e.g.
  // "movflags=+faststart" or an Ogg "page_duration").
  std::string muxer_options = "";
};

constexpr int kMarkerSegmentMs = 250;
int MarkerFrequency(int segment);
// The file's own samples (16-bit interleaved) before encoding: the marker
// tones, or the noise.
std::vector<int16_t> MarkerSignal(const MusicParams& music);
// Writes the file; false (with the reason on stderr) when it cannot.
bool WriteMusicFile(const std::string& path, const MusicParams& music);
const char* MusicExtension(MusicFormat format);

// The length the file's container states or estimates, as a bare
// libavformat open reports it (the stream's duration, else the file's), in
// ms; -1 when it cannot be opened, 0 when none is given.
int64_t StatedDurationMs(const std::string& path);

// The byte offset (as the demuxer reports it) of the audio packet that
// holds the time `ms` (counted from the stream's start): where a file cut
// just before that time ends. -1 when there is none.
int64_t PacketByteAt(const std::string& path, int64_t ms);

// Decodes the whole file to 48 kHz stereo 16-bit, after a backward seek to
// `seek_ms` (as the FFmpeg reader seeks) when it is >= 0. Empty on failure.
std::vector<int16_t> BareDecode(const std::string& path, int64_t seek_ms = -1);

// Where a file's coded audio lies, [begin, end) in its bytes, past the
// headers a player needs to open it: after a FLAC's metadata, an Ogg's
// header pages, an MP3's ID3 tag and tag frame; inside an M4A's media box
// and a WAV's data chunk; after an ADTS file's first frame. {0, 0} when the
// bytes do not look like the format.
struct ByteSpan {
  size_t begin = 0;
  size_t end = 0;
};
ByteSpan MusicPayload(const std::string& bytes, MusicFormat format);
// A whole file's bytes (empty when it cannot be read); writes them, false
// when it cannot.
std::string ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::string& bytes);
// `bytes` with [at, at + count) overwritten by seeded noise.
std::string WithNoise(std::string bytes, size_t at, size_t count, uint32_t seed = 99);

// The marker segment (mod 16) that dominates each 20 ms frame of 48 kHz
// stereo 16-bit PCM (left channel), -1 where no marker dominates.
std::vector<int> DetectMarkers(const std::vector<int16_t>& stereo48k);

}  // namespace kivo::test
