/*
 * Decodes a local file or network stream into 16-bit PCM for the music player. Opening checks the
 * location, builds an asset and starts a reader on it. Each decode step then pulls one sample
 * buffer, narrows float samples, resamples into a reused output frame and reports through the
 * bridge, which forwards to the player's callback. The output format has to be set before the
 * first decode after an open, because the resampler is configured at that point. The asset
 * outlives a close, and seeking builds a new reader from it.
 */
#include "audio/effects/music/audio_file_reader_apple.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "audio/engine/pcm_utils.h"
#include "base/log/zvc_log.h"
#include "base/util/str_util.h"

namespace zvmorvik::audio {

namespace {

using kivo::platform::AudioStreamDescription;
using kivo::platform::MediaAsset;
using kivo::platform::MediaAssetReader;
using kivo::platform::MediaSampleBuffer;
using kivo::platform::MediaTime;

constexpr char kTag[] = "AudioEngine:";

// Characters a URL may carry as they stand (RFC 3986 unreserved, reserved
// and '%').
bool IsUrlChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

// A URL the parser accepts: scheme "://" a non-empty host (a name, an IPv4
// address or a bracketed IPv6 address, optionally ":port"), then any URL
// characters with well-formed percent escapes.
bool ParsesAsUrl(const std::string& text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The character functions take an int in the unsigned char range; a plain negative char would
    // be undefined behaviour.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsUrlChar(c)) return false;
    // The length test comes first so that the two digit reads stay inside the text. For "a%2", i
    // is 1 and i + 2 equals the size 3, so the cut-off escape is refused.
    if (c == '%' && (i + 2 >= text.size() || std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
                     std::isxdigit(static_cast<unsigned char>(text[i + 2])) == 0)) {
      return false;
    }
  }
  std::string authority = text.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'. Without one, find_first_of gives npos and
  // substr keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  std::string port;
  // A bracketed address holds colons of its own, so it is split at the bracket before the search
  // for a port colon. "[::1]:80" gives host "::1" and port ":80".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return false;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.' && c != '_' && c != '%') {
        return false;
      }
    }
  }
  if (host.empty()) return false;
  // The port still carries its leading colon, so the digits start at index 1. An absent port and a
  // lone ":" both pass.
  for (size_t i = 1; i < port.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(port[i])) == 0) return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------ bridge

AudioFileReaderAppleDelegateBridge::~AudioFileReaderAppleDelegateBridge() {
  zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "Release - AudioFileReaderAppleDelegateBridge");
}

// The callback is a raw pointer that may still be unset; results arriving then are dropped. The
// frame is passed on without a copy, so it stays the impl's.
void AudioFileReaderAppleDelegateBridge::audioFileReader(AudioFileReaderAppleImpl* /*reader*/, AudioFrame* data) {
  if (callback_ != nullptr) callback_->OnDecodeData(data);
}

void AudioFileReaderAppleDelegateBridge::audioFileReaderOnError(AudioFileReaderAppleImpl* /*reader*/,
                                                                const kivo::platform::MediaError& error) {
  if (callback_ != nullptr) callback_->OnDecodeError(error.code, error.description);
}

void AudioFileReaderAppleDelegateBridge::audioFileReaderDidComplete(AudioFileReaderAppleImpl* /*reader*/) {
  if (callback_ != nullptr) callback_->OnDecodeEndOfFile();
}

// -------------------------------------------------------------------- impl

AudioFileReaderAppleImpl::AudioFileReaderAppleImpl()
    : resampler_(std::make_unique<SilkResampler>()),
      input_frame_(std::make_unique<AudioFrame>()),
      out_frame_(std::make_unique<AudioFrame>()) {
  // Both frames are labelled 16-bit because decode converts float input before resampling. The
  // output frame starts with the member defaults, 48000 Hz and 2 channels, which hold until
  // setSampleRate is called.
  input_frame_->bits_per_sample = 16;
  out_frame_->bits_per_sample = 16;
  out_frame_->sample_rate = static_cast<uint32_t>(sample_rate_);
  out_frame_->channels = static_cast<uint32_t>(channels_);
}

AudioFileReaderAppleImpl::~AudioFileReaderAppleImpl() {
  zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "Release - AudioFileReaderAppleImpl");
}

const std::string& AudioFileReaderAppleImpl::assetLocation() const {
  // The function returns a reference, so the empty result needs storage that outlives the call,
  // even during static destruction.
  static const std::string& kNone = *new std::string;  // never destroyed
  return asset_ != nullptr ? asset_->location() : kNone;
}

bool AudioFileReaderAppleImpl::isNetStream(const std::string& path) {
  return kivo::platform::IsNetworkLocation(path);
}

bool AudioFileReaderAppleImpl::isFileUrl(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

std::shared_ptr<MediaAsset> AudioFileReaderAppleImpl::buildAssetFromUrl(const std::string& path) {
  // Network locations are sorted out first, so they never reach the file access test. A malformed
  // one fails the open here, before an asset is made.
  if (isNetStream(path)) {
    if (!ParsesAsUrl(path)) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s, BGM stream url is invalid: %s", kTag, path.c_str());
      return nullptr;
    }
    return MediaAsset::Create(path);
  }
  if (isFileUrl(path)) {
    // The repairer of an earlier open goes (and its link with it).
    file_repairer_ = std::make_unique<ZVCAudioFileExtensionRepairer>(path);
    // This may create a hard link, and the asset is then built on the link's path. The repairer is
    // kept as a member because destroying it removes the link.
    const std::string file = file_repairer_->repairedFilePath();
    // The extension comes from the caller's path, not from the repaired one, whose link always
    // ends in ".mp3". Lower-casing lets ".AAC" match too.
    const std::string extension = str_util<std::string>::to_lower(std::filesystem::path(path).extension().string());
    return MediaAsset::Create(file, extension == ".aac");
  }
  // Anything else (a media-library URL, an unknown scheme): the media layer
  // decides, and fails what it cannot read.
  return MediaAsset::Create(path);
}

// Only builds the reader; the caller must still call startReading. A failure returns before
// reader_ is replaced, so the former reader, if there is one, stays. A null asset, as on a seek
// before any open, is treated like an invalid duration.
bool AudioFileReaderAppleImpl::setupAudioReaderWithAsset(const std::shared_ptr<MediaAsset>& asset, float start_ms) {
  const MediaTime d = asset != nullptr ? asset->duration() : MediaTime{};
  if (asset == nullptr || d.timescale == 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s, Invalid duration: %s", kTag, "(null)");
    return false;
  }
  // Converts milliseconds to ticks of the asset's own timescale: 1500 ms at 44100 ticks per second
  // gives 66150.
  const MediaTime start{static_cast<int64_t>(static_cast<float>(d.timescale) * start_ms / 1000.0f), d.timescale};
  const auto tracks = asset->audioTracks();
  if (tracks.empty()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s, No Audio track in asset", kTag);
    return false;
  }
  // The last audio track, read from the start time to the end.
  reader_ = std::make_unique<MediaAssetReader>(asset, tracks.back(), start);
  return true;
}

bool AudioFileReaderAppleImpl::startReading() {
  if (reader_ != nullptr && reader_->startReading()) return true;
  zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s, Failed to start reading", kTag);
  return false;
}

// The old reader goes first, so a failed open leaves no reader from the earlier location. Decode
// then finds none and reports the end of the file.
bool AudioFileReaderAppleImpl::openFile(const std::string& path) {
  reader_.reset();
  asset_ = buildAssetFromUrl(path);
  if (asset_ == nullptr) return false;
  if (!setupAudioReaderWithAsset(asset_, 0.0f)) return false;
  // A new asset may have another input format, so the first buffer after an open must configure
  // the resampler again.
  is_resample_inited_ = false;
  is_reading_completed_ = false;
  return startReading();
}

void AudioFileReaderAppleImpl::close() {
  // Reader and asset are both kept: getDuration still answers after a close, and a seek can build
  // a fresh reader.
  if (reader_ != nullptr) reader_->cancelReading();
}

void AudioFileReaderAppleImpl::setSampleRate(int sample_rate, int channels) {
  // The format is stored twice: the members feed the resampler's configuration, and the output
  // frame carries it to the receiver. Both have to change together.
  sample_rate_ = sample_rate;
  channels_ = channels;
  out_frame_->sample_rate = static_cast<uint32_t>(sample_rate);
  out_frame_->channels = static_cast<uint32_t>(channels);
}

void AudioFileReaderAppleImpl::seekToTimestamp(uint64_t ms) {
  // A reader has a fixed start time, so seeking means building another one. The resampler keeps
  // its configuration, since the same asset's last track is read again.
  if (setupAudioReaderWithAsset(asset_, static_cast<float>(ms))) startReading();
}

long long AudioFileReaderAppleImpl::getDuration() {
  if (asset_ == nullptr) return 0;
  const MediaTime d = asset_->duration();
  // Guards the division below and makes an unknown duration 0. With value 441000 and timescale
  // 44100 the result is 10000 ms; fractions of a millisecond are cut off.
  if (d.timescale == 0) return 0;
  return d.value * 1000 / d.timescale;
}

// The result points into the buffer and is valid only while the buffer lives. A description with
// zero channels counts as none.
const AudioStreamDescription* AudioFileReaderAppleImpl::getSampleBufferDescription(const MediaSampleBuffer* buffer) {
  if (buffer == nullptr || buffer->description.channels_per_frame == 0) return nullptr;
  return &buffer->description;
}

void AudioFileReaderAppleImpl::decode() {
  // Locked once for the whole step, so the receiver cannot be destroyed between decoding and
  // reporting.
  const auto delegate = delegate_.lock();
  // The output frame is reused by each step, so the previous block is cleared first. Its data may
  // be null, hence the check before memset.
  out_frame_->length = 0;
  if (out_frame_->data != nullptr && out_frame_->capacity > 0) {
    std::memset(out_frame_->data, 0, static_cast<size_t>(out_frame_->capacity));
  }
  std::unique_ptr<MediaSampleBuffer> buffer;
  if (reader_ != nullptr && reader_->status() == MediaAssetReader::Status::kReading) {
    buffer = reader_->copyNextSampleBuffer();
  }
  // No buffer means an error only when the reader says it failed. Everything else, including no
  // reader at all, counts as the end of the file, and is reported again on each further call.
  if (buffer == nullptr) {
    if (reader_ != nullptr && reader_->status() == MediaAssetReader::Status::kFailed) {
      if (delegate != nullptr) delegate->audioFileReaderOnError(this, reader_->error());
    } else {
      is_reading_completed_ = true;
      if (delegate != nullptr) delegate->audioFileReaderDidComplete(this);
    }
    return;
  }
  const AudioStreamDescription* description = getSampleBufferDescription(buffer.get());
  if (description == nullptr) return;
  // One interleaved buffer: 32-bit float becomes 16-bit in place (half the
  // bytes) before it is resampled.
  int bytes = static_cast<int>(buffer->data.size());
  // 32-bit samples are taken as float: 4096 bytes hold 1024 samples and shrink to 2048 bytes.
  // In-place conversion relies on going front to back: sample i is read at byte 4i and written at
  // byte 2i, so no unread sample is overwritten. Other depths pass through and are labelled
  // 16-bit.
  if (description->bits_per_channel == 32) {
    const int samples = bytes / 4;
    fixedPointToSInt16(reinterpret_cast<float*>(buffer->data.data()), reinterpret_cast<short*>(buffer->data.data()),
                       samples);
    bytes = samples * 2;
  }
  // AppendData adds to what the frame holds, so the length is reset to replace the previous step's
  // input.
  input_frame_->length = 0;
  input_frame_->AppendData(buffer->data.data(), bytes);
  input_frame_->sample_rate = static_cast<uint32_t>(description->sample_rate);
  input_frame_->channels = description->channels_per_frame;
  input_frame_->bits_per_sample = 16;
  // The input format is known only once a buffer has arrived, so configuration waits for the first
  // one after an open.
  if (!is_resample_inited_) {
    resampler_->Config(static_cast<int>(description->sample_rate), static_cast<int>(description->channels_per_frame),
                       sample_rate_, channels_);
    is_resample_inited_ = true;
  }
  resampler_->Resample(input_frame_.get(), out_frame_.get());
  // The receiver borrows the frame for this call; the next decode overwrites it.
  if (delegate != nullptr) delegate->audioFileReader(this, out_frame_.get());
}

// ------------------------------------------------------------------ reader

AudioFileReaderApple::AudioFileReaderApple()
    : impl_(std::make_shared<AudioFileReaderAppleImpl>()),
      bridge_(std::make_shared<AudioFileReaderAppleDelegateBridge>()) {
  // The impl holds the bridge weakly, so the bridge_ member is what keeps the receiver alive.
  impl_->setDelegate(bridge_);
}

AudioFileReaderApple::~AudioFileReaderApple() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "Release - AudioFileReaderApple");
}

bool AudioFileReaderApple::Open(const std::string& path) { return impl_->openFile(path); }

void AudioFileReaderApple::Close() { impl_->close(); }

bool AudioFileReaderApple::SeekTo(int64_t ms) {
  // Negative times become 0 before the cast, which would otherwise turn -1 into a huge unsigned
  // value.
  impl_->seekToTimestamp(static_cast<uint64_t>(ms < 0 ? 0 : ms));
  return true;
}

void AudioFileReaderApple::SetOutputAudioParameters(_ZVESampleRate rate, _ZVEChannelsPerSample channels,
                                                    int32_t /*bits*/) {
  // The bit depth is ignored, as the output frame is fixed at 16 bits.
  impl_->setSampleRate(rate, channels);
}

void AudioFileReaderApple::SetDecodeDataCallback(AudioDecodeCallback* callback) { bridge_->setCallback(callback); }

void AudioFileReaderApple::Decode() { impl_->decode(); }

int64_t AudioFileReaderApple::GetDuration(const char* /*path*/) { return impl_->getDuration(); }

}  // namespace zvmorvik::audio
