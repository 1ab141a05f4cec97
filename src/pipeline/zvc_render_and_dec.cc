/*
 * Plays the audio of one remote stream through the shared audio engine and stops, restarts or
 * releases its video decoder as playback and the app's state change. Starting registers two
 * adapters under the stream's ID; the engine calls them, and they pass PCM and playback events to
 * the controller through weak references. The controller then hands PCM to its audio delegate,
 * while passOn tags events with the stream's ID for the notify delegate. init must run before a
 * start, since it creates the adapters. Stopping clears the registrations by ID, so the ID has to
 * be the one used at the start.
 */
#include "pipeline/zvc_render_and_dec.h"

#include <cstdio>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_play_manager.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_render_stats.h"
#include "pipeline/zvc_render_view.h"
#include "platform/app_activation.h"
#include "platform/notification_center.h"
#include "transport/kivo_down_stream_callback.h"
#include "video/codec/zvc_video_decoder.h"

namespace zvmorvik {

// ---- adapters ----

void KIVORemoteAudioStreamDataCallback::OnRemoteStreamPlayoutData(AudioFrame* frame,
                                                                  const std::string& user_id) {
  // Locking keeps the controller alive until the call returns; once it is gone, the frame is
  // dropped.
  if (auto delegate = delegate_.lock()) delegate->onRemoteStreamPlayoutData(frame, user_id);
}

void KIVORemoteAudioEventCallback::notify(int32_t code, const std::string& user_id) {
  if (auto delegate = delegate_.lock()) delegate->onNotifyJitterBufferEvent(code, user_id);
}

void KIVORemoteAudioEventCallback::OnAudioFirstPlay(const std::string& user_id) {
  notify(kEventFirstPlay, user_id);
}

void KIVORemoteAudioEventCallback::OnAudioBlockBegin(const std::string& user_id) {
  notify(kEventBlockBegin, user_id);
}

void KIVORemoteAudioEventCallback::OnAudioBlockEnd(const std::string& user_id) {
  notify(kEventBlockEnd, user_id);
}

// Finds the sink that sends retransmission requests for this user and keeps a weak handle to it,
// so the lookup runs again only after that sink has gone.
void KIVORemoteAudioEventCallback::OnRequestNack(const std::string& user_id,
                                                 const std::vector<uint32_t>& seqs) {
  std::shared_ptr<SinkManager::ISink> wrapper;
  {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    wrapper = sink_.lock();
    if (!wrapper) {
      std::weak_ptr<SinkManager::ISink> handle;
      long extra = 0;
      // A failed lookup leaves no usable handle behind, so the next request simply tries again.
      if (!ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, user_id, 1, handle, extra)) {
        return;
      }
      sink_ = handle;
      wrapper = handle.lock();
    }
  }
  // From here sinkMutex_ is released, so a slow send does not hold up another thread that needs
  // the handle.
  auto target = wrapper ? wrapper->get() : nullptr;
  if (!target || seqs.empty()) return;
  // Registered as the stream's IAudioSendARQRequest facet.
  static_cast<IAudioSendARQRequest*>(target.get())->OnSendAudioARQRequest(seqs);
}

// ---- controller ----

ZVCRenderAndDec::ZVCRenderAndDec() = default;

// The observer blocks hold only weak references, so a notification that arrives during destruction
// fails its lock and does nothing.
ZVCRenderAndDec::~ZVCRenderAndDec() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "ZVCRenderAndDec:%p dealloc", static_cast<void*>(this));
  for (uint64_t token : observers_) kivo::platform::NotificationCenter::Default().RemoveObserver(token);
}

// Kept apart from the constructor because weak_from_this() yields an empty reference until a
// shared_ptr owns the object. Run it once per object: each call adds another pair of observers.
void ZVCRenderAndDec::init() {
  renderStats_ = std::make_shared<ZVCRenderStats>();
  renderStats_->blockThreshold = kBlockThresholdMs;
  decodeQueue_ = kivo::platform::DispatchQueue::Create(kDecodeQueueName);
  playoutCallback_ = std::make_shared<KIVORemoteAudioStreamDataCallback>(
      std::weak_ptr<ZVIRemoteAudioStreamDelegate>(weak_from_this()));
  audioEventCallback_ = std::make_shared<KIVORemoteAudioEventCallback>(
      std::weak_ptr<ZVIRemoteAudioEventDelegate>(weak_from_this()));
  ZVCAppActivationMonitor::start();
  std::weak_ptr<ZVCRenderAndDec> weak = weak_from_this();
  auto& center = kivo::platform::NotificationCenter::Default();
  observers_.push_back(center.AddObserver(ZVCAppDidEnterBackground, [weak](const kivo::platform::Notification&) {
    if (auto self = weak.lock()) self->onAppDidEnterBackground();
  }));
  observers_.push_back(center.AddObserver(ZVCAppWillEnterForeground, [weak](const kivo::platform::Notification&) {
    if (auto self = weak.lock()) self->onAppWillEnterForeground();
  }));
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "ZVCRenderAndDec:%p init", static_cast<void*>(this));
}

void ZVCRenderAndDec::setID(const std::string& id) {
  if (renderStats_) renderStats_->setID(id);
  if (auto view = renderView()) view->setID(id);
  // The decoder's ID is changed on the decode queue, not on the caller's thread, so it may still
  // be the old one when setID returns. Before init there is no queue and this step is skipped.
  if (decodeQueue_) {
    std::weak_ptr<ZVCRenderAndDec> weak = weak_from_this();
    decodeQueue_->Async([weak, id] {
      if (auto self = weak.lock()) self->updateDecoderUserId(id);
    });
  }
  ZVCModule::setID(id);
}

int32_t ZVCRenderAndDec::startForRealTimePlay(bool realTime) {
  isPlaying_ = true;
  isH265_ = false;
  frameDecErrCount_ = 0;
  // The video decoder comes with the first render of the stream
  // (renderToView) or startVideo: a member that only sends audio, or whose
  // video nobody views, opens none.
  releaseDecoder();
  const std::string user = getID();
  audio::AudioEngine* engine = audioEngine();
  // Both callbacks are in place before StartRemoteAudio, so an early first-play event or frame is
  // not missed.
  engine->SetRemoteStreamDataCallback(user, playoutCallback_);
  engine->SetRemoteAudioEventCallback(user, audioEventCallback_);
  audio::AudioPlayManager::GetInstance()->StartRemoteAudio(user, realTime, sessionId_);
  return 0;
}

// Undoes startForRealTimePlay: audio stops first, then empty callbacks replace the adapters. With
// `keep` true the render stays attached, though the decoder is released either way.
void ZVCRenderAndDec::stopKeepLastFrame(bool keep) {
  const std::string user = getID();
  audio::AudioPlayManager::GetInstance()->StopRemoteAudio(user, sessionId_);
  audio::AudioEngine* engine = audioEngine();
  engine->SetRemoteStreamDataCallback(user, {});
  engine->SetRemoteAudioEventCallback(user, {});
  isPlaying_ = false;
  releaseDecoder();
  if (!keep) removeRender();
}

void ZVCRenderAndDec::stop() {
  stopKeepLastFrame(false);
  // stopKeepLastFrame leaves the codec flag as it was; only a full stop or a new start clears it.
  isH265_ = false;
}

void ZVCRenderAndDec::setVolume(int32_t volume) {
  volume_ = volume;
  audioEngine()->SetRemotePlayoutVolume(getID(), volume);
}

void ZVCRenderAndDec::setMuteInSpeaker(bool mute) {
  muteInSpeaker_ = mute;
  audioEngine()->MuteRemoteAudioInSpeaker(getID(), mute);
}

uint32_t ZVCRenderAndDec::volumeLevel() {
  return static_cast<uint32_t>(audioEngine()->GetRemotePlayoutVolumeLevel(getID()));
}

void ZVCRenderAndDec::setAudioCallbackDataFormat(const audio::DataCallbackFormat* format) {
  if (format) audioEngine()->SetPlayoutDataCallbackFormat(*format);
}

audio::AudioEngine* ZVCRenderAndDec::audioEngine() { return audio::AudioEngine::GetInstance(); }

void ZVCRenderAndDec::setAudioMode(int64_t mode) {
  // Any mode other than 1 selects route 0, so 2 or -1 gives 0.
  audioEngine()->SetAudioRoute(mode == 1 ? 1 : 0);
}

int32_t ZVCRenderAndDec::audioCacheDuration() { return static_cast<int32_t>(intValueForKey(2007)); }
int32_t ZVCRenderAndDec::videoCacheDuration() { return static_cast<int32_t>(intValueForKey(6104, 2)); }
int32_t ZVCRenderAndDec::videoCacheFrameCount() { return static_cast<int32_t>(intValueForKey(6105, 2)); }
int32_t ZVCRenderAndDec::videoDecCacheFrameCount() { return static_cast<int32_t>(intValueForKey(6106, 2)); }
int32_t ZVCRenderAndDec::avPlayInterval() { return static_cast<int32_t>(intValueForKey(6107, 2)); }
int32_t ZVCRenderAndDec::avNetRecvInterval() { return static_cast<int32_t>(intValueForKey(6108, 2)); }
int32_t ZVCRenderAndDec::audioJitter() { return static_cast<int32_t>(intValueForKey(2018)); }
float ZVCRenderAndDec::cacheThreshold() {
  // Dividing as double keeps the fraction: 1500 gives 1.5, where integer division would give 1.
  return static_cast<float>(static_cast<double>(intValueForKey(2021)) / 1000.0);
}

// With values 3 and 4 the text is "0|3,4|48000,2"; the last pair is constant, not read from the
// stream. Even two full-width negative integers need only 34 bytes with the terminator, so nothing
// is cut off.
std::string ZVCRenderAndDec::audioInfo() {
  char text[96];
  std::snprintf(text, sizeof(text), "0|%d,%d|%d,%d", static_cast<int>(intValueForKey(2019)),
                static_cast<int>(intValueForKey(2020)), 48000, 2);
  setAudioInfo(text);
  return text;
}

void ZVCRenderAndDec::setAudioInfo(const std::string& info) {
  std::lock_guard<std::mutex> lock(infoMutex_);
  audioInfo_ = info;
}

void ZVCRenderAndDec::onRemoteStreamPlayoutData(AudioFrame* frame, const std::string& /*userId*/) {
  // The length is tested while still signed; a negative one cast to size_t would become a huge
  // span.
  if (!frame || !frame->data || frame->length <= 0) return;
  auto delegate = audioPlayDataDelegate_.load().lock();
  if (!delegate) return;
  // Both spans point into the frame without copying, so a delegate that needs the bytes after the
  // call must copy them.
  const std::span<const uint8_t> pcm(frame->data, static_cast<size_t>(frame->length));
  const std::span<const uint8_t> extra(frame->extra_data.cdata(), frame->extra_data.size());
  delegate->onAudioPlayData(pcm, frame->timestamp_ms, static_cast<int32_t>(frame->sample_rate),
                            static_cast<int32_t>(frame->channels), extra);
}

void ZVCRenderAndDec::onNotifyJitterBufferEvent(int32_t code, const std::string& /*userId*/) {
  onNotifyEvent(code, json::Object());
}

void ZVCRenderAndDec::passOn(int32_t eventId, const json::Object& params) {
  auto delegate = notifyDelegate_.load().lock();
  if (!delegate) return;
  // Works on a copy because `params` is const; an "ID" entry already present is overwritten.
  json::Object withId = params;
  withId["ID"] = json::Value(getID());
  delegate->onNotifyEvent(eventId, withId);
}

void ZVCRenderAndDec::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate) {
  // Only a weak reference is stored, so the caller must keep the delegate alive; events are
  // dropped once it is gone.
  notifyDelegate_.store(std::move(delegate));
}

void ZVCRenderAndDec::setAudioPlayDataDelegate(std::weak_ptr<ZVIAudioPlayDataDelegate> delegate) {
  audioPlayDataDelegate_.store(std::move(delegate));
}

void ZVCRenderAndDec::onAppDidEnterBackground() {
  // The decoder is stopped but not released, so that the return to the foreground can restart the
  // same one.
  if (auto decoder = videoDecoder()) decoder->stop();
  if (!renderStats_) return;
  renderStats_->resetPeriodStatistics();
  renderStats_->enableReport(false);
}

void ZVCRenderAndDec::onAppWillEnterForeground() {
  if (auto decoder = videoDecoder()) {
    decoder->start(isH265_);
    // A restarted decoder has no reference frames, so it needs a key frame before it can decode
    // predicted ones.
    requestKeyFrameNow();
  }
  if (!renderStats_) return;
  // Cleared again before reporting resumes, so the first period starts at the return to the
  // foreground.
  renderStats_->resetPeriodStatistics();
  renderStats_->enableReport(true);
}

}  // namespace zvmorvik
