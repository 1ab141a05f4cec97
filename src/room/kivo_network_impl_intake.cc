// Encoded-frame intake: the encoder sink hooks, the encoded-data listener,
// the pending list that holds frames until the room is entered, and the
// first-frame reports. onVideoEnc/onAudioEnc/PushVideo run on encoder (or
// API) threads: they read the up-stream slots atomically and touch the
// pending list under its mutex; reports move to the work loop.
#include <mutex>

#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_time.h"
#include "room/kivo_network_impl.h"
#include "transport/udt_pack_helper.h"
#include "transport/up_stream.h"
#include "video/codec/zv_codec_data_processing_callback.h"
#include "video/codec/zvs_video_frame.h"

#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

// One frame waiting for the room: audio for type 1, video otherwise.
struct PendingFrame {
  KivoStreamType type = KivoStreamTypeNone;
  ZVSAudioFrame audio;
  ZVSVideoFrame video;
};

namespace {

constexpr const char kRoomLevelId[] = "18446744073709551615";
constexpr uint32_t kAnchorRole = 20;
constexpr uint32_t kAudienceRole = 21;

// Room cores holding a host listener. The packet mark is process-wide and
// on while any of them holds one, so one core dropping its listener (or
// going away with it) neither leaves the mark behind nor takes it from
// another core that still transforms its media.
std::mutex g_listening_cores_mutex;
int g_listening_cores = 0;  // guarded by g_listening_cores_mutex

void CountListeningCore(int delta) {
  std::lock_guard<std::mutex> lock(g_listening_cores_mutex);
  g_listening_cores += delta;
  KIVOCustomUdtTlvHead::enableCustomEncryption.store(g_listening_cores > 0);
}

// First-sent flag index: big, small, sub video, audio.
int FirstSentIndex(int type) {
  switch (type) {
    case KivoStreamTypeBigVideo: return 0;
    case KivoStreamTypeSmallVideo: return 1;
    case KivoStreamTypeSubVideo: return 2;
    case KivoStreamTypeAudio: return 3;
    default: return -1;
  }
}

}  // namespace

void KIVONetworkImpl::MakeEncoderSinkHooks() {
  auto video = std::make_shared<VideoSinkHook>();
  video->HookSink(weak_from_this(), &KIVONetworkImpl::onVideoEnc);
  auto audio = std::make_shared<AudioSinkHook>();
  audio->HookSink(weak_from_this(), &KIVONetworkImpl::onAudioEnc);
  video_sink_hook_ = std::move(video);
  audio_sink_hook_ = std::move(audio);
}

void KIVONetworkImpl::DropEncoderSinkHooks() {
  auto* sinks = ZVCSinkManager::Instance();
  if (video_sink_hook_) {
    for (unsigned long long type : {2ull, 3ull, 7ull}) {
      sinks->Unreg(SINK_VIDEO_ENCODE_COMPLETE, std::static_pointer_cast<IVideoEncodeComplete>(video_sink_hook_),
                   kLocalSinkUserId, type);
    }
    video_sink_hook_->UnhookSink();
  }
  if (audio_sink_hook_) {
    sinks->Unreg(SINK_AUDIO_ENCODE_COMPLETE, std::static_pointer_cast<IAudioEncodeComplete>(audio_sink_hook_),
                 kLocalSinkUserId, 1);
    audio_sink_hook_->UnhookSink();
  }
  video_sink_hook_.reset();
  audio_sink_hook_.reset();
}

void KIVONetworkImpl::ResetIntakeState() {
  for (auto& flag : first_sent_) flag.store(false);
  std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
  pending_overflow_logged_ = false;
}

size_t KIVONetworkImpl::pendingFrameCount() {
  std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
  return pending_frames_.size();
}

std::vector<int> KIVONetworkImpl::pendingFrameTypes() {
  std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
  std::vector<int> types;
  for (const auto& entry : pending_frames_) {
    types.push_back(entry->type == KivoStreamTypeAudio ? 1 : entry->video.frame_type * 100 + entry->type);
  }
  return types;
}

namespace {

// Appends `entry`, first dropping the oldest entry of its kind when that
// kind is at its bound. Returns true when something was dropped.
bool AppendBounded(std::list<std::shared_ptr<PendingFrame>>& list, std::shared_ptr<PendingFrame> entry,
                   size_t maxAudio, size_t maxVideo) {
  const bool audio = entry->type == KivoStreamTypeAudio;
  size_t count = 0;
  auto oldest = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (((*it)->type == KivoStreamTypeAudio) != audio) continue;
    if (oldest == list.end()) oldest = it;
    ++count;
  }
  bool dropped = false;
  if (count >= (audio ? maxAudio : maxVideo) && oldest != list.end()) {
    list.erase(oldest);
    dropped = true;
  }
  list.push_back(std::move(entry));
  return dropped;
}

}  // namespace

void KIVONetworkImpl::onVideoEnc(const ZVSVideoFrame& frame) {
  ZVSVideoFrame copy = frame;
  if (auto bridge = codec_bridge_.load()) {
    bridge->didEncodeVideo(copy.data, static_cast<KivoStreamType>(copy.stream_type));
  }
  long long distance = 0;
  if (copy.profile_type >= 11 && copy.profile_type <= 13) {
    distance = copy.gop_frame_index - copy.ref_frame_index;
    if (copy.gop_frame_index < copy.ref_frame_index) distance += 256;
  }
  ZVCStatusRecorder::sharedInstance()->setValue(kRoomLevelId, ZVCStatusRecorder::MakeKey(13007, copy.stream_type),
                                                distance);
  if (intake_role_.load(std::memory_order_relaxed) == kAudienceRole) return;
  if (copy.stream_type == KivoStreamTypeSubVideo) {
    sub_video_active_ms_ = zvf_gettickcount();
  } else if (copy.stream_type == KivoStreamTypeBigVideo || copy.stream_type == KivoStreamTypeSmallVideo) {
    video_active_ms_ = zvf_gettickcount();
  }
  if (state_ == Statu_InRoom && room_num_ != 0 && location_ != 0) {
    SendAllCache();
    const int type = copy.stream_type;
    if (type != KivoStreamTypeBigVideo && type != KivoStreamTypeSmallVideo && type != KivoStreamTypeSubVideo) {
      ROOM_LOG(kLevelWarn, "KIVONetwork: onVideoEnc unknown stream type:%d", type);
      return;
    }
    if (auto up = UpStreamOf(type)) {
      onStreamFirstSent(type);
      up->SendVideoFrame(copy);
    }
    return;
  }
  auto entry = std::make_shared<PendingFrame>();
  entry->type = static_cast<KivoStreamType>(copy.stream_type);
  const bool big_idr = copy.stream_type == KivoStreamTypeBigVideo && copy.frame_type == 0;
  entry->video = std::move(copy);
  std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
  // Everything before a big-video key frame is useless to a receiver.
  if (big_idr) pending_frames_.clear();
  if (AppendBounded(pending_frames_, std::move(entry), kMaxPendingAudioFrames, kMaxPendingVideoFrames) &&
      !pending_overflow_logged_) {
    pending_overflow_logged_ = true;
    ROOM_LOG(kLevelWarn, "KIVONetwork: pending frames full, dropping the oldest (audio %zu, video %zu at most)",
             kMaxPendingAudioFrames, kMaxPendingVideoFrames);
  }
}

void KIVONetworkImpl::PushVideo(const ZVSVideoFrame& frame) { onVideoEnc(frame); }

void KIVONetworkImpl::onAudioEnc(const ZVSAudioFrame& frame) {
  if (intake_role_.load(std::memory_order_relaxed) == kAudienceRole) return;
  if (state_ == Statu_InRoom && room_num_ != 0 && location_ != 0) {
    SendAllCache();
    if (auto up = UpStreamOf(KivoStreamTypeAudio)) {
      onStreamFirstSent(KivoStreamTypeAudio);
      up->SendAudioFrame(frame);
    }
    return;
  }
  auto entry = std::make_shared<PendingFrame>();
  entry->type = KivoStreamTypeAudio;
  entry->audio = frame;
  std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
  if (AppendBounded(pending_frames_, std::move(entry), kMaxPendingAudioFrames, kMaxPendingVideoFrames) &&
      !pending_overflow_logged_) {
    pending_overflow_logged_ = true;
    ROOM_LOG(kLevelWarn, "KIVONetwork: pending frames full, dropping the oldest (audio %zu, video %zu at most)",
             kMaxPendingAudioFrames, kMaxPendingVideoFrames);
  }
}

void KIVONetworkImpl::SendAllCache() {
  std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
  if (pending_frames_.empty()) return;
  for (const auto& entry : pending_frames_) {
    auto up = UpStreamOf(entry->type);
    if (!up) continue;
    onStreamFirstSent(entry->type);
    if (entry->type == KivoStreamTypeAudio) {
      up->SendAudioFrame(entry->audio);
    } else {
      up->SendVideoFrame(entry->video);
    }
  }
  pending_frames_.clear();
}

void KIVONetworkImpl::DropStalePendingAudio() {
  // Flushed with the next encoded frame, the audio of seconds spent
  // entering (again, after a lost link or a service that removed the
  // member, or for the first time while already publishing) went out in
  // one burst: the receivers started that much late and took seconds
  // to catch up. Timestamps are the encoder's ms; differences wrap.
  std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
  bool any = false;
  uint32_t newest = 0;
  for (const auto& entry : pending_frames_) {
    if (entry->type != KivoStreamTypeAudio) continue;
    newest = entry->audio.timestamp_ms;
    any = true;
  }
  if (!any) return;
  size_t dropped = 0;
  for (auto it = pending_frames_.begin(); it != pending_frames_.end();) {
    if ((*it)->type == KivoStreamTypeAudio && newest - (*it)->audio.timestamp_ms > kReenterPendingAudioMs) {
      it = pending_frames_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped > 0) ROOM_LOG(kLevelInfo, "KIVONetwork: dropped %zu audio frames encoded before the room was entered", dropped);
}

void KIVONetworkImpl::DropPendingVideo() {
  // Flushed with the next encoded frame or the first enter, the pictures
  // of a stay's gap or of the wait for the room (all of them since the last
  // key frame, up to 5 s) reached the receivers in one burst, which then
  // showed seconds-old pictures and played them out at their pace behind
  // the live ones.
  bool big = false, sub = false;
  size_t dropped = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
    for (auto it = pending_frames_.begin(); it != pending_frames_.end();) {
      const KivoStreamType type = (*it)->type;
      if (type == KivoStreamTypeAudio) {
        ++it;
        continue;
      }
      big = big || type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo;
      sub = sub || type == KivoStreamTypeSubVideo;
      it = pending_frames_.erase(it);
      ++dropped;
    }
  }
  if (dropped == 0) return;
  ROOM_LOG(kLevelInfo, "KIVONetwork: dropped %zu video frames encoded before the room was entered", dropped);
  if (big) RequestLocalKeyFrame(&big_rps_sink_, KivoStreamTypeBigVideo);
  if (sub) RequestLocalKeyFrame(&sub_rps_sink_, KivoStreamTypeSubVideo);
}

void KIVONetworkImpl::onStreamFirstSent(int streamType) {
  const int index = FirstSentIndex(streamType);
  if (index < 0 || first_sent_[index].load()) return;
  RunOnWork([index, streamType](KIVONetworkImpl& self) {
    if (self.first_sent_[index].exchange(true)) return;
    if (streamType == KivoStreamTypeAudio) {
      self.CallDelegate([](Delegate& d) { d.onSendFirstLocalAudioFrame(); });
    } else {
      self.CallDelegate([streamType](Delegate& d) { d.onSendFirstLocalVideoFrame(streamType); });
    }
  });
}

void KIVONetworkImpl::setEncodedDataProcessingListener(void* listener) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: setEncodedDataProcessingListener %p", listener);
  auto* host = static_cast<morvik::IZVMorvikEncodedDataProcessingListener*>(listener);
  if (host) {
    if (auto bridge = codec_bridge_.load()) {
      bridge->reset(host);
      return;
    }
    auto bridge = std::make_shared<morvik::basic::ZVCodecDataProcessingCallback>();
    bridge->reset(host);
    if (!codec_bridge_.exchange(bridge)) CountListeningCore(1);
    // Handing the bridge to the remote users' streams and to the audio
    // engine's local stream belongs to the stages that build them.
    return;
  }
  DropEncodedDataListener();
}

void KIVONetworkImpl::DropEncodedDataListener() {
  if (auto bridge = codec_bridge_.exchange(nullptr)) {
    bridge->reset(nullptr);
    CountListeningCore(-1);
  }
}

}  // namespace zvmorvik
