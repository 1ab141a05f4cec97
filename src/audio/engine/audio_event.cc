/*
 * Creates the process-wide dispatcher on demand and turns a scoped helper into one notification.
 * The helper's constructor writes the message prefix, the producer streams its text after it, and
 * the destructor picks the notify call by level. Creation and deletion share one mutex.
 */
#include "audio/engine/audio_event.h"

#include <atomic>
#include <mutex>

#include "audio/engine/audio_event_codes.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

std::atomic<AudioEventDispatcher*> g_dispatcher{nullptr};

std::mutex& CreationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

AudioEventDispatcher* AudioEventDispatcher::GetInstance() {
  AudioEventDispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (d != nullptr) return d;
  std::lock_guard<std::mutex> lock(CreationMutex());
  // Another thread may have created the dispatcher while this one waited for the lock; without
  // this second load both would create one.
  d = g_dispatcher.load(std::memory_order_acquire);
  if (d == nullptr) {
    d = new AudioEventDispatcher();
    g_dispatcher.store(d, std::memory_order_release);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "AudioEventDispatcher Create");
  }
  return d;
}

// Pointers handed out earlier dangle after this; a later GetInstance builds a new dispatcher.
void AudioEventDispatcher::DestroyInstance() {
  std::lock_guard<std::mutex> lock(CreationMutex());
  AudioEventDispatcher* d = g_dispatcher.exchange(nullptr, std::memory_order_acq_rel);
  if (d == nullptr) return;
  delete d;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "AudioEventDispatcher Destroy");
}

}  // namespace zvmorvik::audio

namespace morvik {

using zvmorvik::audio::AudioEventDispatcher;

AudioEventNotifyHelper::AudioEventNotifyHelper(int level, int code, const char* tag,
                                               const char* user_id)
    : level_(level), code_(code), user_id_(user_id != nullptr ? user_id : "") {
  // Tag "audio|Event|local|" with id "u1" gives "audio|Event|local|u1|"; with an empty id the tag
  // stands alone.
  message << (tag != nullptr ? tag : zvmorvik::audio::kAudioTagDefault) << user_id_;
  if (!user_id_.empty()) message << "|";
}

AudioEventNotifyHelper::~AudioEventNotifyHelper() {
  // Checked before GetInstance, so a dropped level does not create the dispatcher.
  if (level_ < zvmorvik::audio::kAudioLevelEvent || level_ > zvmorvik::audio::kAudioLevelError) {
    return;
  }
  const std::string text = message.str();
  const std::string params = params_.str();
  // The params text goes in as an argument, never as a format.
  AudioEventDispatcher* d = AudioEventDispatcher::GetInstance();
  switch (level_) {
    case zvmorvik::audio::kAudioLevelError:
      d->NotifyError(user_id_.c_str(), code_, text.c_str(), "%s", params.c_str());
      break;
    case zvmorvik::audio::kAudioLevelWarning:
      d->NotifyWarning(user_id_.c_str(), code_, text.c_str(), "%s", params.c_str());
      break;
    // The range check above leaves only level 0 for this branch.
    default:
      d->NotifyEvent(user_id_.c_str(), code_, text.c_str(), "%s", params.c_str());
      break;
  }
}

}  // namespace morvik
