// ZVCopyrightedMediaProcessor: the bridge between the music facade and the
// host's optional licensed-catalogue component. Addresses that begin with
// "CopyRightMusic://" are turned into playable URIs by that component, and
// the play actions of such music (start, progress, pause, resume, seek,
// loop, stop) are reported to it. Without the component, looked up in
// ZVClassRegistry under "ZVCopyrightedMedia", such addresses pass
// unchanged and nothing is reported; other paths never reach it.
//
// Threading: no lock. The notifications run on the music facade's serial
// queue; getCopyrightedBgmUriIfNeeded touches no state and may run on any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kivo::api {

// The host's component. The host registers a factory under
// ZVCopyrightedMedia::kClassName in platform::ZVClassRegistry that returns
// a std::shared_ptr<ZVCopyrightedMedia> (as std::shared_ptr<void>); a new
// instance is made for every call. A method is called only when its
// responds* answers true, so a host implements either or both.
class ZVCopyrightedMedia {
 public:
  static constexpr const char* kClassName = "ZVCopyrightedMedia";

  virtual ~ZVCopyrightedMedia() = default;
  virtual bool respondsToGetMusicURI() const { return false; }
  virtual bool respondsToUploadMusicPlayInfo() const { return false; }
  // The playable URI of a "CopyRightMusic://" address; nothing or an
  // empty text when it cannot be resolved.
  virtual std::optional<std::string> getMusicURI(const std::string& /*address*/) { return std::nullopt; }
  // One play action ("StartPlay", "TimedEvent", "PausePlay", "ResumePlay",
  // "SeekEvent", "FinishPlay") of the music at `bgmUri`, at `playDurationMs`.
  virtual void uploadMusicPlayInfo(const std::string& /*action*/, const std::optional<std::string>& /*bgmUri*/,
                                   int64_t /*playDurationMs*/) {}
};

// What the processor keeps of one started music.
struct ZVCopyrightedMediaInfo {
  std::optional<std::string> originBgmPath;  // as the host gave it
  std::optional<std::string> realBgmPath;    // resolved at start; may be empty or missing
  uint64_t lastReportTs = 0;                 // monotonic ms of the last progress report
};

class ZVCopyrightedMediaProcessor {
 public:
  static constexpr const char* kCopyrightPrefix = "CopyRightMusic://";
  // Progress reports of one music are at least this far apart.
  static constexpr uint64_t kTimedEventIntervalMs = 10000;

  ZVCopyrightedMediaProcessor() = default;
  ZVCopyrightedMediaProcessor(const ZVCopyrightedMediaProcessor&) = delete;
  ZVCopyrightedMediaProcessor& operator=(const ZVCopyrightedMediaProcessor&) = delete;

  // The path to hand to the music player: `path` itself unless it is a
  // copyrighted address that the host's component resolves (an empty or
  // missing answer is logged and handed on as it is).
  std::optional<std::string> getCopyrightedBgmUriIfNeeded(const std::optional<std::string>& path);

  void notifyStart(int64_t musicId, const std::optional<std::string>& path);
  void notifyProgress(int64_t musicId, int64_t currentPosition);
  void notifyPause(int64_t musicId, int64_t currentPosition);
  void notifyResume(int64_t musicId, int64_t currentPosition);
  void notifySeek(int64_t musicId, int64_t targetPosition);
  // "FinishPlay" at the end position, then "StartPlay" at 0.
  void notifyLoop(int64_t musicId, int64_t endPosition);
  // "FinishPlay" at the end position; the id is forgotten.
  void notifyStop(int64_t musicId, int64_t endPosition);

  // Tests: whether an id is tracked.
  bool hasMediaInfo(int64_t musicId) const { return mediaInfoMap.count(musicId) != 0; }

 private:
  void reportPlayInfoIfNeeded(int64_t musicId, const char* action, int64_t position);
  // A new instance of the host's component, or null (logging the not-found
  // line) when none is registered.
  std::shared_ptr<ZVCopyrightedMedia> createMedia(const char* caller);

  std::map<int64_t, ZVCopyrightedMediaInfo> mediaInfoMap;
};

}  // namespace kivo::api
