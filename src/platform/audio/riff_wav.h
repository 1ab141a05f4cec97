// A small RIFF/WAVE reader and writer for the virtual sound card: the
// microphone reads a WAV file once at load, the speaker sink writes one.
//
// The reader treats the file as outside input: every chunk size is checked
// against the file's real size, only the "fmt " and "data" chunks are read,
// the header's byte rate is never used, and anything it does not know is
// refused with an error code. The data chunk's stated size is not trusted
// either: 0 or 0xFFFFFFFF (a streaming writer), a size past the file's end
// (a cut file) or one that ends where no further chunk begins (a writer
// killed between header updates) reads the audio up to the file's end. Accepted: PCM 16-bit or IEEE float 32-bit
// (also in the extensible layout), 1 or 2 channels, 8,000 to 192,000 Hz.
//
// Threading: free functions are reentrant; a WavFileWriter belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo::platform {

enum WavResult : int {
  kWavOk = 0,
  kWavOpenFailed = -1,        // missing or unreadable file
  kWavNotRiff = -2,           // no "RIFF"…"WAVE" header
  kWavTruncated = -3,         // ends inside a header, or before fmt/data
  kWavChunkPastEnd = -4,      // a chunk's size runs past the end of the file
  kWavUnsupportedFormat = -5, // 8-bit, compressed, odd block layout, > 2 channels
  kWavUnsupportedRate = -6,   // outside 8,000 .. 192,000 Hz
  kWavNoData = -7,            // no "data" chunk, or no whole frame in it
  kWavTooLarge = -8,          // more audio than the reader holds in memory
};

const char* WavResultText(int result);

struct WavAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, full scale ±1 (16-bit: s / 32768)
  size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Reads `path` into `out` (left untouched on failure). Returns a WavResult.
int ReadWavFile(const std::string& path, WavAudio* out);

// True when `path` is a RIFF WAVE file whose audio, by the rule above, runs
// past the size its data chunk states (a writer killed between header
// updates), or an RF64 file whose audio runs so past the size its ds64
// chunk states: other readers of the file are to read its data to the end.
// (ReadWavFile itself reads RIFF files only.)
bool WavDataRunsPastItsStatedSize(const std::string& path);

// Reads `n` bytes at `offset` of a source into `dst`; false when it cannot.
using WavByteReader = std::function<bool(uint64_t offset, void* dst, size_t n)>;
// The same for a source of `size` bytes read through `read_at` (a stream:
// only the header and the few bytes after the stated data are read).
bool WavDataRunsPastItsStatedSize(const WavByteReader& read_at, uint64_t size);

struct WavPcm16 {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// The same checks and results as ReadWavFile, into 16-bit samples: a 16-bit
// file is read straight into them (no float copy of a long file), a float
// file is rounded and saturated.
int ReadWavFileS16(const std::string& path, WavPcm16* out);

// Float full scale to 16-bit, rounded and saturated.
int16_t FloatToS16(float x);

// Most audio bytes a WAV with a 44-byte header can state (its RIFF size,
// data bytes + 36, is 32-bit): a writer stops there rather than let the
// sizes wrap and state a few bytes for a file of gigabytes.
constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

// The 44-byte header of a PCM WAV (format tag 1, no extra chunk) whose data
// chunk holds `data_bytes`; the RIFF size is data_bytes + 36.
void WavPcmHeader(int sample_rate, int channels, int bits, uint32_t data_bytes, uint8_t out[44]);

// Writes `data_bytes` (and the RIFF size with it) into the header of a WAV
// with a 44-byte header open for writing in `f`, after flushing what the
// stream holds, and leaves the stream at the file's end. A writer that
// patches after every batch leaves, when its process stops, a file whose
// header states what is on disk. False when a seek or write fails.
bool PatchWavSizes(FILE* f, uint64_t data_bytes);

// Writes a 16-bit PCM WAV: a 44-byte header whose sizes are patched
// after every second of appended audio, by PatchHeader() and by Close(),
// so a writer killed without closing leaves a file that reads as
// everything up to its last patch (at most about a second is lost).
class WavFileWriter {
 public:
  WavFileWriter() = default;
  ~WavFileWriter() { Close(); }
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // Creates (truncates) `path`. False, with errno kept, when it cannot.
  bool Open(const std::string& path, int sample_rate, int channels);
  bool is_open() const { return file_ != nullptr; }
  // Appends interleaved frames; stops (false) at the 4 GB size limit.
  bool Append(const int16_t* samples, size_t frames);
  // Writes the sizes of what was appended so far; the file stays open.
  void PatchHeader();
  void Close();
  uint64_t frames_written() const { return data_bytes_ / (2u * static_cast<uint32_t>(channels_)); }
  const std::string& path() const { return path_; }

 private:
  FILE* file_ = nullptr;
  // The stream's buffer: setvbuf with a null buffer keeps the C library's
  // own (one 4 KB write per 21 ms of 48 kHz stereo), so it is given one.
  std::unique_ptr<char[]> buffer_;
  std::string path_;
  int channels_ = 2;
  uint64_t data_bytes_ = 0;
  uint64_t bytes_per_second_ = 0;
  uint64_t patched_bytes_ = 0;  // data bytes the header last stated
};

}  // namespace kivo::platform
