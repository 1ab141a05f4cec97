// The server configuration: the built-in play defaults and the query after
// the access answer (and after a role change), the answer that tunes every
// remote stream and hands the audio and video settings to the API layer,
// the online-log switch and the log-upload limits, and the audio cache
// type the API layer sets. Everything runs on the work loop.
#include <memory>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/status/zvc_status_recorder.h"
#include "room/kivo_network_impl.h"
#include "room/kivo_network_records.h"
#include "signaling/records/jq_query_records.h"
#include "telemetry/log_uploader.h"
#include "telemetry/online_log.h"
#include "transport/kivo_down_stream.h"
#include "transport/udt_pack_helper.h"

// Keeps one play configuration in play_config_, guarded by down_stream_mutex_, and hands copies of
// it to the remote streams whenever it changes. QueryConfigBody first fills it with the defaults
// for the current role and sends the query. onRequestQueryConfig then merges the server's values
// over those defaults. SelectCacheBoundsLocked decides whether the anchor or the audience cache
// bounds are the active pair. Writes happen under the mutex, while calls into streams, delegate
// and telemetry come after it is released. The audio and video parts of the answer are not kept
// here but converted and passed on to the delegate.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// The largest uint64 value as decimal text. The video block status is filed under it because the
// value belongs to the whole configuration, not to one member.
constexpr const char* kAllUsersId = "18446744073709551615";
// Log-upload limits when the server gives none: uploads on, 10 uploads,
// 10 MiB of log.
constexpr uint32_t kFallbackUploadCount = 10;
constexpr uint32_t kFallbackLogSize = 10485760;

// " <label>:<value>" pieces of one online-log line.
void Append(std::string* line, const char* label, uint64_t value) {
  *line += label;
  *line += std::to_string(value);
}

// Copies the wire record into the API layer's struct field by field, so a new server field has no
// effect until it is added here. One value is not a plain copy: enable_inbandfec becomes 0 while
// custom encryption is on. That switch is read at conversion time, so turning encryption on later
// changes the delivered value no earlier than the next server answer.
KIVOAudioServerConfig AudioServerConfig(const JQ_AudioConfig& a) {
  KIVOAudioServerConfig c;
  c.audiounit_iobuffer_duration_factor = a.audiounit_iobuffer_duration_factor;
  c.enable_sync_3A = a.enable_sync_3A;
  c.aec_level = a.aec_level;
  c.ans_level = a.ans_level;
  c.agc_level = a.agc_level;
  c.enable_opensles = a.enable_opensles;
  c.enable_auto_restart_device = a.enable_auto_restart_device;
  c.device_auto_restart_interval = a.device_auto_restart_interval;
  c.audio_16k_package_strategy = a.audio_16k_package_strategy;
  c.audio_max_selected_play_streams = a.audio_max_selected_play_streams;
  c.support_low_latency_samplerate = a.support_low_latency_samplerate;
  c.low_latency_samplerate_block_time = a.low_latency_samplerate_block_time;
  // In-band FEC would carry the clear payload of a custom-encrypted frame.
  c.enable_inbandfec =
      KIVOCustomUdtTlvHead::enableCustomEncryption.load(std::memory_order_relaxed) ? 0 : a.enable_inbandfec;
  c.enable_inactivate_audio_session = a.enable_inactivate_audio_session;
  c.win_audio_config.agc_strategy = a.win_audio_config.agc_strategy;
  c.win_audio_config.agc_init_gain = a.win_audio_config.agc_init_gain;
  c.win_audio_config.agc_max_gain = a.win_audio_config.agc_max_gain;
  c.win_audio_config.engine_solution = a.win_audio_config.engine_solution;
  c.win_audio_config.device_switch_strategy = a.win_audio_config.device_switch_strategy;
  c.enable_audio_device_blacklist = a.enable_audio_device_blacklist;
  c.enable_audio_device_3A_control = a.enable_audio_device_3A_control;
  c.enable_obra = a.enable_obra;
  c.enable_audio_abnormal_detection = a.enable_audio_abnormal_detection;
  c.force_voip_when_capture_only = a.force_voip_when_capture_only;
  // The record wraps this setting in a nested message, while the API struct takes the bare number.
  c.android_audio_config = a.android_audio_config.uint32_android_audio_1;
  c.enable_hook_audio_session = a.enable_hook_audio_session;
  c.msg_force_audio_quality.uint32_audio_samplerate = a.msg_force_audio_quality.uint32_audio_samplerate;
  c.msg_force_audio_quality.uint32_audio_channel = a.msg_force_audio_quality.uint32_audio_channel;
  c.msg_force_audio_quality.uint32_audio_bitrate = a.msg_force_audio_quality.uint32_audio_bitrate;
  c.msg_force_audio_quality.uint32_encode_mode = a.msg_force_audio_quality.uint32_encode_mode;
  c.msg_force_audio_quality.uint32_system_volume_type = a.msg_force_audio_quality.uint32_system_volume_type;
  return c;
}

// Works from the converted struct rather than the raw answer, so the line shows what the delegate
// receives. If the server sends enable_inbandfec 1 while custom encryption is on, the line reads
// 0.
std::string AudioConfigLine(const KIVOAudioServerConfig& c) {
  std::string line = "KIVONetwork: onRequestQueryConfig, audio config,";
  Append(&line, " audiounit_iobuffer_duration_factor:", c.audiounit_iobuffer_duration_factor);
  Append(&line, " enable_sync_3A:", c.enable_sync_3A);
  Append(&line, " aec_level:", c.aec_level);
  Append(&line, " ans_level:", c.ans_level);
  Append(&line, " agc_level:", c.agc_level);
  Append(&line, " enable_opensles:", c.enable_opensles);
  Append(&line, " enable_auto_restart_device:", c.enable_auto_restart_device);
  Append(&line, " device_auto_restart_interval:", c.device_auto_restart_interval);
  Append(&line, " audio_16k_package_strategy:", c.audio_16k_package_strategy);
  Append(&line, " audio_max_selected_play_streams:", c.audio_max_selected_play_streams);
  Append(&line, " support_low_latency_samplerate:", c.support_low_latency_samplerate);
  Append(&line, " low_latency_samplerate_block_time:", c.low_latency_samplerate_block_time);
  Append(&line, " enable_inactivate_audio_session:", c.enable_inactivate_audio_session);
  Append(&line, " enable_inbandfec:", c.enable_inbandfec);
  Append(&line, " win_audio_config.agc_strategy:", c.win_audio_config.agc_strategy);
  Append(&line, " win_audio_config.agc_init_gain:", c.win_audio_config.agc_init_gain);
  Append(&line, " win_audio_config.agc_max_gain:", c.win_audio_config.agc_max_gain);
  Append(&line, " win_audio_config.engine_solution:", c.win_audio_config.engine_solution);
  Append(&line, " win_audio_config.device_switch_strategy:", c.win_audio_config.device_switch_strategy);
  Append(&line, " enable_audio_device_blacklist:", c.enable_audio_device_blacklist);
  Append(&line, " enable_audio_device_3A_control:", c.enable_audio_device_3A_control);
  Append(&line, " enable_obra:", c.enable_obra);
  Append(&line, " enable_audio_abnormal_detection:", c.enable_audio_abnormal_detection);
  Append(&line, " force_voip_when_capture_only:", c.force_voip_when_capture_only);
  Append(&line, " enable_hook_audio_session:", c.enable_hook_audio_session);
  Append(&line, " msg_force_audio_quality.uint32_audio_samplerate:",
         c.msg_force_audio_quality.uint32_audio_samplerate);
  Append(&line, " msg_force_audio_quality.uint32_audio_channel:", c.msg_force_audio_quality.uint32_audio_channel);
  Append(&line, " msg_force_audio_quality.uint32_audio_bitrate:", c.msg_force_audio_quality.uint32_audio_bitrate);
  Append(&line, " msg_force_audio_quality.uint32_encode_mode:", c.msg_force_audio_quality.uint32_encode_mode);
  Append(&line, " msg_force_audio_quality.uint32_system_volume_type:",
         c.msg_force_audio_quality.uint32_system_volume_type);
  return line;
}

}  // namespace

// Takes a snapshot of the configuration and the stream list under the mutex, then calls the
// streams without it. The shared pointers keep a stream alive even if its entry leaves
// down_streams_ in between. Call it after releasing the mutex: because the mutex is recursive, a
// caller that still holds it would not block, but would keep it locked through the stream calls.
void KIVONetworkImpl::PushPlayConfigToStreams() {
  std::vector<std::shared_ptr<KIVODownStream>> streams;
  _KIVOCommonPlayConfigParam config;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    config = play_config_;
    for (const auto& [account, info] : down_streams_) {
      // An entry can exist without a stream, and such entries are skipped.
      if (info.stream) streams.push_back(info.stream);
    }
  }
  for (const auto& stream : streams) stream->SetCommonPlayConfig(config, false);
}

// Called with the default value when the query goes out and again with the merged value after a
// successful answer, so the status follows what the streams were given.
void KIVONetworkImpl::SetVideoBlockStatus(uint32_t videoBlock) {
  ZVCStatusRecorder::sharedInstance()->setValue(kAllUsersId, 17020, static_cast<long long>(videoBlock));
}

// onRequestChangeRole also calls this, after it has settled enter_param_.role, so the body picks
// the defaults for the new role.
void KIVONetworkImpl::requestQueryConfig() {
  RunOnWork([](KIVONetworkImpl& self) { self.QueryConfigBody(); });
}

// Pushes the defaults before asking the server, so the streams have values to work with until the
// answer comes. They also stay in force when the answer is a failure, since that path leaves
// play_config_ alone.
void KIVONetworkImpl::QueryConfigBody() {
  _KIVOCommonPlayConfigParam config;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    // The defaults depend on the role, so enter_param_.role must be final before this runs.
    play_config_.config(enter_param_.role);
    config = play_config_;
  }
  PushPlayConfigToStreams();
  SetVideoBlockStatus(config.video_block);
  ROOM_LOG(kLevelInfo,
           "KIVONetwork: default config: audio_min_cache[%d], max_cache[%d], cache_frame_count high[%d], low[%d]",
           static_cast<int>(config.audio_min_cache), static_cast<int>(config.audio_max_cache),
           static_cast<int>(config.cache_frame_count_high), static_cast<int>(config.cache_frame_count_low));
  // With no signaling the defaults stay in place and no query is sent.
  if (auto signaling = signaling_) {
    // A copy, so that clearing the flag for this request leaves access_answer_server_ as it was.
    JQ_Server server = access_answer_server_;
    server.flag = 0;
    signaling->requestQueryConfig(server, enter_param_.role);
  }
}

void KIVONetworkImpl::onRequestQueryConfig(int32_t code, const std::string& msg,
                                           const JQ_GroupVideoQueryConfigBodyRes* body) {
  // A successful answer is no error: only a failed one is logged as such.
  ROOM_LOG(code != 0 || !body ? kLevelError : kLevelInfo, "KIVONetwork: onRequestQueryConfig result[%d], msg[%s]",
           code, msg.c_str());
  // A failure sets the log-upload limits and nothing else: the play defaults, the online-log
  // switch and the API layer's settings stay as they are.
  if (code != 0 || !body) {
    ZVCLogUploader::instance()->setServerConfig(0, kFallbackUploadCount, kFallbackLogSize);
    return;
  }
  const JQ_PlayConfig& play = body->msg_play_config;
  // Logs the play values as sent, before the merge below. A 0 shown here for a cache bound or for
  // video_block therefore does not mean that 0 is in use.
  std::string line = "KIVONetwork: onRequestQueryConfig,";
  Append(&line, " audio_anchor_min_cache:", play.audio_anchor_min_cache);
  Append(&line, " audio_anchor_max_cache:", play.audio_anchor_max_cache);
  Append(&line, " audio_audience_min_cache:", play.audio_audience_min_cache);
  Append(&line, " audio_audience_max_cache:", play.audio_audience_max_cache);
  Append(&line, " audio_block:", play.audio_block);
  Append(&line, " cache_frame_count high:", play.cache_frame_count_high);
  Append(&line, " low:", play.cache_frame_count_low);
  Append(&line, " video_block:", play.video_block);
  Append(&line, " expired_duration:", play.expired_duration);
  Append(&line, " peak_factor:", play.peak_factor);
  Append(&line, " keep_factor:", play.keep_factor);
  Append(&line, " limit_probability:", play.limit_probability);
  morvik::monitor::OnlineLog(2, line.c_str(), "", 0, nullptr);

  // Carries the merged value out of the locked block for the status and the delegate.
  uint32_t video_block = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    _KIVOCommonPlayConfigParam& c = play_config_;
    // The four bounds are taken together or not at all, so server values never mix with defaults.
    // For example, anchor 0/500 with audience 600/1000 leaves all four as they were, because the
    // anchor minimum is 0.
    if (play.audio_anchor_min_cache != 0 && play.audio_anchor_max_cache != 0 && play.audio_audience_min_cache != 0 &&
        play.audio_audience_max_cache != 0) {
      c.audio_anchor_min_cache = play.audio_anchor_min_cache;
      c.audio_anchor_max_cache = play.audio_anchor_max_cache;
      c.audio_audience_min_cache = play.audio_audience_min_cache;
      c.audio_audience_max_cache = play.audio_audience_max_cache;
      // Must follow the four assignments, since it copies the active pair from them. Role 21 gets
      // the audience bounds, other roles the anchor bounds.
      SelectCacheBoundsLocked(enter_param_.role == 21);
    }
    // In room type 1 the cache type overrides the choice made by role, even when the server's
    // bounds were refused. For example, role 21 with cache type 1 first selects the audience pair
    // and then ends with the anchor pair.
    if (enter_param_.roomType == 1) SelectCacheBoundsLocked(audio_cache_type_ != 1);
    // Taken as sent, 0 included; the equaliser values the server leaves out
    // stay "not set", so the streams skip them.
    c.cache_frame_count_high = play.cache_frame_count_high;
    c.cache_frame_count_low = play.cache_frame_count_low;
    c.audio_block = play.audio_block;
    c.expired_duration = play.expired_duration;
    c.peak_factor = play.peak_factor;
    c.keep_factor = play.keep_factor;
    c.limit_probability = play.limit_probability;
    // Unlike the values above, 0 here means "keep the current value". With a current value of 300,
    // a sent 0 leaves 300 and a sent 500 replaces it.
    if (play.video_block != 0) c.video_block = play.video_block;
    video_block = c.video_block;
  }
  // Runs after the locked block has closed, as the push takes the mutex itself and calls the
  // streams outside it.
  PushPlayConfigToStreams();
  SetVideoBlockStatus(video_block);

  // Without a delegate the audio and video settings are dropped, but the log settings further down
  // still apply.
  if (auto delegate = LockDelegate()) {
    const JQ_VideoConfig& v = body->msg_video_config;
    std::string video_line = "KIVONetwork: onRequestQueryConfig, video config,";
    Append(&video_line, " android_hw_vui:", v.android_hw_vui);
    Append(&video_line, " video_max_capture_fps:", v.video_max_capture_fps);
    Append(&video_line, " ios_using_low_complexity_beauty:", v.ios_using_low_complexity_beauty);
    morvik::monitor::OnlineLog(2, video_line.c_str(), "", 0, nullptr);
    // Passes the merged value, not play.video_block, so a 0 from the server reaches the delegate
    // as the value still in use.
    delegate->onVideoBlockThresholdChanged(video_block);
    KIVOVideoServerConfig video;
    video.android_hw_vui = v.android_hw_vui;
    video.video_max_capture_fps = v.video_max_capture_fps;
    video.ios_using_low_complexity_beauty = v.ios_using_low_complexity_beauty;
    delegate->onRecvVideoServerConfig(video);
    // Converted once, so the logged line and the delegate's struct cannot differ, even if the
    // encryption switch changes meanwhile.
    const KIVOAudioServerConfig audio = AudioServerConfig(body->msg_audio_config);
    morvik::monitor::OnlineLog(2, AudioConfigLine(audio).c_str(), "", 0, nullptr);
    delegate->onRecvAudioServerConfig(audio);
  }

  // Counts and byte sizes, kept as limits; nothing is sized from them here.
  const JQ_SdklogUploadConfig& upload = body->msg_log_upload_config;
  // Switched after the lines above were handed to the online log, so those lines went out under
  // the previous setting.
  morvik::monitor::EnableOnlineLog(upload.uint32_log_upload_6 != 0);
  // Any non-zero auto-upload value is reduced to 1. The two limits pass through unchanged, 0
  // included; the fallback limits belong to the failure path.
  ZVCLogUploader::instance()->setServerConfig(upload.uint32_auto_upload != 0 ? 1 : 0, upload.uint32_max_upload_times,
                                              upload.uint32_max_log_size);
}

// Copies one of the two stored pairs into the active pair. The caller must hold
// down_stream_mutex_. The stored pairs are not changed, so the choice can be switched back and
// forth without asking the server again.
void KIVONetworkImpl::SelectCacheBoundsLocked(bool audience) {
  _KIVOCommonPlayConfigParam& c = play_config_;
  c.audio_min_cache = audience ? c.audio_audience_min_cache : c.audio_anchor_min_cache;
  c.audio_max_cache = audience ? c.audio_audience_max_cache : c.audio_anchor_max_cache;
}

// The task holds a weak reference, so a queued call does not keep the core alive and does nothing
// once it is gone. The type is remembered for any room type, and onRequestQueryConfig reads it
// again, so a type set before the answer arrives is not lost.
void KIVONetworkImpl::SetAudioCacheType(int type) {
  work_looper_->RunTask(ZV_FROM_HERE, [weak = weak_from_this(), type] {
    auto self = weak.lock();
    if (!self) return;
    self->audio_cache_type_ = type;
    if (self->enter_param_.roomType == 1) {
      // The lock ends with this block, before the push below. Room types other than 1 skip the
      // selection and keep the pair chosen by role.
      std::lock_guard<std::recursive_mutex> lock(self->down_stream_mutex_);
      // The same rule as in onRequestQueryConfig: type 1 selects the anchor bounds, any other
      // value the audience bounds. The two places must stay in step, or an answer would undo the
      // choice made here.
      self->SelectCacheBoundsLocked(type != 1);
    }
    self->PushPlayConfigToStreams();
    ROOM_LOG(kLevelInfo, "KIVONetwork: SetAudioCacheType[%d]", type);
  });
}

// Returns a copy made under the mutex, so the caller sees values from one moment and later changes
// do not reach it.
_KIVOCommonPlayConfigParam KIVONetworkImpl::playConfig() {
  std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
  return play_config_;
}

}  // namespace zvmorvik
