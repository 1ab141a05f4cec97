// Music whose container states (or estimates) a length seconds away from
// what it holds, both ways, in every format the readers open: the duration
// given to the host, the asset reader read to its end, a play looped once
// (heard and sent), a seek near the real end, a seek past the real (or
// stated) end, a preloaded range and a range of the cached clip all follow
// the real audio, and a file shorter than it states ends with the end
// event. Misstated files: MP3 without a Xing frame (the length estimated
// from the first frames' bit rate, also one longer than the decode ring,
// one behind a large ID3v2 tag) and with a wrong frame count (VBR Xing, CBR
// Info and VBRI frames), cut short; raw ADTS estimated from its first
// frames' bit rate; FLAC without or with a wrong total, cut short; WAVs
// whose data size is 3 s short of their audio (8, 16, 24 and 32-bit
// integer, float and 96 kHz, the wider ones in the extensible layout) and
// RF64 whose ds64 chunk is, RF64 cut short; M4A with header durations a
// third of the real one, cut short with its index first; Ogg Vorbis and
// Opus whose last granule position states three times (or a third of) the
// length. Controls whose stated length libavformat already gets right (or,
// for ADTS, that the reader counts frame by frame): a constant-rate MP3,
// one with an ID3v1 tag at its end, a variable-rate ADTS, one behind an
// ID3v2 tag, one cut inside a frame, WAV with a streaming writer's sizes,
// with sizes never written, cut (also inside a 24-bit sample), with an odd
// data size and chunks after the data (not heard), RF64, an M4A stating
// three times its length or with an edit list past its media, fragmented
// M4A whole and cut, Ogg Vorbis and Ogg Opus, whole and cut at a page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "audio/effects/music/audio_bgm_player.h"
#include "audio/effects/music/audio_file_reader_apple.h"
#include "audio/effects/music/music_player_test_util.h"
#include "audio/effects/music/music_test_util.h"
#include "support/music_files.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::ByteSpan;
using kivo::test::Concat;
using kivo::test::MarkerRuns;
using kivo::test::MarkerSequence;
using kivo::test::MusicEvent;
using kivo::test::MusicExtension;
using kivo::test::MusicFormat;
using kivo::test::MusicParams;
using kivo::test::ReadFileBytes;
using kivo::test::TrackDrainer;
using kivo::test::WaitUntil;
using kivo::test::WriteFileBytes;
using namespace std::chrono_literals;

uint32_t Be32(const std::string& b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) | static_cast<uint8_t>(b[at + 3]);
}
void PutBe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The MP3's Xing/Info frame count times `scale`.
std::string ScaleXingFrames(std::string b, double scale) {
  size_t at = b.find("Xing");
  if (at == std::string::npos) at = b.find("Info");
  EXPECT_NE(at, std::string::npos) << "no Xing frame";
  if (at == std::string::npos || (Be32(b, at + 4) & 1) == 0) return b;
  PutBe32(b, at + 8, static_cast<uint32_t>(Be32(b, at + 8) * scale));
  return b;
}

// The FLAC's STREAMINFO total samples times `scale` (0: not stated).
std::string ScaleFlacTotal(std::string b, double scale) {
  EXPECT_EQ(b.compare(0, 4, "fLaC"), 0);
  const uint64_t total = (static_cast<uint64_t>(static_cast<uint8_t>(b[21]) & 0x0F) << 32) | Be32(b, 22);
  const auto scaled = static_cast<uint64_t>(static_cast<double>(total) * scale);
  b[21] = static_cast<char>((static_cast<uint8_t>(b[21]) & 0xF0) | ((scaled >> 32) & 0x0F));
  PutBe32(b, 22, static_cast<uint32_t>(scaled));
  return b;
}

// The M4A's movie, track and media header durations times `scale`.
std::string ScaleMp4Durations(std::string b, double scale) {
  // Offset of the (version 0) duration field after each box type.
  const std::pair<const char*, size_t> boxes[] = {{"mvhd", 20}, {"tkhd", 24}, {"mdhd", 20}};
  for (const auto& [type, offset] : boxes) {
    const size_t at = b.find(type);
    EXPECT_NE(at, std::string::npos) << type;
    if (at == std::string::npos || b[at + 4] != 0) continue;
    PutBe32(b, at + offset, static_cast<uint32_t>(Be32(b, at + offset) * scale));
  }
  return b;
}

// The WAV's data size set to `size` (and the RIFF size with it).
std::string SetWavDataSize(std::string b, uint32_t size) {
  const ByteSpan data = kivo::test::MusicPayload(b, MusicFormat::kWav16);
  EXPECT_GT(data.begin, 8u);
  PutLe32(b, data.begin - 4, size);
  PutLe32(b, 4, size == 0xFFFFFFFFu ? size : static_cast<uint32_t>(size + data.begin - 8));
  return b;
}


void PutLe64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
uint64_t Le64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The CRC of an Ogg page (polynomial 0x04C11DB7, not reflected, its own
// field counted as 0).
uint32_t OggCrc(const std::string& page) {
  uint32_t crc = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    const auto byte = static_cast<uint8_t>(i >= 22 && i < 26 ? 0 : page[i]);
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// The Ogg file's last page states `scale` times its granule position (the
// length a reader takes from the end of the file), its CRC made right.
std::string ScaleFinalGranule(std::string b, double scale) {
  size_t last = std::string::npos;
  size_t last_size = 0;
  for (size_t at = 0; at + 27 <= b.size() && b.compare(at, 4, "OggS") == 0;) {
    const size_t segments = static_cast<uint8_t>(b[at + 26]);
    size_t size = 27 + segments;
    for (size_t i = 0; i < segments; ++i) size += static_cast<uint8_t>(b[at + 27 + i]);
    last = at;
    last_size = size;
    at += size;
  }
  EXPECT_NE(last, std::string::npos) << "no Ogg page";
  if (last == std::string::npos) return b;
  PutLe64(b, last + 6, static_cast<uint64_t>(static_cast<double>(Le64(b, last + 6)) * scale));
  PutLe32(b, last + 22, OggCrc(b.substr(last, last_size)));
  return b;
}

// The MP3's Xing/Info frame rewritten as a VBRI frame (the other encoder
// family's length header) stating `scale` times the frame count.
std::string XingToVbri(std::string b, double scale) {
  size_t at = b.find("Xing");
  if (at == std::string::npos) at = b.find("Info");
  EXPECT_NE(at, std::string::npos) << "no Xing frame";
  if (at == std::string::npos) return b;
  const uint32_t flags = Be32(b, at + 4);
  EXPECT_EQ(flags & 3, 3u) << "the Xing frame states no frames or bytes";
  const uint32_t frames = Be32(b, at + 8);
  const uint32_t bytes = Be32(b, at + 12);
  // VBRI: id, version 1, delay, quality, bytes, frames, an empty table.
  std::string vbri("VBRI\x00\x01\x00\x00\x00\x00", 10);
  vbri += std::string(16, '\0');
  PutBe32(vbri, 10, bytes);
  PutBe32(vbri, 14, static_cast<uint32_t>(frames * scale));
  b.replace(at, vbri.size(), vbri);
  // The rest of the old tag (its table of contents and encoder tag) goes.
  std::fill(b.begin() + static_cast<ptrdiff_t>(at + vbri.size()), b.begin() + static_cast<ptrdiff_t>(at + 160), '\0');
  return b;
}

// An ID3v2.3 tag with a title and a `picture_bytes` cover picture (a
// stream of its own to the demuxer), as taggers put before MP3 and ADTS.
std::string Id3v2Tag(size_t picture_bytes) {
  auto frame = [](const char* id, const std::string& body) {
    std::string f(id, 4);
    f += std::string(4, '\0');
    PutBe32(f, 4, static_cast<uint32_t>(body.size()));
    return f + std::string(2, '\0') + body;
  };
  std::string picture("\x00image/png\x00\x03\x00\x89PNG\r\n\x1a\n", 21);
  picture += std::string(picture_bytes, '\x5a');
  std::string body = frame("TIT2", std::string("\x00marker tones", 13)) + frame("APIC", picture);
  body += std::string(1000, '\0');  // padding
  std::string tag("ID3\x03\x00\x00", 6);
  const auto n = static_cast<uint32_t>(body.size());
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((n >> shift) & 0x7F);
  return tag + body;
}

// The 128-byte ID3v1 tag at a file's end.
std::string Id3v1Tag() {
  std::string tag = "TAG" + std::string(124, ' ');
  tag[127] = '\xFF';  // no genre
  return tag;
}

// The M4A's edit list (the presentation's segments) times `scale`.
std::string ScaleEditList(std::string b, double scale) {
  const size_t at = b.find("elst");
  EXPECT_NE(at, std::string::npos) << "no edit list";
  if (at == std::string::npos || b[at + 4] != 0) return b;
  const uint32_t entries = Be32(b, at + 8);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t d = at + 12 + 12 * i;
    PutBe32(b, d, static_cast<uint32_t>(Be32(b, d) * scale));
  }
  return b;
}

// The WAV with a chunk appended after its data: `size` bytes of noise under
// the id `id`, the RIFF size made right (an odd data chunk keeps its pad).
std::string WithChunkAfterData(std::string b, const char* id, size_t size) {
  if (b.size() % 2 == 1) b += '\0';
  std::string chunk(id, 4);
  chunk += std::string(4, '\0');
  PutLe32(chunk, 4, static_cast<uint32_t>(size));
  b += kivo::test::WithNoise(chunk + std::string(size, '\0'), 8, size);
  PutLe32(b, 4, static_cast<uint32_t>(b.size() - 8));
  return b;
}

// Serves `bytes` over plain HTTP with byte ranges (as a web server does), so
// a demuxer may seek in the stream.
kivo::test::TlsTestServer::Handler ServeWithRanges(std::string bytes) {
  return [bytes = std::move(bytes)](const kivo::test::TlsTestServer::Request& request) {
    kivo::test::TlsTestServer::Response response;
    response.headers.push_back({"Accept-Ranges", "bytes"});
    const auto range = request.headers.find("range");
    size_t from = 0;
    if (range != request.headers.end() && range->second.rfind("bytes=", 0) == 0) {
      from = std::strtoull(range->second.c_str() + 6, nullptr, 10);
    }
    if (from >= bytes.size() && !bytes.empty()) {
      response.status = 416;
      response.headers.push_back({"Content-Range", "bytes */" + std::to_string(bytes.size())});
      return response;
    }
    if (range != request.headers.end()) {
      response.status = 206;
      response.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                       std::to_string(bytes.size() - 1) + "/" +
                                                       std::to_string(bytes.size())});
    }
    response.body = bytes.substr(from);
    return response;
  };
}

class MusicStatedLengthTest;

struct LengthCase {
  const char* id;                                           // the test's name
  const char* name;                                         // what the file is
  std::function<std::string(MusicStatedLengthTest&)> make;  // the file's path
  // The real content: parts of marker tones of these lengths (s), each
  // starting again at marker 0.
  std::vector<double> parts;
  // The container's stated length is at least 2.5 s away from the real one
  // (false for the controls).
  bool misstated = true;
};

class MusicStatedLengthTest : public kivo::test::MusicPlayerFixture, public ::testing::WithParamInterface<size_t> {
 public:
  std::string MusicPath(const MusicParams& params, const std::string& name) {
    return dir_.file(name + MusicExtension(params.format));
  }
  std::string Music(const MusicParams& params, const std::string& name) {
    const std::string path = MusicPath(params, name);
    EXPECT_TRUE(kivo::test::WriteMusicFile(path, params)) << path;
    return ReadFileBytes(path);
  }
  std::string Save(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes)) << path;
    return path;
  }
};

MusicParams Mp3(int bit_rate, double seconds, bool xing) {
  MusicParams p{MusicFormat::kMp3, 44100, 2, seconds};
  p.bit_rate = bit_rate;
  p.length_header = xing;
  return p;
}

size_t WavSampleBytes(const MusicParams& params) {
  switch (params.format) {
    case MusicFormat::kWav8:
      return 1;
    case MusicFormat::kWav24:
      return 3;
    case MusicFormat::kWavFloat:
    case MusicFormat::kWav32:
      return 4;
    default:
      return 2;
  }
}

// A file of `params` (12 s or more) cut where its audio reaches `ms`, at
// the start of a packet (a download or a copy that stopped; a recorder
// killed mid-file): shorter than its header states.
std::string CutAt(MusicStatedLengthTest& t, const MusicParams& params, const std::string& name, int64_t ms) {
  const std::string b = t.Music(params, name);
  const int64_t at = kivo::test::PacketByteAt(t.MusicPath(params, name), ms);
  EXPECT_GT(at, 0) << "no packet at " << ms << " ms";
  return t.Save("cut_" + name + MusicExtension(params.format), b.substr(0, static_cast<size_t>(std::max<int64_t>(at, 0))));
}

// A WAV of `params` whose data size states 3 s less than it holds, nothing
// after it (a writer killed between header updates); `extensible`: the
// writer is to have used the extensible layout.
std::string WavStatingLess(MusicStatedLengthTest& t, const MusicParams& params, const std::string& name,
                           bool extensible = false) {
  const std::string b = t.Music(params, name);
  if (extensible) {
    EXPECT_EQ(b.compare(20, 2, "\xFE\xFF"), 0) << "not the extensible layout";
  }
  const ByteSpan data = kivo::test::MusicPayload(b, params.format);
  const size_t bytes_per_second = static_cast<size_t>(params.sample_rate * params.channels) * WavSampleBytes(params);
  return t.Save(name, SetWavDataSize(b, static_cast<uint32_t>(data.end - data.begin - 3 * bytes_per_second)));
}

MusicParams Adts(int bit_rate, double seconds) {
  MusicParams p{MusicFormat::kAdts, 48000, 2, seconds};
  p.bit_rate = bit_rate;
  return p;
}

const std::vector<LengthCase>& Cases() {
  static const std::vector<LengthCase>& cases = *new std::vector<LengthCase>{
      {"Mp3WithoutXingEstimatedShort",
       "MP3 VBR without a Xing frame, estimated short",
       [](MusicStatedLengthTest& t) {
         return t.Save("est_short.mp3", t.Music(Mp3(320000, 2.0, false), "a") + t.Music(Mp3(32000, 6.0, false), "b"));
       },
       {2.0, 6.0}},
      {"Mp3WithoutXingEstimatedLong",
       "MP3 VBR without a Xing frame, estimated long",
       [](MusicStatedLengthTest& t) {
         return t.Save("est_long.mp3", t.Music(Mp3(32000, 2.0, false), "c") + t.Music(Mp3(320000, 6.0, false), "d"));
       },
       {2.0, 6.0}},
      // Longer than the decode ring: streamed, the reader only 20 s ahead
      // of the listener when the seek comes.
      {"Mp3WithoutXingLongerThanTheRing",
       "MP3 VBR without a Xing frame, 24 s estimated as 4 s",
       [](MusicStatedLengthTest& t) {
         return t.Save("est_short_long.mp3",
                       t.Music(Mp3(320000, 2.0, false), "q") + t.Music(Mp3(32000, 22.0, false), "r"));
       },
       {2.0, 22.0}},
      {"Mp3XingCountAThird",
       "MP3 VBR, Xing frame count a third",
       [](MusicStatedLengthTest& t) {
         return t.Save("xing_third.mp3", ScaleXingFrames(t.Music(Mp3(0, 8.0, true), "e"), 1.0 / 3));
       },
       {8.0}},
      {"Mp3XingCountTripled",
       "MP3 VBR, Xing frame count tripled",
       [](MusicStatedLengthTest& t) {
         return t.Save("xing_triple.mp3", ScaleXingFrames(t.Music(Mp3(0, 8.0, true), "f"), 3.0));
       },
       {8.0}},
      {"Mp3ConstantRateInfoCountAThird",
       "MP3 CBR, Info frame count a third",
       [](MusicStatedLengthTest& t) {
         return t.Save("info_third.mp3", ScaleXingFrames(t.Music(Mp3(128000, 8.0, true), "j"), 1.0 / 3));
       },
       {8.0}},
      {"Mp3ConstantRateInfoCountTripled",
       "MP3 CBR, Info frame count tripled",
       [](MusicStatedLengthTest& t) {
         return t.Save("info_triple.mp3", ScaleXingFrames(t.Music(Mp3(128000, 8.0, true), "k"), 3.0));
       },
       {8.0}},
      {"Mp3ConstantRate",
       "MP3 CBR (control)",
       [](MusicStatedLengthTest& t) { return t.Save("cbr.mp3", t.Music(Mp3(128000, 8.0, true), "g")); },
       {8.0},
       false},
      // Raw ADTS states nothing: libavformat estimates its length from the
      // first frames' bit rate.
      {"AdtsEstimatedShort",
       "AAC ADTS, a high-rate start estimated short",
       [](MusicStatedLengthTest& t) {
         return t.Save("adts_short.aac", t.Music(Adts(256000, 2.0), "u") + t.Music(Adts(32000, 6.0), "v"));
       },
       {2.0, 6.0}},
      {"AdtsEstimatedLong",
       "AAC ADTS, a low-rate start estimated long",
       [](MusicStatedLengthTest& t) {
         return t.Save("adts_long.aac", t.Music(Adts(32000, 2.0), "y") + t.Music(Adts(256000, 6.0), "z"));
       },
       {2.0, 6.0}},
      {"AdtsVariableRate",
       "AAC ADTS VBR (control: frames counted)",
       [](MusicStatedLengthTest& t) {
         return t.Save("vbr.aac", t.Music({MusicFormat::kAdts, 48000, 2, 8.0}, "h"));
       },
       {8.0},
       false},
      {"FlacWithoutTotal",
       "FLAC without a stated total",
       [](MusicStatedLengthTest& t) {
         return t.Save("no_total.flac", ScaleFlacTotal(t.Music({MusicFormat::kFlac, 48000, 2, 8.0}, "i"), 0));
       },
       {8.0}},
      {"FlacTotalAThird",
       "FLAC stating a third",
       [](MusicStatedLengthTest& t) {
         return t.Save("third.flac", ScaleFlacTotal(t.Music({MusicFormat::kFlac, 48000, 2, 8.0}, "j"), 1.0 / 3));
       },
       {8.0}},
      {"FlacTotalTripled",
       "FLAC stating three times",
       [](MusicStatedLengthTest& t) {
         return t.Save("triple.flac", ScaleFlacTotal(t.Music({MusicFormat::kFlac, 48000, 2, 8.0}, "k"), 3.0));
       },
       {8.0}},
      {"WavFromAStreamingWriter",
       "WAV from a streaming writer (sizes 0xFFFFFFFF)",
       [](MusicStatedLengthTest& t) {
         return t.Save("stream.wav", SetWavDataSize(t.Music({MusicFormat::kWav16, 48000, 2, 8.0}, "l"), 0xFFFFFFFFu));
       },
       {8.0},
       false},
      {"WavCutShort",
       "WAV cut 4 s before its stated end (data size past the file)",
       [](MusicStatedLengthTest& t) {
         std::string b = t.Music({MusicFormat::kWav16, 48000, 2, 12.0}, "m");
         return t.Save("cut.wav", b.substr(0, b.size() - 4 * 192000));
       },
       {8.0},
       false},
      {"WavSizeShortOfItsAudio",
       "WAV stating 3 s less than it holds, nothing after (a writer killed between header updates)",
       [](MusicStatedLengthTest& t) { return WavStatingLess(t, {MusicFormat::kWav16, 48000, 2, 8.0}, "killed.wav"); },
       {8.0}},
      {"WavNeverPatched",
       "WAV whose sizes were never written (data size 0)",
       [](MusicStatedLengthTest& t) {
         return t.Save("zero.wav", SetWavDataSize(t.Music({MusicFormat::kWav16, 48000, 2, 8.0}, "w"), 0));
       },
       {8.0},
       false},
      // 32-bit float and 96 kHz are written in the extensible layout.
      {"WavFloatSizeShortOfItsAudio",
       "float WAV (extensible) stating 3 s less than it holds",
       [](MusicStatedLengthTest& t) {
         return WavStatingLess(t, {MusicFormat::kWavFloat, 48000, 2, 8.0}, "float.wav", true);
       },
       {8.0}},
      {"Wav96kSizeShortOfItsAudio",
       "16-bit 96 kHz WAV (extensible) stating 3 s less than it holds",
       [](MusicStatedLengthTest& t) {
         return WavStatingLess(t, {MusicFormat::kWav16, 96000, 2, 8.0}, "hi.wav", true);
       },
       {8.0}},
      {"M4aDurationsAThird",
       "M4A stating a third",
       [](MusicStatedLengthTest& t) {
         return t.Save("third.m4a", ScaleMp4Durations(t.Music({MusicFormat::kM4a, 48000, 2, 8.0}, "n"), 1.0 / 3));
       },
       {8.0}},
      {"M4aDurationsTripled",
       "M4A stating three times",
       [](MusicStatedLengthTest& t) {
         return t.Save("triple.m4a", ScaleMp4Durations(t.Music({MusicFormat::kM4a, 48000, 2, 8.0}, "o"), 3.0));
       },
       {8.0},
       false},
      {"OggVorbis",
       "Ogg Vorbis (control)",
       [](MusicStatedLengthTest& t) {
         return t.Save("v.ogg", t.Music({MusicFormat::kOggVorbis, 44100, 2, 8.0}, "p"));
       },
       {8.0},
       false},
      {"OggOpus",
       "Ogg Opus (control)",
       [](MusicStatedLengthTest& t) {
         return t.Save("o.opus", t.Music({MusicFormat::kOggOpus, 48000, 2, 8.0}, "t"));
       },
       {8.0},
       false},
      // Every other kind of WAV the demuxer opens: 8-bit, 24-bit and 32-bit
      // integer (the last two in the extensible layout).
      {"Wav8BitSizeShortOfItsAudio",
       "8-bit WAV stating 3 s less than it holds",
       [](MusicStatedLengthTest& t) { return WavStatingLess(t, {MusicFormat::kWav8, 44100, 2, 8.0}, "u8.wav"); },
       {8.0}},
      {"Wav24BitSizeShortOfItsAudio",
       "24-bit WAV (extensible) stating 3 s less than it holds",
       [](MusicStatedLengthTest& t) {
         return WavStatingLess(t, {MusicFormat::kWav24, 48000, 2, 8.0}, "s24.wav", true);
       },
       {8.0}},
      {"Wav32BitSizeShortOfItsAudio",
       "32-bit integer WAV (extensible) stating 3 s less than it holds",
       [](MusicStatedLengthTest& t) {
         return WavStatingLess(t, {MusicFormat::kWav32, 48000, 2, 8.0}, "s32.wav", true);
       },
       {8.0}},
      // A data size past the file's end is capped to it by the demuxer.
      {"Wav24BitCutShort",
       "24-bit WAV cut 4 s before its stated end, inside a sample",
       [](MusicStatedLengthTest& t) {
         const std::string b = t.Music({MusicFormat::kWav24, 48000, 2, 12.0}, "s24cut");
         return t.Save("s24cut.wav", b.substr(0, b.size() - 4 * 288000 + 4));
       },
       {8.0},
       false},
      // The chunk after the data is not audio: heard, it would be a second
      // of noise.
      {"WavOddDataThenAChunk",
       "8-bit mono WAV of an odd size, its pad byte, then a 1 s LIST chunk",
       [](MusicStatedLengthTest& t) {
         return t.Save("odd.wav",
                       WithChunkAfterData(t.Music({MusicFormat::kWav8, 44100, 1, 7.75}, "odd"), "LIST", 88200));
       },
       {7.75},
       false},
      {"WavStreamingWriterThenAChunk",
       "16-bit WAV of exact sizes followed by a 1 s 'id3 ' chunk",
       [](MusicStatedLengthTest& t) {
         return t.Save("tagged.wav",
                       WithChunkAfterData(t.Music({MusicFormat::kWav16, 48000, 2, 8.0}, "tagged"), "id3 ", 192000));
       },
       {8.0},
       false},
      // RF64 states its sizes in a ds64 chunk (the data chunk's own size is
      // 0xFFFFFFFF).
      {"Rf64",
       "RF64 WAV (control)",
       [](MusicStatedLengthTest& t) {
         MusicParams p{MusicFormat::kWav16, 48000, 2, 8.0};
         p.muxer_options = "rf64=always";
         return t.Save("rf.wav", t.Music(p, "rf"));
       },
       {8.0},
       false},
      {"Rf64SizeShortOfItsAudio",
       "RF64 WAV whose ds64 states 3 s less than it holds",
       [](MusicStatedLengthTest& t) {
         MusicParams p{MusicFormat::kWav16, 48000, 2, 8.0};
         p.muxer_options = "rf64=always";
         std::string b = t.Music(p, "rfshort");
         EXPECT_EQ(b.compare(0, 4, "RF64"), 0);
         EXPECT_EQ(b.compare(12, 4, "ds64"), 0);
         PutLe64(b, 28, Le64(b, 28) - 3 * 192000);
         PutLe64(b, 36, Le64(b, 36) - 3 * 48000);
         return t.Save("rfshort.wav", b);
       },
       {8.0}},
      {"Rf64CutShort",
       "RF64 WAV cut 4 s before its stated end",
       [](MusicStatedLengthTest& t) {
         MusicParams p{MusicFormat::kWav16, 48000, 2, 12.0};
         p.muxer_options = "rf64=always";
         const std::string b = t.Music(p, "rfcut");
         return t.Save("rfcut.wav", b.substr(0, b.size() - 4 * 192000));
       },
       {8.0}},
      // MP3 beyond its own length headers: the other encoder family's VBRI
      // frame, tags before and after, a file cut short.
      {"Mp3VbriCountAThird",
       "MP3 VBR, VBRI frame count a third",
       [](MusicStatedLengthTest& t) {
         return t.Save("vbri_third.mp3", XingToVbri(t.Music(Mp3(0, 8.0, true), "vbri1"), 1.0 / 3));
       },
       {8.0}},
      {"Mp3VbriCountTripled",
       "MP3 VBR, VBRI frame count tripled",
       [](MusicStatedLengthTest& t) {
         return t.Save("vbri_triple.mp3", XingToVbri(t.Music(Mp3(0, 8.0, true), "vbri3"), 3.0));
       },
       {8.0}},
      {"Mp3Id3v2PictureWithoutXing",
       "MP3 VBR without a Xing frame behind a 200 KB ID3v2 tag with a picture, estimated short",
       [](MusicStatedLengthTest& t) {
         return t.Save("id3.mp3", Id3v2Tag(200000) + t.Music(Mp3(320000, 2.0, false), "id3a") +
                                      t.Music(Mp3(32000, 6.0, false), "id3b"));
       },
       {2.0, 6.0}},
      {"Mp3Id3v1AtTheEnd",
       "MP3 CBR with an ID3v1 tag after its frames and a Xing count tripled",
       [](MusicStatedLengthTest& t) {
         return t.Save("id3v1.mp3", ScaleXingFrames(t.Music(Mp3(128000, 8.0, true), "v1"), 3.0) + Id3v1Tag());
       },
       {8.0}},
      {"Mp3CutShort",
       "MP3 VBR cut 4 s before the end its Xing frame states",
       [](MusicStatedLengthTest& t) { return CutAt(t, Mp3(0, 12.0, true), "mp3cut", 8000); },
       {8.0}},
      // ADTS behind an ID3v2 tag (as segment writers put one) and cut inside
      // a frame.
      {"AdtsId3v2AtTheStart",
       "AAC ADTS behind an ID3v2 tag, a high-rate start (control: the estimate skips the tag)",
       [](MusicStatedLengthTest& t) {
         return t.Save("id3.aac",
                       Id3v2Tag(2000) + t.Music(Adts(256000, 1.0), "ia") + t.Music(Adts(32000, 7.0), "ib"));
       },
       {1.0, 7.0},
       false},
      {"AdtsCutInsideAFrame",
       "AAC ADTS (constant rate) cut inside a frame (control: estimated from the file's size)",
       [](MusicStatedLengthTest& t) {
         const std::string path = CutAt(t, Adts(128000, 12.0), "adtscut", 8000);
         std::string b = ReadFileBytes(path);
         const std::string more = ReadFileBytes(t.MusicPath(Adts(128000, 12.0), "adtscut"));
         return t.Save("adtscut.aac", b + more.substr(b.size(), 100));
       },
       {8.0},
       false},
      {"FlacCutShort",
       "FLAC cut 4 s before the total it states",
       [](MusicStatedLengthTest& t) { return CutAt(t, {MusicFormat::kFlac, 48000, 2, 12.0}, "flaccut", 8000); },
       {8.0}},
      // MP4 beyond its header durations: an edit list past the media (one
      // that presents less is the file's own trim, and is followed), the
      // index at the front of a file cut short, fragments.
      {"M4aEditListTripled",
       "M4A whose edit list states three times",
       [](MusicStatedLengthTest& t) {
         return t.Save("elst_triple.m4a", ScaleEditList(t.Music({MusicFormat::kM4a, 48000, 2, 8.0}, "el3"), 3.0));
       },
       {8.0},
       false},
      {"M4aIndexFirstCutShort",
       "M4A with its index first, cut 4 s before the end it states",
       [](MusicStatedLengthTest& t) {
         MusicParams p{MusicFormat::kM4a, 48000, 2, 12.0};
         p.muxer_options = "movflags=+faststart";
         return CutAt(t, p, "m4acut", 8000);
       },
       {8.0}},
      {"M4aFragmented",
       "fragmented M4A (an empty index, the samples in fragments)",
       [](MusicStatedLengthTest& t) {
         MusicParams p{MusicFormat::kM4a, 48000, 2, 8.0};
         p.muxer_options = "movflags=+frag_keyframe+empty_moov+default_base_moof:frag_duration=500000";
         return t.Save("frag.m4a", t.Music(p, "frag"));
       },
       {8.0},
       false},
      {"M4aFragmentedCutShort",
       "fragmented M4A cut inside a fragment (a recorder killed mid-file)",
       [](MusicStatedLengthTest& t) {
         MusicParams p{MusicFormat::kM4a, 48000, 2, 12.0};
         p.muxer_options = "movflags=+frag_keyframe+empty_moov+default_base_moof:frag_duration=500000";
         return CutAt(t, p, "fragcut", 8000);
       },
       {8.0},
       false},
      // Ogg states its length in the last page's granule position.
      {"OggVorbisFinalGranuleTripled",
       "Ogg Vorbis whose last page states three times its granule position",
       [](MusicStatedLengthTest& t) {
         return t.Save("gran3.ogg", ScaleFinalGranule(t.Music({MusicFormat::kOggVorbis, 44100, 2, 8.0}, "g3"), 3.0));
       },
       {8.0}},
      {"OggVorbisFinalGranuleAThird",
       "Ogg Vorbis whose last page states a third of its granule position",
       [](MusicStatedLengthTest& t) {
         return t.Save("gran1.ogg",
                       ScaleFinalGranule(t.Music({MusicFormat::kOggVorbis, 44100, 2, 8.0}, "g1"), 1.0 / 3));
       },
       {8.0}},
      {"OggOpusFinalGranuleTripled",
       "Ogg Opus whose last page states three times its granule position",
       [](MusicStatedLengthTest& t) {
         return t.Save("gran3.opus", ScaleFinalGranule(t.Music({MusicFormat::kOggOpus, 48000, 2, 8.0}, "o3"), 3.0));
       },
       {8.0}},
      {"OggOpusCutShort",
       "Ogg Opus cut at a page 4 s before its end (control: the last whole page states the length)",
       [](MusicStatedLengthTest& t) {
         MusicParams p{MusicFormat::kOggOpus, 48000, 2, 12.0};
         p.muxer_options = "page_duration=20000";
         return CutAt(t, p, "opuscut", 8000);
       },
       {8.0},
       false},
  };
  return cases;
}

// The marker heard at each 250 ms of the real content.
std::vector<int> Timeline(const LengthCase& c) {
  std::vector<int> out;
  for (const double s : c.parts) out = Concat(out, MarkerSequence(0, static_cast<int>(s * 4 + 0.5)));
  return out;
}

// Marker runs [from, to] of a timeline (segment indexes).
std::vector<int> Slice(const std::vector<int>& t, size_t from, size_t to) {
  return std::vector<int>(t.begin() + static_cast<ptrdiff_t>(from),
                          t.begin() + static_cast<ptrdiff_t>(std::min(to + 1, t.size())));
}

bool EndsWith(const std::vector<int>& heard, const std::vector<int>& tail) {
  return heard.size() >= tail.size() && std::equal(tail.begin(), tail.end(), heard.end() - tail.size());
}

TEST_P(MusicStatedLengthTest, EveryPathFollowsTheRealAudioNotTheStatedLength) {
  const LengthCase& c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  const std::string id = std::to_string(GetParam());
  const std::string path = c.make(*this);
  // Copies under other names for the seek and the range: a clip played
  // whole is cached by its name, and these are to go through the reader.
  const std::string bytes = ReadFileBytes(path);
  const std::string extension = path.substr(path.rfind('.'));
  const std::string seek_path = Save("seek_" + id + extension, bytes);
  const std::string range_path = Save("range_" + id + extension, bytes);
  const std::string past_path = Save("past_" + id + extension, bytes);
  const std::vector<int> timeline = Timeline(c);
  const int64_t real_ms = static_cast<int64_t>(timeline.size()) * 250;
  const int64_t stated_ms = kivo::test::StatedDurationMs(path);
  if (c.misstated) {
    EXPECT_GE(std::abs(stated_ms - real_ms), 2500) << "the file states " << stated_ms << " ms";
  }

  // The duration the host asks for, and the one the asset reader (the
  // player's reader where FFmpeg cannot open a file) gives.
  EXPECT_NEAR(static_cast<double>(AudioBGMPlayer::GetDurationByPath(path)), static_cast<double>(real_ms), 120.0);
  {
    AudioFileReaderApple asset_reader;
    kivo::test::RecordingCallback heard;
    asset_reader.SetDecodeDataCallback(&heard);
    asset_reader.SetOutputAudioParameters(48000, 2, 16);
    ASSERT_TRUE(asset_reader.Open(path));
    EXPECT_NEAR(static_cast<double>(asset_reader.GetDuration(nullptr)), static_cast<double>(real_ms), 120.0);
    // Read to its end, it gives the whole audio and then the end of file.
    kivo::test::DecodeAll(asset_reader, heard);
    EXPECT_TRUE(heard.ended);
    EXPECT_EQ(heard.errors, 0);
    EXPECT_EQ(MarkerRuns(heard.pcm), timeline);
    EXPECT_NEAR(static_cast<double>(heard.pcm.size()) / 96.0, static_cast<double>(real_ms), 120.0);
  }

  {
    SCOPED_TRACE("looped once");
    Make(nullptr);
    Start(path, 1);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms, player_->GetPublishAudioTrack());
    ASSERT_TRUE(WaitEnd(60s));
    // The end follows the playout track; the sent audio drains with it.
    ASSERT_TRUE(WaitUntil([&] { return player_->GetPublishAudioTrack()->AvailableReadSize() < 3840; }));
    drain.Stop();
    const std::vector<int16_t> sent = drain.FollowerPcm();
    // Everything twice, the second time from the first marker right after
    // the real last one, heard and sent.
    EXPECT_EQ(MarkerRuns(drain.Pcm()), Concat(timeline, timeline));
    EXPECT_EQ(MarkerRuns(sent), Concat(timeline, timeline));
    EXPECT_NEAR(static_cast<double>(drain.Pcm().size()) / 96.0, 2.0 * static_cast<double>(real_ms), 200.0);
    const auto milestones = events_->Milestones();
    ASSERT_EQ(milestones.size(), 3u);
    EXPECT_EQ(milestones[0].kind, "start");
    EXPECT_EQ(milestones[1].kind, "loop");
    EXPECT_EQ(milestones[1].a, 0);
    EXPECT_EQ(milestones[2].kind, "end");
    EXPECT_EQ(milestones[2].a, 0);
    EXPECT_NEAR(static_cast<double>(player_->GetTotalDurationInMs()), static_cast<double>(real_ms), 120.0);
    // Every progress report gives the real length, and the last one
    // before the end is at it.
    const auto all = events_->All();
    ASSERT_GE(all.size(), 2u);
    for (const MusicEvent& e : all) {
      if (e.kind != "progress") continue;
      EXPECT_NEAR(static_cast<double>(e.b), static_cast<double>(real_ms), 120.0) << "at " << e.a;
      EXPECT_LE(e.a, e.b);
    }
    EXPECT_EQ(all[all.size() - 2].kind, "progress");
    EXPECT_EQ(all[all.size() - 2].a, player_->GetTotalDurationInMs());
  }
  {
    // A stream is not measured before it plays: the duration reported is
    // the container's until the reader's end, where it settles to what was
    // decoded.
    SCOPED_TRACE("streamed over http");
    kivo::test::TlsTestServer server(ServeWithRanges(bytes));
    Make(nullptr);
    Start(server.Url("/music" + extension));
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
    ASSERT_TRUE(WaitEnd(60s));
    drain.Stop();
    EXPECT_EQ(MarkerRuns(drain.Pcm()), timeline);
    EXPECT_NEAR(static_cast<double>(drain.Pcm().size()) / 96.0, static_cast<double>(real_ms), 120.0);
    const auto milestones = events_->Milestones();
    ASSERT_EQ(milestones.size(), 2u);
    EXPECT_EQ(milestones[0].a, 0);
    EXPECT_EQ(milestones[1].kind, "end");
    EXPECT_EQ(milestones[1].a, 0);
    EXPECT_NEAR(static_cast<double>(player_->GetTotalDurationInMs()), static_cast<double>(real_ms), 120.0);
  }
  {
    SCOPED_TRACE("seek to 1.875 s before the real end");
    Make(nullptr);
    Start(seek_path);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
    ASSERT_TRUE(WaitUntil([&] { return drain.Frames() >= 5; }));
    const int64_t target = real_ms - 1875;
    player_->SeekToTime(static_cast<uint64_t>(target));
    ASSERT_TRUE(WaitEnd(30s));
    drain.Stop();
    const std::vector<int> tail = Slice(timeline, static_cast<size_t>(target / 250), timeline.size() - 1);
    EXPECT_TRUE(EndsWith(MarkerRuns(drain.Pcm()), tail)) << ::testing::PrintToString(MarkerRuns(drain.Pcm()));
    // The 1.875 s after the target, and no more than a second of the
    // music's start heard before the seek.
    const double heard_ms = static_cast<double>(drain.Pcm().size()) / 96.0;
    EXPECT_GE(heard_ms, static_cast<double>(real_ms - target) - 60.0);
    EXPECT_LE(heard_ms, static_cast<double>(real_ms - target) + 1000.0);
    EXPECT_EQ(events_->Milestones().back().a, 0);
    EXPECT_EQ(events_->Count("end"), 1);
  }
  {
    SCOPED_TRACE("seek a second past the real or stated end, whichever is later");
    Make(nullptr);
    Start(past_path);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
    ASSERT_TRUE(WaitUntil([&] { return drain.Frames() >= 5; }));
    player_->SeekToTime(static_cast<uint64_t>(std::max(real_ms, stated_ms) + 1000));
    // The play ends, once and without an error, right after the start it
    // played before the seek: no silence played up to a stated end.
    ASSERT_TRUE(WaitEnd(30s));
    drain.Stop();
    const std::vector<int> heard = MarkerRuns(drain.Pcm());
    ASSERT_LE(heard.size(), timeline.size());
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), timeline.begin())) << ::testing::PrintToString(heard);
    EXPECT_LE(static_cast<double>(drain.Pcm().size()) / 96.0, 1000.0);
    EXPECT_EQ(events_->Milestones().back().a, 0);
    EXPECT_EQ(events_->Count("end"), 1);
  }
  // A range near the real end, from the file and from the clip the looped
  // play left in the cache.
  for (const std::string& p : {range_path, path}) {
    SCOPED_TRACE(p == path ? "range of the cached clip"
                           : "preloaded range from 3.875 s to 1.125 s before the real end");
    Make(nullptr);
    const int64_t from = real_ms - 3875;
    const int64_t to = real_ms - 1125;
    player_->StartPlayRange(static_cast<uint64_t>(from), static_cast<uint64_t>(to));
    if (p == range_path) {
      // Preloaded first: the play goes on from what the preload decoded.
      Start(p, 0, true, /*preload=*/true);
      ASSERT_TRUE(WaitUntil([&] { return player_->GetTotalDurationInMs() > 0; }));
    }
    Start(p);
    TrackDrainer drain(player_->GetPlayoutAudioTrack(), 2ms);
    ASSERT_TRUE(WaitEnd(30s));
    drain.Stop();
    EXPECT_EQ(MarkerRuns(drain.Pcm()), Slice(timeline, static_cast<size_t>(from / 250), static_cast<size_t>(to / 250)));
    EXPECT_NEAR(static_cast<double>(drain.Pcm().size()) / 96.0, static_cast<double>(to - from), 60.0);
    EXPECT_EQ(events_->Milestones().back().a, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MusicStatedLengthTest, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Cases()[info.param].id; });

}  // namespace
}  // namespace zvmorvik::audio
