// Quality tables and the quality rules of the key-point module: remote
// video and audio values, local values, and the black-screen and silence
// judgement. Every module method here runs under the module's mutex.
#include "telemetry/key_point_quality.h"

#include <cstdlib>

#include "base/time/zvc_time.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {

// Turns single quality samples into report fields and judges black screens and silence from them.
// A remote sample is stored raw, checked against the user's stream state, then merged into that
// user's entry of the report body by the audio or video setter; a local sample goes into the local
// fields. Averages, window maxima, ticks, counters and flags stay in the shared tables between
// calls. checkBlackScreenAndSilent reads what the setters left there, so it has to run before the
// tables are cleared. setRemoteQuality and setLocalQuality lock the mutex themselves; the other
// module methods leave that to their caller.
uint64_t KeyPointQualityTables::setAndGetAvgValue(uint64_t id, uint32_t key, uint32_t value) {
  qualityItem& item = avg_[id][key];
  item.count += 1;
  item.sum += value;
  // The count is at least 1 here, and the division drops the fraction: samples 10 and 15 give 25 /
  // 2 = 12.
  return item.sum / item.count;
}

// Keeps the samples in a ring with a running sum, so a call costs the same for any window size.
// The window argument matters only on the first call for an id and key.
uint64_t KeyPointQualityTables::setAndGetMaxAvgValue(uint64_t id, uint32_t key, uint32_t value,
                                                     uint32_t window) {
  // A window of 0 would leave the ring empty and make the modulo below divide by zero.
  if (window == 0) return 0;
  auto& items = window_[id];
  auto it = items.find(key);
  if (it == items.end()) {
    qualityItemList list;
    list.window = window;
    // The ring starts full of zeros, so until it has wrapped once the subtraction of the replaced
    // sample takes away 0 and needs no special case.
    list.samples.assign(window, 0);
    it = items.emplace(key, std::move(list)).first;
  }
  qualityItemList& list = it->second;
  list.sum += value;
  list.sum -= list.samples[list.index];
  list.samples[list.index] = value;
  list.index = (list.index + 1) % list.window;
  if (list.count < list.window) list.count += 1;
  if (list.sum > list.max_sum) list.max_sum = list.sum;
  // While the ring fills, the divisor grows, so the result can fall: 10 then 0 gives 10 / 1, then
  // 10 / 2 = 5. Once it is full the result can only rise: with a window of 3, samples 3, 6, 9 give
  // 18 / 3 = 6, and a following 0 lowers the sum to 15 but leaves the result at 6.
  return list.max_sum / list.count;
}

uint64_t KeyPointQualityTables::getAvgValue(uint64_t id, uint32_t key) const {
  auto outer = avg_.find(id);
  if (outer == avg_.end()) return 0;
  auto it = outer->second.find(key);
  if (it == outer->second.end() || it->second.count == 0) return 0;
  return it->second.sum / it->second.count;
}

uint64_t KeyPointQualityTables::getMaxAvgValue(uint64_t id, uint32_t key) const {
  auto outer = window_.find(id);
  if (outer == window_.end()) return 0;
  auto it = outer->second.find(key);
  if (it == outer->second.end() || it->second.count == 0) return 0;
  return it->second.max_sum / it->second.count;
}

// Looks up with find, not operator[], because creating the id on a read would make hasStates true
// for a user that has no state.
uint64_t KeyPointQualityTables::state(uint64_t id, uint32_t key) const {
  auto outer = state_.find(id);
  if (outer == state_.end()) return 0;
  auto it = outer->second.find(key);
  return it == outer->second.end() ? 0 : it->second;
}

void KeyPointQualityTables::setState(uint64_t id, uint32_t key, uint64_t value) {
  // Creates the id if needed, so storing even a 0 makes hasStates true for it.
  state_[id][key] = value;
}

void KeyPointQualityTables::clearKeepingCaptureStates() {
  avg_.clear();
  window_.clear();
  // The capture flags are copied out before the table is cleared and put back afterwards. Losing
  // them would make setLocalQuality ignore capture samples until the next VideoCapture or
  // AudioCapture value arrives.
  std::map<uint32_t, uint64_t> kept;
  auto local = state_.find(0);
  if (local != state_.end()) {
    for (uint32_t key : {kStateAudioCaptureRunning, kStateMainVideoCaptureRunning,
                         kStateSubVideoCaptureRunning}) {
      auto it = local->second.find(key);
      if (it != local->second.end()) kept[key] = it->second;
    }
  }
  state_.clear();
  // With nothing to keep, id 0 stays absent rather than becoming an empty entry.
  if (!kept.empty()) state_[0] = std::move(kept);
}

void KeyPointQualityTables::clearAll() {
  avg_.clear();
  window_.clear();
  state_.clear();
}

namespace {

using QT_ = ZVEQualityType;

// Marker stored in the render-first field in place of a duration when no frame was rendered in
// time; code that reads the field has to test for it.
constexpr uint32_t kNeverRendered = 0xFFFFFFFFu;
constexpr uint32_t kAudienceRole = 21;

// State keys (x 100 + stream type unless fixed).
constexpr uint32_t kRequestTick = 4002100;
// Equals kRequestTick + 2, the request tick of stream type 2, so writing one writes the other.
constexpr uint32_t kMainRequestTick = 4002102;
constexpr uint32_t kFirstPacketTick = 4002700;
constexpr uint32_t kFirstFrameTick = 4002800;
constexpr uint32_t kFirstDecodeTick = 4002900;
// Flag that makes a stream's first-frame timings unusable. No method here sets it back to 0; it
// goes when the tables are cleared.
constexpr uint32_t kStreamVoid = 4004200;
constexpr uint32_t kLastFpsTick = 4004300;
constexpr uint32_t kZeroFpsCount = 4004400;
constexpr uint32_t kBlackScreen = 4004500;
// This key and the next two already include stream type 1, so nothing is added to them.
constexpr uint32_t kLastPlayDbTick = 4004701;
constexpr uint32_t kZeroPlayDbCount = 4004801;
constexpr uint32_t kSilent = 4004901;
constexpr uint32_t kMainRenderVoid = 4008702;
// The same number is the average key of CaptureDb. They do not clash, because states and averages
// are held in separate maps.
constexpr uint32_t kLastCaptureDbTick = 4002400;
constexpr uint32_t kZeroCaptureDbCount = 4005300;
constexpr uint32_t kCaptureSilent = 4005401;
// Adding stream type 2 or 7 gives 4004602 or 4004607, the video keys that
// clearKeepingCaptureStates preserves. The base here and the constants in the header must change
// together.
constexpr uint32_t kVideoCaptureRunning = 4004600;
// Adding stream type 1 gives 4005001, the preserved audio key.
constexpr uint32_t kAudioCaptureRunning = 4005000;

uint32_t U32(uint64_t v) { return static_cast<uint32_t>(v); }

bool IsVideo(int32_t st) { return st == 2 || st == 3 || st == 7; }

}  // namespace

// Decides whether a sample may reach the report body. The user's videoState bits are tested per
// stream type first; a few types, such as sizes, first-frame events and the stream answer, pass
// whatever the bits say.
bool ZVCKeyPointReportModule::isQualityReady(const remoteUserItem& user, int32_t type,
                                             int32_t st) const {
  const uint32_t s = user.videoState;
  if ((st == 2 || st == 3) && (s & (1 | 2)) != 0) return true;
  if (st == 7 && (s & 4) != 0) return true;
  // Audio needs bit 8 set and bit 64 clear: a state of 8 passes, while 8 + 64 = 72 does not.
  if (st == 1 && (s & 8) != 0 && (s & 64) == 0) return true;
  switch (type) {
    case QT(QT_::VideoWidth):
    case QT(QT_::VideoHeight):
    case QT(QT_::VideoRequest):
    case QT(QT_::VideoRenderFirst):
    case QT(QT_::DecoderType):
    case QT(QT_::VideoRecvFirst):
    case QT(QT_::VideoCombineFirst):
    case QT(QT_::VideoDecodeFirst):
    case QT(QT_::StreamAnswer):
      return true;
    default:
      return false;
  }
}

// Finds the entry by user, current local role and stream type, or appends one. After a role change
// the older entry no longer matches, so a separate one is started. The reference points into a
// vector and is valid only until entries are added or erased.
quality_statistics& ZVCKeyPointReportModule::QualityEntry(uint64_t tinyId, int32_t st) {
  std::vector<quality_statistics>& list = EnsureBody().quality_statistics;
  for (quality_statistics& e : list) {
    if (e.msg_user_info.tinyid == tinyId && e.msg_user_info.role == local_role_ &&
        e.uint32_stream_type == static_cast<uint32_t>(st)) {
      return e;
    }
  }
  quality_statistics e;
  e.set_msg_user_info(RemoteUserInfo(tinyId));
  e.set_uint32_stream_type(static_cast<uint32_t>(st));
  list.push_back(e);
  return list.back();
}

void ZVCKeyPointReportModule::setRemoteQuality(const std::string& tinyIdText, int32_t type,
                                               uint64_t value, KivoStreamType streamType) {
  // Accepts 1 to 20 digits, 20 being the length of the largest 64-bit number. The check comes
  // first because strtoull would otherwise take signs and leading spaces and turn other text into
  // 0.
  if (tinyIdText.empty() || tinyIdText.size() > 20 ||
      tinyIdText.find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  const uint64_t tiny = std::strtoull(tinyIdText.c_str(), nullptr, 10);
  const int32_t st = static_cast<int32_t>(streamType);
  std::lock_guard<ZVCMutex> lock(mutex_);
  // The raw value is recorded before the user is looked up, so it is kept even for an unknown user
  // or a stream that is not ready.
  fields_.remoteQuality[{tinyIdText, type, st}] = value;
  auto user = all_users_.find(tinyIdText);
  if (user == all_users_.end() || !isQualityReady(user->second, type, st)) return;
  const remoteUserItem item = user->second;
  quality_statistics& e = QualityEntry(tiny, st);
  if (st == 1) {
    setRemoteAudioQuality(e, tiny, type, value);
  } else {
    setRemoteVideoQuality(e, tiny, item, type, value, st);
  }
}

void ZVCKeyPointReportModule::setRemoteVideoQuality(quality_statistics& e, uint64_t tinyId,
                                                    const remoteUserItem& user, int32_t type,
                                                    uint64_t value, int32_t st) {
  // The key joins type and local role: VideoFps with role 21 gives 40001 * 100 + 21 = 4000121.
  const uint32_t key = static_cast<uint32_t>(type) * 100 + local_role_;
  // Most cases work on the low 32 bits; the first-frame cases are given the full value, since
  // VideoDecodeFirst may carry a tick.
  const uint32_t v = U32(value);
  const uint32_t ust = static_cast<uint32_t>(st);
  const uint64_t now = zvf_gettickcount();
  switch (type) {
    case QT(QT_::VideoFps): {
      // Background samples are left out of the average, and further down background zeros are not
      // counted either, so a stream not being drawn does not look like a black screen.
      if (!in_background_) e.set_uint32_video_avg_fps(U32(tables_.setAndGetAvgValue(tinyId, key, v)));
      if (v != 0) {
        tables_.setState(tinyId, kLastFpsTick + ust, now);
        tables_.setState(tinyId, kZeroFpsCount + ust, 0);
      } else if (!in_background_) {
        const uint64_t zeros = tables_.state(tinyId, kZeroFpsCount + ust) + 1;
        tables_.setState(tinyId, kZeroFpsCount + ust, zeros);
        // Both conditions must hold: 30 zero samples in a row and more than 30000 ms since the
        // last nonzero one. Any nonzero sample restarts both, but a black-screen flag once set is
        // not taken back by it.
        if (zeros >= 30 && now > tables_.state(tinyId, kLastFpsTick + ust) + 30000) {
          tables_.setState(tinyId, kBlackScreen + ust, 1);
        }
      }
      break;
    }
    case QT(QT_::VideoWidth):
      e.set_uint32_video_width(v);
      break;
    case QT(QT_::VideoHeight):
      e.set_uint32_video_height(v);
      break;
    case QT(QT_::VideoBitrate):
      e.set_uint32_video_avg_bitrate(U32(tables_.setAndGetAvgValue(tinyId, key, v)));
      break;
    case QT(QT_::VideoBlockTime):
      e.set_uint32_video_block_time(e.uint32_video_block_time + v);
      // Each block adds at most 5000 to the filtered total: blocks of 7000 and 1000 give 8000 in
      // the plain total and 6000 in the filtered one.
      e.set_uint32_video_block_time_5s_filtered(e.uint32_video_block_time_5s_filtered +
                                                (v > 5000 ? 5000 : v));
      if (v != 0) e.set_uint32_video_block_count(e.uint32_video_block_count + 1);
      break;
    case QT(QT_::VideoPlayTime):
      e.set_uint32_video_play_time(e.uint32_video_play_time + v);
      // Once play time is known, a missing block time is written as an explicit 0, so the report
      // can tell no blocking from no data.
      if (!e.has_uint32_video_block_time) {
        e.set_uint32_video_block_time(0);
        e.set_uint32_video_block_time_5s_filtered(0);
      }
      break;
    case QT(QT_::VideoQuality):
      e.set_uint32_video_quality(v);
      break;
    case QT(QT_::VideoCache):
      e.set_uint32_video_cache_time(U32(tables_.setAndGetAvgValue(tinyId, key, v)));
      break;
    case QT(QT_::DownLoss):
      e.set_uint32_net_down_loss(U32(tables_.setAndGetAvgValue(tinyId, key, v)));
      // Beside the overall average, the highest average over 10 samples is kept under a key of its
      // own, so a short burst of loss stays visible in a long session.
      e.set_uint32_video_down_loss_max_avg(
          U32(tables_.setAndGetMaxAvgValue(tinyId, 4008200 + local_role_, v, 10)));
      break;
    case QT(QT_::VideoRequest):
    case QT(QT_::VideoRenderFirst):
    case QT(QT_::VideoRecvFirst):
    case QT(QT_::VideoCombineFirst):
    case QT(QT_::VideoDecodeFirst):
      setVideoFirstFrameTiming(e, tinyId, user, type, value, st);
      break;
    case QT(QT_::DecoderType):
      // Values are combined as bits, so a decoder change keeps both: 1 followed by 2 leaves 3.
      e.set_uint32_video_decoder_type(e.uint32_video_decoder_type | v);
      if (v == 1) e.set_uint32_video_hw_decode_succeed(1);
      break;
    case QT(QT_::StreamAnswer):
      // The erase shifts elements of the same vector that `e` refers into; code added after it
      // would have to fetch the entry again through QualityEntry.
      if (st == 2) eraseInvalidStreamQuality(tinyId, 3);  // `e` is not used afterwards
      break;
    case QT(QT_::VideoFeelingBlock):
      e.set_uint32_video_feeling_block_time(e.uint32_video_feeling_block_time + v);
      break;
    case QT(QT_::VideoNetDelay):
      e.set_uint32_video_network_p2p_delay(v);
      break;
    default:
      break;
  }
}

// Each stage is measured from the tick left by the one before it, and rendering from the request.
// With the request at 1000, first packet at 1120, first frame at 1150, decode at 1180 and render
// at 1200, the fields become 120, 30, 30 and 200. The has_ tests make the first event of each
// stage count and later ones return.
void ZVCKeyPointReportModule::setVideoFirstFrameTiming(quality_statistics& e, uint64_t tinyId,
                                                       const remoteUserItem& user, int32_t type,
                                                       uint64_t value, int32_t st) {
  const uint32_t ust = static_cast<uint32_t>(st);
  const uint64_t now = zvf_gettickcount();
  // Elapsed ms since `since`, or 0 when there is no start or time went back.
  auto since = [](uint64_t start, uint64_t t) -> uint32_t {
    return start != 0 && t > start ? static_cast<uint32_t>(t - start) : 0;
  };
  switch (type) {
    case QT(QT_::VideoRequest): {
      if (e.has_uint32_video_render_first) return;
      tables_.setState(tinyId, kRequestTick + ust, now);
      // A request for stream 3 also restarts the tick of stream 2, so a main entry that appears
      // later has a start to measure from.
      if (st == 2 || st == 3) tables_.setState(tinyId, kMainRequestTick, now);
      const uint32_t s = user.videoState;
      const bool published = (st == 2 || st == 3) ? ((s & 1) != 0 && (s & 16) == 0)
                             : st == 7            ? ((s & 4) != 0 && (s & 32) == 0)
                                                  : false;
      // In the foreground, with the stream published and its second bit clear, the request can be
      // timed. Otherwise the wait would not reflect stream start-up, so the stream is marked void;
      // types 2 and 3 are marked together.
      if (!in_background_ && published) return;
      if (st == 2 || st == 3) {
        tables_.setState(tinyId, kStreamVoid + 2, 1);
        tables_.setState(tinyId, kStreamVoid + 3, 1);
        tables_.setState(tinyId, kMainRenderVoid, 1);
      } else if (st == 7) {
        tables_.setState(tinyId, kStreamVoid + 7, 1);
      }
      return;
    }
    case QT(QT_::VideoRecvFirst):
      if (e.has_uint32_video_receive_first) return;
      e.set_uint32_video_receive_first(since(tables_.state(tinyId, kRequestTick + ust), now));
      tables_.setState(tinyId, kFirstPacketTick + ust, now);
      return;
    case QT(QT_::VideoCombineFirst):
      if (e.has_uint32_video_combine_first) return;
      e.set_uint32_video_combine_first(since(tables_.state(tinyId, kFirstPacketTick + ust), now));
      tables_.setState(tinyId, kFirstFrameTick + ust, now);
      return;
    case QT(QT_::VideoDecodeFirst): {
      if (e.has_uint32_video_decode_first) return;
      // A nonzero value is taken as the decode tick itself, and must come from the same clock as
      // zvf_gettickcount to be compared with the stored ticks.
      const uint64_t t = value != 0 ? value : now;
      e.set_uint32_video_decode_first(since(tables_.state(tinyId, kFirstFrameTick + ust), t));
      tables_.setState(tinyId, kFirstDecodeTick + ust, t);
      return;
    }
    case QT(QT_::VideoRenderFirst): {
      if (e.has_uint32_video_render_first) return;
      const uint64_t r = tables_.state(tinyId, kRequestTick + ust);
      // A background tick strictly between request and render spoils the measurement: request
      // 1000, background 1500, render 1800 is void, while a background tick of 900 is not.
      const bool valid = r != 0 && tables_.state(tinyId, kStreamVoid + ust) == 0 &&
                         (background_tick_ <= r || background_tick_ >= now);
      if (valid) {
        e.set_uint32_video_render_first(static_cast<uint32_t>(now - r));
      } else {
        tables_.setState(tinyId, kStreamVoid + ust, 1);
      }
      // Stages that were not reported get an explicit 0 once a frame has been rendered.
      if (!e.has_uint32_video_receive_first) e.set_uint32_video_receive_first(0);
      if (!e.has_uint32_video_combine_first) e.set_uint32_video_combine_first(0);
      if (!e.has_uint32_video_decode_first) e.set_uint32_video_decode_first(0);
      // Blocks counted before the first rendered frame belong to start-up and are dropped; the
      // block time totals are left as they are.
      e.set_uint32_video_block_count(0);
      return;
    }
    default:
      return;
  }
}

void ZVCKeyPointReportModule::setRemoteAudioQuality(quality_statistics& e, uint64_t tinyId,
                                                    int32_t type, uint64_t value) {
  const uint32_t key = static_cast<uint32_t>(type) * 100 + local_role_;
  const uint32_t v = U32(value);
  // Each call adds a sample, so a case must call this at most once, and cases that store the plain
  // value must not call it.
  auto avg = [&] { return U32(tables_.setAndGetAvgValue(tinyId, key, v)); };
  switch (type) {
    case QT(QT_::AudioQuality): e.set_uint32_audio_quality(avg()); break;
    // Audio block and play times replace the previous value, unlike their video counterparts,
    // which add up.
    case QT(QT_::AudioBlockTime): e.set_uint32_audio_block_time(v); break;
    case QT(QT_::AudioPlayTime):
      e.set_uint32_audio_play_time(v);
      if (!e.has_uint32_audio_block_time) {
        e.set_uint32_audio_block_time(0);
        e.set_uint32_audio_block_time_5s_filtered(0);
      }
      break;
    case QT(QT_::AudioPlayDb):
      e.set_uint32_audio_play_db(avg());
      if (v == 0) {
        // Counts zero levels in a row; the tick and the reset in the other branch let
        // checkBlackScreenAndSilent measure how long the silence has lasted.
        tables_.setState(tinyId, kZeroPlayDbCount, tables_.state(tinyId, kZeroPlayDbCount) + 1);
      } else {
        tables_.setState(tinyId, kLastPlayDbTick, zvf_gettickcount());
        tables_.setState(tinyId, kZeroPlayDbCount, 0);
      }
      break;
    case QT(QT_::AudioCache): e.set_uint32_audio_cache_time(v); break;
    case QT(QT_::DownLoss):
      e.set_uint32_net_down_loss(avg());
      e.set_uint32_audio_down_loss_max_avg(
          U32(tables_.setAndGetMaxAvgValue(tinyId, 4008300 + local_role_, v, 5)));
      break;
    case QT(QT_::AudioBitrate): e.set_uint32_audio_bitrate(avg()); break;
    case QT(QT_::AudioBlockCount): e.set_uint32_audio_block_count(v); break;
    case QT(QT_::AudioRecvBitrate): e.set_uint32_audio_recv_bitrate(avg()); break;
    case QT(QT_::InbandFec): e.set_uint32_audio_is_inbandfec_decode(v); break;
    case QT(QT_::InbandFecRecover): e.set_uint32_audio_inbandfec_recover_rate(v); break;
    case QT(QT_::AudioSmallBlockCount): e.set_uint32_audio_small_block_count(v); break;
    case QT(QT_::AudioMediumBlockCount): e.set_uint32_audio_medium_block_count(v); break;
    case QT(QT_::AudioBigBlockCount): e.set_uint32_audio_big_block_count(v); break;
    case QT(QT_::AudioSmallBlockTime): e.set_uint32_audio_small_block_time(v); break;
    case QT(QT_::AudioMediumBlockTime): e.set_uint32_audio_medium_block_time(v); break;
    case QT(QT_::AudioBigBlockTime): e.set_uint32_audio_big_block_time(v); break;
    case QT(QT_::PlayEnergy): e.set_uint32_audio_avg_play_energy(avg()); break;
    case QT(QT_::AudioNetDelay): e.set_uint32_audio_network_p2p_delay(v); break;
    case QT(QT_::P2PDelay): e.set_uint32_p2p_delay(v); break;
    case QT(QT_::AudioBlock5s): e.set_uint32_audio_block_time_5s_filtered(v); break;
    default: break;
  }
}

void ZVCKeyPointReportModule::eraseInvalidStreamQuality(uint64_t tinyId, int32_t st) {
  // Returns without creating a body, as there is nothing to erase from one that does not exist.
  if (!body_) return;
  std::vector<quality_statistics>& list = body_->quality_statistics;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->msg_user_info.tinyid == tinyId && it->msg_user_info.role == local_role_ &&
        it->uint32_stream_type == static_cast<uint32_t>(st)) {
      list.erase(it);
      // The iterator is invalid after the erase, and QualityEntry makes no second entry for the
      // same user, role and stream, so the search ends here.
      return;
    }
  }
}

void ZVCKeyPointReportModule::setLocalQuality(int32_t type, uint32_t value,
                                              KivoStreamType streamType) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const int32_t st = static_cast<int32_t>(streamType);
  const uint32_t ust = static_cast<uint32_t>(st);
  fields_.localQuality[{type, st}] = value;
  // For this role only the listed types go further. The raw value is already stored above, but
  // capture on/off values stop here and do not change the capture flags.
  if (local_role_ == kAudienceRole) {
    switch (type) {
      case QT(QT_::Rtt): case QT(QT_::Memory): case QT(QT_::UpLoss): case QT(QT_::VolumeType):
      case QT(QT_::NetworkType): case QT(QT_::Jitter): case QT(QT_::GatewayRtt):
      case QT(QT_::CaptureEnergy):
        break;
      default:
        return;
    }
  }
  KeyPointReqBody& body = EnsureBody();
  body.has_msg_local_statistics = true;
  body.has_msg_basic_info = true;
  local_statistics& l = body.msg_local_statistics;
  basic_info& b = body.msg_basic_info;
  const uint64_t me = local_tiny_id_;
  // The flags are looked up with the sample's own stream type, so a capture sample counts only if
  // capture was reported running under that same type.
  const bool audioOn = tables_.state(0, kAudioCaptureRunning + ust) != 0;
  const bool videoOn = tables_.state(0, kVideoCaptureRunning + ust) != 0;
  // Averages are filed under the local tiny id, whereas capture states use id 0. Each call adds
  // `value` once.
  auto avg = [&](uint32_t key) { return U32(tables_.setAndGetAvgValue(me, key, value)); };
  switch (type) {
    case QT(QT_::Rtt):
      // The result is not written to the body; the average and the window maximum stay in the
      // tables, to be read through getAvgValue and getMaxAvgValue. Memory, UpLoss and Jitter work
      // the same way.
      avg(4001700);
      tables_.setAndGetMaxAvgValue(me, 4008000, value, 20);
      break;
    case QT(QT_::Memory): avg(4001800); break;
    case QT(QT_::UpLoss):
      avg(4001900);
      tables_.setAndGetMaxAvgValue(me, 4008100, value, 20);
      break;
    case QT(QT_::EchoTime): l.set_uint32_audio_echo_time(l.uint32_audio_echo_time + value); break;
    case QT(QT_::CaptureDb):
      if (!audioOn) break;
      l.set_uint32_audio_capture_db(avg(4002400));
      if (value == 0) {
        tables_.setState(0, kZeroCaptureDbCount + ust, tables_.state(0, kZeroCaptureDbCount + ust) + 1);
      } else {
        tables_.setState(0, kLastCaptureDbTick + ust, zvf_gettickcount());
        tables_.setState(0, kZeroCaptureDbCount + ust, 0);
      }
      break;
    case QT(QT_::CaptureCost): {
      if (value == 0 || !audioOn) break;
      const uint32_t a = avg(4002500);
      b.set_audio_capture_cost(a);
      // The distance is taken from the average that already includes this sample: 20 then 10
      // averages 15, and 10 - 15 wraps as unsigned but turns into -5 when cast to signed, giving
      // 5.
      const uint32_t delta = static_cast<uint32_t>(std::abs(static_cast<int32_t>(value - a)));
      b.set_uint32_audio_capture_cost_delta_max_avg(
          U32(tables_.setAndGetMaxAvgValue(me, 4008400, delta, 5)));
      break;
    }
    case QT(QT_::PlayCost): {
      if (value == 0) break;
      const uint32_t a = avg(4003200);
      b.set_audio_play_cost(a);
      const uint32_t delta = static_cast<uint32_t>(std::abs(static_cast<int32_t>(value - a)));
      b.set_uint32_audio_play_cost_delta_max_avg(
          U32(tables_.setAndGetMaxAvgValue(me, 4008500, delta, 5)));
      break;
    }
    case QT(QT_::VolumeType): l.set_uint32_audio_volume_type(value); break;
    case QT(QT_::CaptureFps):
      if (!videoOn) break;
      // The stream type is part of the key, so main (4003402) and sub (4003407) averages stay
      // apart.
      if (st == 2) l.set_uint32_video_big_capture_fps(avg(4003400 + ust));
      if (st == 7) l.set_uint32_video_sub_capture_fps(avg(4003400 + ust));
      break;
    case QT(QT_::EncodeBitrate):
      if (!videoOn) break;
      if (st == 2) l.set_uint32_video_big_bitrate(avg(4003500 + ust));
      if (st == 7) l.set_uint32_video_sub_bitrate(avg(4003500 + ust));
      break;
    case QT(QT_::EncoderType):
      if (st == 7) l.set_uint32_video_sub_encoder_type(l.uint32_video_sub_encoder_type | value);
      if (st == 2) l.set_uint32_video_big_encoder_type(l.uint32_video_big_encoder_type | value);
      if (value == 1) l.set_uint32_video_hw_encode_succeed(1);
      break;
    case QT(QT_::EncoderRes):
      if (st == 7) l.set_uint32_video_sub_encoder_res(value);
      if (st == 2) l.set_uint32_video_big_encoder_res(value);
      break;
    case QT(QT_::NetworkType):
      b.set_network_type(value);
      network_type_ = value;
      break;
    // Stores the value as the on/off flag that gates the capture cases of later calls; 0 means
    // stopped.
    case QT(QT_::VideoCapture): tables_.setState(0, kVideoCaptureRunning + ust, value); break;
    case QT(QT_::AudioCapture): tables_.setState(0, kAudioCaptureRunning + ust, value); break;
    case QT(QT_::Jitter):
      avg(4005500);
      tables_.setAndGetMaxAvgValue(me, 4008600, value, 5);
      break;
    case QT(QT_::CaptureEnergy):
      if (audioOn) l.set_uint32_audio_avg_capture_energy(avg(4006600));
      break;
    case QT(QT_::CaptureEnergyAfter3A):
      if (audioOn) l.set_uint32_audio_avg_after3a_capture_energy(avg(4006800));
      break;
    case QT(QT_::CaptureMute): if (audioOn) l.set_uint32_audio_device_capture_mute_state(value); break;
    case QT(QT_::CaptureVolume): if (audioOn) l.set_uint32_audio_device_capture_volume(value); break;
    case QT(QT_::CaptureBoost): if (audioOn) l.set_uint32_win_audio_device_boost_level(value); break;
    case QT(QT_::PlayMute): l.set_uint32_audio_device_play_mute_state(value); break;
    case QT(QT_::PlayVolume): l.set_uint32_audio_device_play_volume(value); break;
    case QT(QT_::CaptureLowEnergyTime):
      if (audioOn) l.set_uint32_audio_capture_low_energy_time(value);
      break;
    case QT(QT_::CaptureSilentTime): if (audioOn) l.set_uint32_audio_capture_silent_time(value); break;
    case QT(QT_::DeviceDetections): if (audioOn) l.set_uint32_audio_device_detection_cnt(value); break;
    case QT(QT_::DeviceLongSilences):
      if (audioOn) l.set_uint32_audio_device_long_silent_cnt(value);
      break;
    case QT(QT_::DeviceOverloads):
      if (audioOn) l.set_uint32_audio_device_magnitude_overload_cnt(value);
      break;
    case QT(QT_::DeviceLostSamples):
      if (audioOn) l.set_uint32_audio_device_sample_lost_cnt(value);
      break;
    default:
      // Types without a case of their own are still averaged: GatewayRtt goes under 40056 * 100 =
      // 4005600 and stays in the tables.
      avg(static_cast<uint32_t>(type) * 100);
      break;
  }
}

// Settles the judgement fields of each entry before a report. With `final` set, shorter runs of
// zero samples are enough, as no further samples will follow; without it, request ticks are used
// up so the next report does not judge them again.
void ZVCKeyPointReportModule::checkBlackScreenAndSilent(bool final) {
  if (!body_) return;
  const uint64_t now = zvf_gettickcount();
  std::vector<quality_statistics>& list = body_->quality_statistics;
  // The index moves only when an entry is kept; after an erase the next entry already sits at the
  // same position.
  for (size_t i = 0; i < list.size();) {
    quality_statistics& e = list[i];
    const uint64_t u = e.msg_user_info.tinyid;
    const uint32_t st = e.uint32_stream_type;
    const bool hasStates = tables_.hasStates(u);
    if (st == 1) {
      // Needs at least 5 zero levels in a row and 10000 ms since the last nonzero one. The flag
      // stays set for later passes.
      if (final && hasStates && tables_.state(u, kZeroPlayDbCount) > 4 &&
          now >= tables_.state(u, kLastPlayDbTick) + 10000) {
        tables_.setState(u, kSilent, 1);
      }
      // The second way needs no state: an average level of 0 over at least 10000 of play time also
      // counts as silent.
      const bool silent = tables_.state(u, kSilent) != 0 ||
                          (e.has_uint32_audio_play_db && e.uint32_audio_play_db == 0 &&
                           e.uint32_audio_play_time >= 10000);
      e.set_uint32_audio_silent_strict(silent ? 1 : 0);
      ++i;
      continue;
    }
    if (!IsVideo(static_cast<int32_t>(st))) {
      ++i;
      continue;
    }
    if (hasStates) {
      const uint64_t r = tables_.state(u, kRequestTick + st);
      const uint64_t v = tables_.state(u, kStreamVoid + st);
      // `r` was read just above, so this pass still judges the request although its tick is now 0.
      if (!final) tables_.setState(u, kRequestTick + st, 0);
      // With a void start or no bitrate the timings mean nothing, so they are withdrawn by
      // clearing their has_ flags, while the entry itself stays.
      if (v != 0 || !e.has_uint32_video_avg_bitrate || e.uint32_video_avg_bitrate == 0) {
        e.has_uint32_video_receive_first = false;
        e.has_uint32_video_combine_first = false;
        e.has_uint32_video_decode_first = false;
        e.has_uint32_video_render_first = false;
      } else {
        // A stream with usable data but no request since the last non-final pass has no start to
        // judge, so its entry is dropped.
        if (r == 0) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        // A wait of 5001 ms or more without a rendered frame gets the marker; at 5000 ms the field
        // stays absent.
        if (now - r >= 5001 && !e.has_uint32_video_render_first) {
          e.set_uint32_video_render_first(kNeverRendered);
        }
      }
      // The closing thresholds are half of those in the VideoFps case: 15 zero samples and more
      // than 15000 ms.
      if (final && tables_.state(u, kZeroFpsCount + st) > 14 &&
          now > tables_.state(u, kLastFpsTick + st) + 15000) {
        tables_.setState(u, kBlackScreen + st, 1);
      }
      const bool strict = tables_.state(u, kBlackScreen + st) != 0 ||
                          (e.has_uint32_video_render_first && e.uint32_video_render_first == kNeverRendered);
      e.set_uint32_video_black_screen_strict(strict ? 1 : 0);
      if (r != 0) {
        // Wider than the strict field, as it also counts a stream with no render time yet:
        // requested at 1000 and checked at 4000 without a frame, it gets strict 0 and subjective
        // 1.
        e.set_uint32_video_black_screen_subjective(!e.has_uint32_video_render_first || strict ? 1 : 0);
      }
    }
    // Runs after the samples were merged, so a recorded failure overrides the 1 that a DecoderType
    // sample may have set.
    if (hw_decode_failed_) e.set_uint32_video_hw_decode_succeed(0);
    // A main stream that was not rendered is dropped when the same user and role also have a
    // stream 3 entry, so the user is not reported as black because of the main stream alone.
    // Without such an entry it stays, marker included.
    if (st == 2 && e.uint32_video_render_first == kNeverRendered && e.has_uint32_video_render_first) {
      bool hasSmall = false;
      for (const quality_statistics& other : list) {
        if (other.msg_user_info.tinyid == u && other.msg_user_info.role == e.msg_user_info.role &&
            other.uint32_stream_type == 3) {
          hasSmall = true;
        }
      }
      if (hasSmall) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  if (body_->has_msg_local_statistics && body_->msg_local_statistics.has_uint32_audio_capture_db) {
    // The + 1 picks the states that setLocalQuality wrote for stream type 1. Unlike the remote
    // flag, the reported field returns to 0 on a later pass once sound has been captured again.
    if (tables_.state(0, kZeroCaptureDbCount + 1) > 4 &&
        now >= tables_.state(0, kLastCaptureDbTick + 1) + 10000) {
      tables_.setState(0, kCaptureSilent, 1);
      body_->msg_local_statistics.set_uint32_audio_silent_strict(1);
    } else {
      body_->msg_local_statistics.set_uint32_audio_silent_strict(0);
    }
  }
}

}  // namespace zvmorvik
