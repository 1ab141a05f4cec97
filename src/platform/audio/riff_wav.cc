#include "platform/audio/riff_wav.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kivo::platform {

namespace {

constexpr uint64_t kMaxDataBytes = 1ull << 30;  // 1 GiB of samples in memory at most
constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The fixed tail of the extensible layout's sub-format GUID.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

bool ReadAt(FILE* f, uint64_t offset, void* dst, size_t n) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return fread(dst, 1, n, f) == n;
}

struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f) fclose(f);
  }
};

}  // namespace

const char* WavResultText(int result) {
  switch (result) {
    case kWavOk: return "ok";
    case kWavOpenFailed: return "cannot open the file";
    case kWavNotRiff: return "not a RIFF WAVE file";
    case kWavTruncated: return "file is truncated";
    case kWavChunkPastEnd: return "a chunk runs past the end of the file";
    case kWavUnsupportedFormat: return "unsupported sample format";
    case kWavUnsupportedRate: return "unsupported sample rate";
    case kWavNoData: return "no audio data";
    case kWavTooLarge: return "audio data too large";
    default: return "unknown error";
  }
}

int16_t FloatToS16(float x) {
  float v = x * 32768.0f;
  if (!(v > -32768.0f)) return -32768;  // also NaN
  if (v >= 32767.0f) return 32767;
  return static_cast<int16_t>(lrintf(v));
}

namespace {

// Where a checked WAV file's audio lies and how it is coded.
struct WavLayout {
  bool pcm16 = false;  // else IEEE float 32-bit
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint64_t frames = 0;
  uint64_t data_offset = 0;
};

// Whether the 8 bytes at `offset` can start a chunk: a four-character id of
// printable ASCII and a size that ends inside the file.
bool ChunkHeaderAt(const WavByteReader& read_at, uint64_t offset, uint64_t file_size) {
  uint8_t head[8];
  if (offset + 8 > file_size || !read_at(offset, head, 8)) return false;
  for (int i = 0; i < 4; ++i) {
    if (head[i] < 0x20 || head[i] > 0x7E) return false;
  }
  return offset + 8 + Le32(head + 4) <= file_size;
}

// Bytes of audio in the data chunk starting at `start` whose header states
// `stated`. A writer that streams (or was stopped before it could write the
// sizes) leaves 0 or 0xFFFFFFFF there, a file cut short states more than it
// holds, and one killed between two header updates states less than it
// holds: in each the audio runs to the end of the file. A stated size that
// ends where a further chunk begins is the real one, and so is one that
// ends at the file's end or in its last pad byte.
uint64_t DataChunkSize(const WavByteReader& read_at, uint64_t start, uint64_t stated, uint64_t file_size) {
  const uint64_t rest = file_size - start;
  if (stated == 0 || stated == 0xFFFFFFFFu || stated >= rest) return rest;
  const uint64_t end = start + stated + (stated & 1);
  if (end >= file_size || ChunkHeaderAt(read_at, end, file_size)) return stated;
  return rest;
}

// Checks the headers of the open file `f`; kWavOk with `*layout` filled.
int ReadWavLayout(FILE* f, WavLayout* layout) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return kWavOpenFailed;
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  uint8_t riff[12];
  if (file_size < 12) return file_size >= 4 && ReadAt(f, 0, riff, 4) && memcmp(riff, "RIFF", 4) == 0
                                 ? kWavTruncated
                                 : kWavNotRiff;
  if (!ReadAt(f, 0, riff, 12)) return kWavTruncated;
  if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) return kWavNotRiff;

  bool have_fmt = false, have_data = false;
  uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
  uint32_t rate = 0;
  uint64_t data_offset = 0, data_size = 0;
  uint64_t offset = 12;
  while (!(have_fmt && have_data)) {
    if (offset + 8 > file_size) return kWavTruncated;
    uint8_t head[8];
    if (!ReadAt(f, offset, head, 8)) return kWavTruncated;
    uint64_t size = Le32(head + 4);
    if (memcmp(head, "data", 4) == 0 && !have_data) {
      // The audio is what the file holds, not what its header says.
      size = DataChunkSize([f](uint64_t at, void* dst, size_t n) { return ReadAt(f, at, dst, n); }, offset + 8,
                           size, file_size);
    }
    if (offset + 8 + size > file_size) return kWavChunkPastEnd;
    if (memcmp(head, "fmt ", 4) == 0 && !have_fmt) {
      if (size < 16) return kWavUnsupportedFormat;
      uint8_t fmt[40] = {};
      const size_t n = size < sizeof(fmt) ? static_cast<size_t>(size) : sizeof(fmt);
      if (!ReadAt(f, offset + 8, fmt, n)) return kWavTruncated;
      tag = Le16(fmt);
      channels = Le16(fmt + 2);
      rate = Le32(fmt + 4);
      block_align = Le16(fmt + 12);
      bits = Le16(fmt + 14);
      if (tag == kTagExtensible) {
        if (n < 40 || Le16(fmt + 16) < 22 || memcmp(fmt + 26, kGuidTail, sizeof(kGuidTail)) != 0)
          return kWavUnsupportedFormat;
        tag = Le16(fmt + 24);
      }
      have_fmt = true;
    } else if (memcmp(head, "data", 4) == 0 && !have_data) {
      data_offset = offset + 8;
      data_size = size;
      have_data = true;
    }
    offset += 8 + size + (size & 1);
  }

  const bool pcm16 = tag == kTagPcm && bits == 16;
  const bool float32 = tag == kTagFloat && bits == 32;
  if (!pcm16 && !float32) return kWavUnsupportedFormat;
  if (channels < 1 || channels > 2 || block_align != channels * (bits / 8)) return kWavUnsupportedFormat;
  if (rate < 8000 || rate > 192000) return kWavUnsupportedRate;
  const uint64_t frames = data_size / block_align;
  if (frames == 0) return kWavNoData;
  if (frames * block_align > kMaxDataBytes) return kWavTooLarge;

  layout->pcm16 = pcm16;
  layout->channels = channels;
  layout->rate = rate;
  layout->frames = frames;
  layout->data_offset = data_offset;
  return kWavOk;
}

}  // namespace

bool WavDataRunsPastItsStatedSize(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  FileCloser closer{f};
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return WavDataRunsPastItsStatedSize([f](uint64_t at, void* dst, size_t n) { return ReadAt(f, at, dst, n); },
                                      static_cast<uint64_t>(st.st_size));
}

bool WavDataRunsPastItsStatedSize(const WavByteReader& read_at, uint64_t file_size) {
  uint8_t riff[12];
  if (!read_at(0, riff, 12) || memcmp(riff + 8, "WAVE", 4) != 0) return false;
  // RF64 (and its BW64 twin) states the data size in a "ds64" chunk right
  // after the header, the data chunk's own size being 0xFFFFFFFF.
  const bool rf64 = memcmp(riff, "RF64", 4) == 0 || memcmp(riff, "BW64", 4) == 0;
  if (!rf64 && memcmp(riff, "RIFF", 4) != 0) return false;
  uint64_t ds64_data_size = 0;
  if (rf64) {
    uint8_t ds64[24];
    if (!read_at(12, ds64, sizeof(ds64)) || memcmp(ds64, "ds64", 4) != 0 || Le32(ds64 + 4) < 16) return false;
    ds64_data_size = Le32(ds64 + 16) | (static_cast<uint64_t>(Le32(ds64 + 20)) << 32);
  }
  for (uint64_t offset = 12; offset + 8 <= file_size;) {
    uint8_t head[8];
    if (!read_at(offset, head, 8)) return false;
    uint64_t size = Le32(head + 4);
    if (memcmp(head, "data", 4) == 0) {
      if (rf64 && size == 0xFFFFFFFFu) size = ds64_data_size;
      return DataChunkSize(read_at, offset + 8, size, file_size) > size;
    }
    offset += 8 + size + (size & 1);
  }
  return false;
}

namespace {

// A float sample of the file (NaN and infinities read as silence).
float FloatSample(const uint8_t* bytes) {
  const uint32_t u = Le32(bytes);
  float v;
  memcpy(&v, &u, sizeof(v));
  return std::isfinite(v) ? v : 0.0f;
}

// Opens and checks `path`, then hands the open file and its layout to
// `read_audio`, whose result is returned.
template <typename ReadAudio>
int ReadWav(const std::string& path, ReadAudio read_audio) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return kWavOpenFailed;
  FileCloser closer{f};
  WavLayout layout;
  if (const int r = ReadWavLayout(f, &layout); r != kWavOk) return r;
  return read_audio(f, layout, static_cast<size_t>(layout.frames) * layout.channels);
}

}  // namespace

int ReadWavFile(const std::string& path, WavAudio* out) {
  return ReadWav(path, [out](FILE* f, const WavLayout& layout, size_t count) {
    std::vector<uint8_t> raw(count * (layout.pcm16 ? 2 : 4));
    if (!ReadAt(f, layout.data_offset, raw.data(), raw.size())) return kWavTruncated;
    WavAudio audio;
    audio.sample_rate = static_cast<int>(layout.rate);
    audio.channels = layout.channels;
    audio.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
      audio.samples[i] =
          layout.pcm16 ? static_cast<int16_t>(Le16(&raw[2 * i])) / 32768.0f : FloatSample(&raw[4 * i]);
    }
    *out = std::move(audio);
    return kWavOk;
  });
}

int ReadWavFileS16(const std::string& path, WavPcm16* out) {
  return ReadWav(path, [out](FILE* f, const WavLayout& layout, size_t count) {
    WavPcm16 pcm;
    pcm.sample_rate = static_cast<int>(layout.rate);
    pcm.channels = layout.channels;
    pcm.samples.resize(count);
    if (layout.pcm16) {
      // Straight into the samples, byte order fixed in place where needed.
      if (!ReadAt(f, layout.data_offset, pcm.samples.data(), count * 2)) return kWavTruncated;
      if constexpr (std::endian::native != std::endian::little) {
        for (int16_t& v : pcm.samples) v = static_cast<int16_t>(Le16(reinterpret_cast<const uint8_t*>(&v)));
      }
    } else {
      std::vector<uint8_t> raw(count * 4);
      if (!ReadAt(f, layout.data_offset, raw.data(), raw.size())) return kWavTruncated;
      for (size_t i = 0; i < count; ++i) pcm.samples[i] = FloatToS16(FloatSample(&raw[4 * i]));
    }
    *out = std::move(pcm);
    return kWavOk;
  });
}

void WavPcmHeader(int sample_rate, int channels, int bits, uint32_t data_bytes, uint8_t out[44]) {
  const uint32_t block_align = static_cast<uint32_t>(bits * channels / 8);
  memcpy(out, "RIFF", 4);
  Put32(out + 4, data_bytes + 36);
  memcpy(out + 8, "WAVEfmt ", 8);
  Put32(out + 16, 16);
  Put16(out + 20, kTagPcm);
  Put16(out + 22, static_cast<uint32_t>(channels));
  Put32(out + 24, static_cast<uint32_t>(sample_rate));
  Put32(out + 28, static_cast<uint32_t>(sample_rate) * block_align);
  Put16(out + 32, block_align);
  Put16(out + 34, static_cast<uint32_t>(bits));
  memcpy(out + 36, "data", 4);
  Put32(out + 40, data_bytes);
}

bool PatchWavSizes(FILE* f, uint64_t data_bytes) {
  if (f == nullptr) return false;
  uint8_t riff[4], data[4];
  Put32(riff, static_cast<uint32_t>(36 + data_bytes));
  Put32(data, static_cast<uint32_t>(data_bytes));
  bool ok = fflush(f) == 0;
  ok = fseeko(f, 4, SEEK_SET) == 0 && fwrite(riff, 1, 4, f) == 4 && ok;
  ok = fseeko(f, 40, SEEK_SET) == 0 && fwrite(data, 1, 4, f) == 4 && ok;
  ok = fseeko(f, 0, SEEK_END) == 0 && ok;
  return fflush(f) == 0 && ok;
}

bool WavFileWriter::Open(const std::string& path, int sample_rate, int channels) {
  Close();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  file_ = f;
  path_ = path;
  channels_ = channels;
  data_bytes_ = 0;
  patched_bytes_ = 0;
  bytes_per_second_ = static_cast<uint64_t>(sample_rate) * static_cast<uint64_t>(channels) * 2u;
  // Large writes: the speaker sink appends one device period at a time.
  constexpr size_t kBufferBytes = 64 * 1024;
  buffer_ = std::make_unique<char[]>(kBufferBytes);
  setvbuf(f, buffer_.get(), _IOFBF, kBufferBytes);
  uint8_t header[44];
  WavPcmHeader(sample_rate, channels, 16, 0, header);
  if (fwrite(header, 1, sizeof(header), f) != sizeof(header)) {
    Close();
    return false;
  }
  return true;
}

bool WavFileWriter::Append(const int16_t* samples, size_t frames) {
  if (!file_ || frames == 0) return file_ != nullptr;
  const uint64_t bytes = static_cast<uint64_t>(frames) * 2u * static_cast<uint32_t>(channels_);
  if (data_bytes_ + bytes > kMaxWavDataBytes) return false;
  const size_t total = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
  if constexpr (std::endian::native == std::endian::little) {
    // The samples already have the file's byte order: no conversion copy.
    const size_t wrote = fwrite(samples, sizeof(int16_t), total, file_);
    data_bytes_ += 2 * wrote;
    if (wrote != total) return false;
  } else {
    uint8_t buf[4096];
    for (size_t done = 0; done < total;) {
      const size_t n = std::min(total - done, sizeof(buf) / 2);
      for (size_t i = 0; i < n; ++i) Put16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
      if (fwrite(buf, 1, 2 * n, file_) != 2 * n) return false;
      data_bytes_ += 2 * n;
      done += n;
    }
  }
  if (data_bytes_ - patched_bytes_ >= bytes_per_second_) PatchHeader();
  return true;
}

void WavFileWriter::PatchHeader() {
  if (!file_) return;
  PatchWavSizes(file_, data_bytes_);
  patched_bytes_ = data_bytes_;
}

void WavFileWriter::Close() {
  if (!file_) return;
  PatchHeader();
  fclose(file_);
  file_ = nullptr;
  buffer_.reset();  // only after the stream that used it is closed
}

}  // namespace kivo::platform
