// The reader choice and the clip cache of AudioBGMPlayer.
#include "audio/effects/music/audio_bgm_player.h"

#include <map>
#include <mutex>

#include "audio/effects/music/audio_ffmpeg.h"
#include "audio/effects/music/audio_file_reader_apple.h"
#include "audio/effects/music/audio_pcm_reader.h"
#include "base/log/zvc_log.h"
#include "base/util/str_util.h"

namespace zvmorvik::audio {

namespace {
constexpr char kTag[] = "AudioEngine : AudioBGMPlayer";
constexpr size_t kClipCacheCapacity = 10;
}  // namespace

LruCache<std::string, std::shared_ptr<AudioFrame>>& AudioBGMPlayer::bgm_cache_ =
    *new LruCache<std::string, std::shared_ptr<AudioFrame>>(kClipCacheCapacity);

namespace {

// The stamp of the local file each cached clip was decoded from, by cache
// key. Entries outlive their clip's eviction; the map is emptied when it
// grows past a few times the cache (a clip without its stamp is decoded
// again, nothing worse).
std::mutex& StampMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::map<std::string, kivo::platform::FileStamp>& ClipStamps() {
  static auto* stamps = new std::map<std::string, kivo::platform::FileStamp>();
  return *stamps;
}
constexpr size_t kMaxClipStamps = 64;

}  // namespace

std::shared_ptr<AudioFrame> AudioBGMPlayer::FindCachedClip(const std::string& path) {
  std::shared_ptr<AudioFrame> clip = bgm_cache_.find(path);
  if (clip == nullptr) return nullptr;
  const std::optional<kivo::platform::FileStamp> now = kivo::platform::StampOfFile(TrimFileScheme(path));
  std::optional<kivo::platform::FileStamp> then;
  {
    std::lock_guard<std::mutex> lock(StampMutex());
    if (auto it = ClipStamps().find(path); it != ClipStamps().end()) then = it->second;
  }
  // Not a local file (a stream, a clip put in by hand) and not stamped:
  // the location alone names the clip.
  if (now == then) return clip;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s cached bgm dropped, the file changed, url: %s", kTag,
          path.c_str());
  bgm_cache_.erase(path);
  std::lock_guard<std::mutex> lock(StampMutex());
  ClipStamps().erase(path);
  return nullptr;
}

void AudioBGMPlayer::CacheClip(const std::string& path, std::shared_ptr<AudioFrame> clip,
                               const std::optional<kivo::platform::FileStamp>& stamp) {
  {
    std::lock_guard<std::mutex> lock(StampMutex());
    if (ClipStamps().size() >= kMaxClipStamps) ClipStamps().clear();
    if (stamp) {
      ClipStamps()[path] = *stamp;
    } else {
      ClipStamps().erase(path);
    }
  }
  bgm_cache_.put(path, std::move(clip));
}

std::unique_ptr<AudioFileReader> AudioBGMPlayer::CreateFileReader(const std::string& path) {
  std::shared_ptr<AudioFrame> clip = FindCachedClip(path);
  if (clip != nullptr) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s used cached bgm, url: %s", kTag, path.c_str());
    return std::make_unique<AudioPcmReader>(clip);
  }
  auto ffmpeg = std::make_unique<AudioFFmpeg>();
  if (ffmpeg->Open(TrimFileScheme(path))) return ffmpeg;
  ffmpeg.reset();
  return std::make_unique<AudioFileReaderApple>();
}

std::string AudioBGMPlayer::TrimFileScheme(const std::string& path) {
  static const std::string& kScheme = *new std::string("file://");  // never destroyed
  return str_util<std::string>::istarts_with(path, kScheme) ? path.substr(kScheme.size()) : path;
}

int64_t AudioBGMPlayer::GetDurationByPath(const std::string& path) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s GetDurationByPath", kTag);
  std::unique_ptr<AudioFileReader> reader = CreateFileReader(path);
  if (path.find("CopyRightMusic://") == std::string::npos && !reader->Open(TrimFileScheme(path))) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s GetDurationByPath open failed, url: %s", kTag,
            path.c_str());
    return -1;
  }
  const int64_t duration = reader->GetDuration(path.c_str());
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s GetDurationByPath open, duration = %d", kTag,
          static_cast<int>(duration));
  return duration;
}

}  // namespace zvmorvik::audio
