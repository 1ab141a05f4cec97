#include "api/zv_copyrighted_media_processor.h"

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/class_registry.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

constexpr char kLogFile[] = "project/ios/sdk/morvik/ZVMorvikSDK/audio_effect/ZVCopyrightedMediaProcessor";

bool isCopyrighted(const std::optional<std::string>& path) {
  return path && path->rfind(ZVCopyrightedMediaProcessor::kCopyrightPrefix, 0) == 0;
}

}  // namespace

std::shared_ptr<ZVCopyrightedMedia> ZVCopyrightedMediaProcessor::createMedia(const char* caller) {
  auto instance = platform::ZVClassRegistry::Create(ZVCopyrightedMedia::kClassName);
  if (!instance) {
    zvf_log(kLevelInfo, kLogFile, __LINE__, caller, "ZVCopyrightedMediaProcessor[%p], %s ZVCopyrightedMedia is not found.",
            static_cast<void*>(this), caller);
    return nullptr;
  }
  // An unchecked cast from void: the registered factory must have converted its object to
  // ZVCopyrightedMedia first, or the pointer is misread.
  return std::static_pointer_cast<ZVCopyrightedMedia>(instance);
}

std::optional<std::string> ZVCopyrightedMediaProcessor::getCopyrightedBgmUriIfNeeded(
    const std::optional<std::string>& path) {
  if (!isCopyrighted(path)) return path;
  auto media = createMedia(__func__);
  if (!media || !media->respondsToGetMusicURI()) return path;
  std::optional<std::string> uri = media->getMusicURI(*path);
  if (!uri || uri->empty()) {
    morvik::monitor::OnlineLog(3, "getCopyrightedBgmUriIfNeeded, decrypt CopyRightMusic URI failed with empty result.",
                               "", 0, nullptr);
  }
  return uri;
}

void ZVCopyrightedMediaProcessor::notifyStart(int64_t musicId, const std::optional<std::string>& path) {
  ZVCopyrightedMediaInfo info;
  info.originBgmPath = path;
  info.realBgmPath = getCopyrightedBgmUriIfNeeded(path);
  // Stored for ordinary paths too, and before the report, which looks the id up. Restarting an id
  // replaces its entry and resets its progress timer.
  mediaInfoMap[musicId] = std::move(info);
  reportPlayInfoIfNeeded(musicId, "StartPlay", 0);
}

void ZVCopyrightedMediaProcessor::notifyProgress(int64_t musicId, int64_t currentPosition) {
  reportPlayInfoIfNeeded(musicId, "TimedEvent", currentPosition);
}

void ZVCopyrightedMediaProcessor::notifyPause(int64_t musicId, int64_t currentPosition) {
  reportPlayInfoIfNeeded(musicId, "PausePlay", currentPosition);
}

void ZVCopyrightedMediaProcessor::notifyResume(int64_t musicId, int64_t currentPosition) {
  reportPlayInfoIfNeeded(musicId, "ResumePlay", currentPosition);
}

void ZVCopyrightedMediaProcessor::notifySeek(int64_t musicId, int64_t targetPosition) {
  reportPlayInfoIfNeeded(musicId, "SeekEvent", targetPosition);
}

// The entry stays, so the resolved address is reused and the progress interval runs on across the
// loop.
void ZVCopyrightedMediaProcessor::notifyLoop(int64_t musicId, int64_t endPosition) {
  reportPlayInfoIfNeeded(musicId, "FinishPlay", endPosition);
  reportPlayInfoIfNeeded(musicId, "StartPlay", 0);
}

void ZVCopyrightedMediaProcessor::notifyStop(int64_t musicId, int64_t endPosition) {
  // Reported before the erase; afterwards the id would not be found and the report would be
  // dropped.
  reportPlayInfoIfNeeded(musicId, "FinishPlay", endPosition);
  mediaInfoMap.erase(musicId);
}

void ZVCopyrightedMediaProcessor::reportPlayInfoIfNeeded(int64_t musicId, const char* action, int64_t position) {
  const auto it = mediaInfoMap.find(musicId);
  if (it == mediaInfoMap.end()) return;
  ZVCopyrightedMediaInfo& info = it->second;
  // Tests the original address, since the resolved one need not carry the prefix.
  if (!isCopyrighted(info.originBgmPath)) return;
  if (std::string(action) == "TimedEvent") {
    const uint64_t now = zvf_gettickcount();
    // Unsigned on purpose: the first report (lastReportTs 0) passes at once.
    if (now - info.lastReportTs < kTimedEventIntervalMs) return;
    info.lastReportTs = now;
  }
  auto media = createMedia(__func__);
  if (!media || !media->respondsToUploadMusicPlayInfo()) return;
  media->uploadMusicPlayInfo(action, info.realBgmPath, position);
}

}  // namespace kivo::api
