// The encoding half of ZVCSoftwareVideoCodec: x264 configuration and open,
// per-picture encoding on "EncoderThread", measurement and the output to
// the listener or the room core's sinks.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/sink/zvc_sink_manager.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/codec/zvi_video_encoder.h"
#include "video/codec/zvs_video_frame.h"

// Settings are gathered in x264Param_ and reach x264 when it is opened, reconfigured or closed and
// opened again. Each call of doEncodeInternal settles the picture type and the rates, encodes,
// updates the GOP counters and then hands the bytes on. That order matters, because the delivery
// code reads gopIndex_, gopFrameIndex_, refFrameNumber_ and frameNumber_ as the steps before it
// left them. With reference selection on, the type and rates follow encodeMode_; otherwise they
// follow the key-picture interval and frameTypeRequest_.
#define SWC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// Pictures bound for the sinks are offered under this id as well as under the encoder's own stream
// type.
constexpr uint64_t kStreamId8 = 8;

}  // namespace

// Only edits x264Param_; the caller has to reconfigure or reopen x264 afterwards. Example: opened
// at 30 fps, measured at 15, target 1000 kbps. The scale is 2, so x264 is told 2000 kbps, plans
// about 67 kbit per picture, and 15 such pictures make the wanted 1000 kbit a second.
void ZVCSoftwareVideoCodec::applyVbv(uint32_t bitrate) {
  // x264 counts the opened frame rate's pictures per second: scaled by
  // opened / measured, its rates give the target at the rate that arrives.
  // The buffer stays one real second of the target.
  const double scale = scaleFps_ > 0 && openFps_ > 0 ? openFps_ / scaleFps_ : 1.0;
  // The cast truncates, so a tiny target could become 0, and x264 takes a VBV maximum of 0 as VBV
  // switched off. The floor of 1 prevents that.
  const auto scaled = [scale](double kbps) { return std::max(1, static_cast<int>(kbps * scale)); };
  x264Param_.rc.i_bitrate = scaled(bitrate);
  if (rcMethod_ == 2) {
    const bool sub = streamType_.load() == 7;
    // With reference selection the VBV maximum is the target itself (see
    // openAboveEveryTarget).
    const double ceiling = enableRPS_.load() ? 1.0 : sub ? 1.35 : 1.15;
    // For a target of 1000 without reference selection this gives 1150, or 1350 for stream type 7.
    // The maximum is then scaled like the average, while the buffer keeps the unscaled value.
    const uint32_t vbv = static_cast<uint32_t>(bitrate * ceiling);
    x264Param_.rc.i_vbv_max_bitrate = scaled(vbv);
    x264Param_.rc.i_vbv_buffer_size = static_cast<int>(vbv);
    x264Param_.rc.f_rate_tolerance = sub ? 0.1f : 0.05f;
  } else {
    x264Param_.rc.i_vbv_max_bitrate = scaled(bitrate);
    x264Param_.rc.i_vbv_buffer_size = static_cast<int>(bitrate);
  }
}

void ZVCSoftwareVideoCodec::openAboveEveryTarget(uint32_t sizeDefault) {
  // The VBV maximum opens above the average: one equal to it would make
  // x264 take the stream as constant bitrate for good, whose floor sent
  // 15-25 % under the target once pictures predicted from acknowledged
  // references.
  const int average = static_cast<int>(sizeDefault) * kOpenAverageFactor;
  // Overwrites the three rates applyVbv has just written, so initEncoder must call it second. An
  // average of 4000 gives a maximum and a buffer of 4600.
  x264Param_.rc.i_bitrate = average;
  x264Param_.rc.i_vbv_max_bitrate = average * 115 / 100;
  x264Param_.rc.i_vbv_buffer_size = average * 115 / 100;
  // The first picture sets the target's VBV, whatever the target.
  currentBitrate_ = 0;
}

double ZVCSoftwareVideoCodec::measuredFps() const {
  // The pacing keeps the encoder at or below the start rate.
  return rateMeter_.Fps(static_cast<double>(std::max<uint32_t>(startFps_.load(), openFps_)));
}

// Returns true when the caller must run applyVbv again. The 15 % band keeps small jitter from
// causing a reconfiguration: opened at 30, a measured 26 is 4 off and within 4.5, so nothing
// changes, while 25 is stored. From then on 25 is the reference and the band is 3.75.
bool ZVCSoftwareVideoCodec::updateRateScale() {
  const double fps = measuredFps();
  if (fps <= 0 || openFps_ == 0) return false;
  const double reference = scaleFps_ > 0 ? scaleFps_ : static_cast<double>(openFps_);
  if (std::fabs(fps - reference) <= 0.15 * reference) return false;
  scaleFps_ = fps;
  return true;
}

// Returns 0 only when the reopen failed and x264_ is null; 1 means the encoder can be used,
// whether or not it was reopened. With reference selection or key pictures only, the rate is
// corrected through updateRateScale alone.
int ZVCSoftwareVideoCodec::reopenForPictureRate() {
  // A second of pictures at a rate a third off the opened one.
  const double fps = measuredFps();
  if (enableRPS_.load() || keyFrameOnly_ || !rateMeter_.Settled()) return 1;
  if (!PictureRateMeter::FarOff(fps, openFps_)) return 1;
  const uint32_t rate = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(fps)));
  SWC_LOG(kLevelInfo, "reopen x264 for the picture rate: [%u] -> [%u] fps", openFps_, rate);
  x264Param_.i_fps_num = rate;
  x264Param_.i_fps_den = 1;
  // Both fields must be set before reopenX264, whose applyVbv reads them: a scaleFps_ of 0 makes
  // the scale 1, right for an encoder opened at the measured rate. currentFps_ stays as it is, so
  // doEncodeInternal sees no change of target and does not write the old rate back.
  openFps_ = rate;
  scaleFps_ = 0;
  rateMeter_.Restart();
  reopenX264();
  if (x264_ == nullptr) return 0;
  // The new encoder holds no earlier pictures to predict from, so doEncodeInternal, which reads
  // this request right after the call, makes the current picture an IDR.
  frameTypeRequest_.store(1);
  return 1;
}

// Closing x264 discards the pictures it still holds, hence the drain first. x264_ is null
// afterwards if the open fails, and callers have to check it. The reference-selection hooks are
// not installed again here; both callers return early while enableRPS_ is set.
void ZVCSoftwareVideoCodec::reopenX264() {
  drainDelayedPictures();
  x264_encoder_close(x264_);
  applyVbv(currentBitrate_);
  x264_ = x264_encoder_open(&x264Param_);
  rateReopenDue_ = false;
}

// A reopened encoder has to start with a key picture, so waiting for one that is due anyway avoids
// an extra one. True means a reopen was tried, not that it succeeded.
bool ZVCSoftwareVideoCodec::reopenForBitrate(bool keyNext) {
  if (!rateReopenDue_ || !keyNext || enableRPS_.load()) return false;
  SWC_LOG(kLevelInfo, "reopen x264 for the bitrate: [%d] kbps", x264Param_.rc.i_bitrate);
  reopenX264();
  return true;
}

void ZVCSoftwareVideoCodec::initLiveEncoderParam(const ZVSVideoEncoderParam& p) {
  SWC_LOG(kLevelError, "cpu use live param");
  x264Param_.i_csp = X264_CSP_I420;
  x264Param_.i_level_idc = 41;
  x264Param_.i_fps_num = p.fps;
  x264Param_.i_fps_den = 1;
  if (!p.enableBFrame) x264Param_.i_bframe = 0;
  x264Param_.rc.f_rf_constant = 24.0f;
  // Rate control goes by the configured frame rate and not by timestamps, which is why applyVbv
  // has to correct for the rate that really arrives.
  x264Param_.b_vfr_input = 0;
  x264Param_.i_timebase_num = 1;
  x264Param_.i_timebase_den = 1000;
  // The parameter sets are repeated with each key picture, so a decoder can start at any of them.
  x264Param_.b_repeat_headers = 1;
  x264Param_.b_annexb = p.isAnnexB ? 1 : 0;
  x264Param_.i_log_level = X264_LOG_ERROR;
  x264Param_.pf_log = &ZVCSoftwareVideoCodec::x264DiscardLog;
  // No lookahead, no B pictures and a single thread: x264 has no reason to hold a picture back, so
  // each one comes out of the call that put it in.
  if (p.realtimeMode) {
    x264Param_.i_sync_lookahead = 0;
    x264Param_.rc.i_lookahead = 0;
    x264Param_.i_bframe = 0;
    x264Param_.i_threads = 1;
  }
  static const char* const kProfiles[] = {"baseline", "main", "high"};
  // Values 1 to 3 index the table, so 2 selects "main". Any other value leaves the preset's
  // features unrestricted.
  if (p.profile >= 1 && p.profile <= 3) x264_param_apply_profile(&x264Param_, kProfiles[p.profile - 1]);
  x264Param_.i_width = static_cast<int>(p.width);
  x264Param_.i_height = static_cast<int>(p.height);
}

// Starts from the state uninitEncoder leaves: openFps_ and scaleFps_ are 0, so the applyVbv call
// below writes unscaled rates. If the picture allocation fails, x264_ stays open until the next
// uninitEncoder closes it.
int ZVCSoftwareVideoCodec::initEncoder(const ZVSVideoEncoderParam& p) {
  uninitEncoder();
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  SWC_LOG(kLevelInfo, p.enableRPS ? "RPS[I] push: enableRPS = true" : "RPS[I] push: enableRPS = false");
  param_ = p;
  // The default rate grows with the picture's diagonal. For 1280x720 the diagonal is about 1468.6,
  // so b is 1762 kbps and both targets below become 1174. As the target differs from
  // currentBitrate_, the first picture applies it.
  const uint32_t b = static_cast<uint32_t>(std::sqrt(static_cast<double>(p.width) * p.width +
                                                     static_cast<double>(p.height) * p.height) *
                                           1.2);
  currentBitrate_ = b;
  normalFps_.store(p.fps);
  startFps_.store(p.fps);
  gop_.store(p.gop);
  idrFps_.store(8);
  normalBitrate_.store(static_cast<uint32_t>(b / 1.5));
  idrBitrate_.store(static_cast<uint32_t>(b / 1.5));
  width_ = p.width;
  height_ = p.height;
  streamType_.store(p.streamType);
  enableNalCallback_ = p.enableNalCallback;
  profile_ = p.profile;
  enableRPS_.store(p.enableRPS);
  keyFrameOnly_ = p.keyFrameOnly;
  rcMethod_ = p.rcMethod;
  gopIndex_ = p.firstGopIndex;
  status_.setIntStatus(13006, p.streamType, p.enableRPS ? 1 : 0);

  x264_param_default_preset(&x264Param_, "superfast", nullptr);
  // x264 passes this pointer back as the context of the log callback, which casts it to the codec.
  x264Param_.p_log_private = this;
  x264Param_.b_deterministic = 0;
  if (p.rcMethod != 2) {
    SWC_LOG(kLevelInfo, "Use CRF Mode");
    x264Param_.rc.i_rc_method = X264_RC_CRF;
  } else {
    SWC_LOG(kLevelInfo, "Use ABR Mode");
    x264Param_.rc.i_rc_method = X264_RC_ABR;
  }
  applyVbv(b);
  if (p.enableRPS && p.rcMethod == 2) openAboveEveryTarget(b);
  initLiveEncoderParam(p);

  uint32_t rate;
  if (p.enableRPS) {
    SWC_LOG(kLevelInfo, "RPS Mode m_iYuvBufferSize [%d]", 2);
    {
      std::lock_guard<std::mutex> qlock(frameMutex_);
      queueLimit_ = 2;
    }
    // Same layout as the numbers in OnRpsReport, 256 frames to a GOP index: first GOP 1 and frame
    // 5 start at 261.
    frameNumber_.store(static_cast<uint32_t>(p.firstFrameIndex + p.firstGopIndex * 256));
    // Sixteen pictures stay referable; each P picture predicts from one of
    // them, the newest x264 still holds valid.
    x264Param_.i_dpb_size = 16;
    x264Param_.i_frame_reference = 1;
    x264Param_.i_bframe = 0;
    x264Param_.i_threads = 1;
    x264Param_.i_sync_lookahead = 0;
    x264Param_.rc.i_lookahead = 0;
    x264Param_.pf_log = &ZVCSoftwareVideoCodec::x264LogCallback;
    x264Param_.i_log_level = X264_LOG_INFO;  // the callback filters
    x264LogLevel_.store(X264_LOG_ERROR);
    // An interval this long keeps x264 from placing periodic key pictures, so intra pictures come
    // when rpsFrameType asks for them.
    x264Param_.i_keyint_max = 1 << 30;
    x264Param_.i_keyint_min = 1 << 30;
    rate = idrFps_.load();
  } else {
    x264Param_.i_keyint_max = static_cast<int>(p.fps * p.gop);
    x264Param_.i_keyint_min = static_cast<int>(p.fps * p.gop);
    rate = p.fps;
  }
  x264Param_.i_fps_num = rate;
  x264Param_.i_fps_den = 1;
  currentFps_.store(rate);
  // applyVbv needs the rate this encoder was opened with, while currentFps_ moves with the mode.
  // Opened at 8 with reference selection and measured at 15, a target of 1174 is passed on as 626.
  openFps_ = rate;

  const bool sub = p.streamType == 7;
  if (p.enableNalCallback) {
    x264Param_.rc.i_qp_min = 1;
    x264Param_.rc.i_qp_max = 50;
    x264Param_.rc.i_qp_constant = 18;
    // The first matching case wins: the NAL callback's fixed range, then the caller's range if it
    // is valid, then defaults by stream type. A maxQP of 0 counts as not given.
    x264Param_.rc.f_rf_constant = 18.0f;
  } else if (p.minQP >= 0 && p.maxQP != 0 && p.maxQP <= 51 && p.minQP <= p.maxQP) {
    x264Param_.rc.i_qp_min = p.minQP;
    x264Param_.rc.i_qp_max = p.maxQP;
  } else {
    x264Param_.rc.i_qp_min = sub ? 20 : 0;
    x264Param_.rc.i_qp_max = sub ? 32 : 51;
  }
  // This only signals the range in the stream; x264 does not convert the samples.
  if (!p.enableNalCallback && sub) x264Param_.vui.b_fullrange = 1;
  SWC_LOG(kLevelInfo, "minQP[%d], maxQP[%d]", x264Param_.rc.i_qp_min, x264Param_.rc.i_qp_max);

  x264_ = x264_encoder_open(&x264Param_);
  if (x264_ == nullptr) return kVideoEncodeErrCreateFailed;
  SWC_LOG(kLevelInfo, "init param.bMultiRef:%d\n", p.enableRPS ? 1 : 0);
  if (p.enableRPS && rpsExt_) {
    rpsConfig_ = ZVSX264RpsConfig{};
    rpsConfig_.rpsOption = p.rpsOption ? 1 : 0;
    rpsConfig_.preEncode = &ZVCSoftwareVideoCodec::rpsPreEncode;
    rpsConfig_.event = &ZVCSoftwareVideoCodec::rpsEvent;
    rpsConfig_.context = this;
    // If the install fails, encoding still goes on: doEncodeInternal skips the extension calls and
    // takes the previous frame as the reference of a P picture.
    rpsInstalled_ = rpsExt_->InstallConfig(x264_, rpsConfig_) == 0;
  }
  if (x264_picture_alloc(&picIn_, X264_CSP_I420, static_cast<int>(p.width), static_cast<int>(p.height)) < 0) {
    return kVideoEncodeErrCreateFailed;
  }
  picAllocated_ = true;
  // Has to follow x264_picture_alloc, which resets the picture. Without reference selection
  // doEncodeInternal leaves the type alone in this mode, so setting it once is enough.
  if (keyFrameOnly_) picIn_.i_type = X264_TYPE_KEYFRAME;
  x264_picture_init(&picOut_);
  return 0;
}

// Can be called repeatedly, as the encoder and the picture are released only if present. The
// pending key request makes the next encoder's first picture an IDR.
void ZVCSoftwareVideoCodec::uninitEncoder() {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  frameNumber_.store(0);
  currentBitrate_ = 0;
  realBitrate_.store(0);
  realFps_.store(0);
  bytesSinceKey_ = 0;
  framesSinceSample_.store(0);
  lastKeyTime_ = 0;
  lastSampleTime_ = 0;
  curGopFrames_ = 0;
  prevGopFrames_.store(0);
  width_ = 0;
  height_ = 0;
  enableRPS_.store(false);
  frameTypeRequest_.store(1);
  pacingStarted_ = false;
  pacingCount_ = 0;
  openFps_ = 0;
  scaleFps_ = 0;
  rateReopenDue_ = false;
  rateMeter_ = PictureRateMeter();
  ++generation_;
  // Swapping with an empty vector also gives back the capacity, which clear() would keep.
  std::vector<uint8_t>().swap(frameBytes_);
  if (x264_ != nullptr) {
    x264_encoder_close(x264_);
    x264_ = nullptr;
  }
  if (picAllocated_) {
    x264_picture_clean(&picIn_);
    picAllocated_ = false;
  }
  // Queued acknowledgements belong to the closed encoder's frame numbers and must not reach the
  // next one.
  ackQueue_.clear();
  rpsInstalled_ = false;
  rpsConfig_ = ZVSX264RpsConfig{};
  freeQueuedFrames();
}

// A key picture closes the previous GOP, so its bitrate is worked out before the new picture's
// bytes are added. 300000 bytes over 2000 ms give 1200000 bits a second, stored as 1171 after the
// division by 1024. For the first key picture no bytes are counted yet and the result is 0.
void ZVCSoftwareVideoCodec::accountFrame(bool keyFrame, size_t length, uint64_t t, bool writeStatus) {
  if (keyFrame) {
    const uint64_t elapsed = t - lastKeyTime_;
    if (elapsed > 0) realBitrate_.store(static_cast<uint32_t>(bytesSinceKey_ * 8000 / elapsed / 1024));
    if (writeStatus) status_.setIntStatus(4002, streamType_.load(), realBitrate_.load());
    bytesSinceKey_ = 0;
    lastKeyTime_ = t;
    do {
      // Skips indices whose low byte is 0: after 255 comes 257, not 256.
      ++gopIndex_;
    } while ((gopIndex_ & 0xFF) == 0);
    gopFrameIndex_ = 0;
    prevGopFrames_.store(curGopFrames_);
    // The key picture itself counts here, while its gopFrameIndex_ is 0.
    curGopFrames_ = 1;
  } else {
    ++gopFrameIndex_;
    ++curGopFrames_;
  }
  bytesSinceKey_ += length;
  if (t - lastSampleTime_ > 1000) {
    const uint64_t elapsed = t - lastSampleTime_;
    // The added 0.5 rounds the later cast: 15 pictures in 1010 ms give 15.35, stored as 15.
    // doEncodeInternal raises framesSinceSample_ after this method returns, so the picture that
    // closes a window is counted in the next one.
    const double r = framesSinceSample_.load() * 1000.0 / static_cast<double>(elapsed) + 0.5;
    realFps_.store(static_cast<uint32_t>(r));
    framesSinceSample_.store(0);
    lastSampleTime_ = t;
    const uint64_t offered = framesOffered_.load();
    const uint32_t input =
        static_cast<uint32_t>((offered - framesOfferedAtSample_) * 1000.0 / static_cast<double>(elapsed) + 0.5);
    // framesOffered_ is a running total that is not reset here, so the input rate comes from the
    // difference to the last sample.
    framesOfferedAtSample_ = offered;
    if (!writeStatus) {
      SWC_LOG(kLevelInfo, "real fps:%d", static_cast<int>(realFps_.load()));
      return;
    }
    const uint32_t real = realFps_.load();
    const uint32_t cur = currentFps_.load();
    // Both rates must be at least 3 above the output before the encoder is blamed. With 15 needed
    // and 11 encoded, an input of 15 is reported; an input of 12 is not, since the source itself
    // was slow.
    if (cur >= real + 3 && input >= real + 3) {
      char line[256];
      std::snprintf(line, sizeof(line),
                    "VideoEncoder[%p]: Insufficient coding ability causes frame loss [neededFPS:%u][inputFPS:%u]"
                    "[realFPS:%u][streamType:%d]",
                    static_cast<void*>(this), cur, input, real, streamType_.load());
      morvik::monitor::OnlineLog(4, line, "", 0, nullptr);
    }
    uint32_t longest = 0;
    for (uint32_t d : encodeDurations_) longest = std::max(longest, d);
    encodeDurations_.clear();
    status_.setDoubleStatus(4001, streamType_.load(), r);
    status_.setIntStatus(8001, streamType_.load(), longest);
  }
}

// Encodes the picture in picIn_ and needs an open x264_. Returns 0 after callError when a reopen
// or the encode fails, otherwise 1, even if x264 gave nothing out.
int ZVCSoftwareVideoCodec::doEncodeInternal() {
  const bool rps = enableRPS_.load();
  const uint32_t frame = frameNumber_.load();
  // Has to run before the type is chosen, because a reopen raises the key request read below.
  if (reopenForPictureRate() == 0) {
    callError(frame, kVideoEncodeErrEncodeFailed);
    return 0;
  }
  if (rps) {
    // frameTypeRequest_ plays no part in this branch; a key request acts through encodeMode_,
    // which restartIDR changes. The number attached to the picture is the one acknowledgements and
    // QueryRefFrame use.
    picIn_.i_type = rpsFrameType();
    X264SetPictureFrameNumber(&picIn_, frame);
    if (rpsInstalled_) rpsExt_->SetNearestFlag(x264_, &picIn_, nearestFlag());
  } else if (!keyFrameOnly_) {
    if (frameTypeRequest_.load() == 0) {
      picIn_.i_type = X264_TYPE_AUTO;
    } else {
      picIn_.i_type = X264_TYPE_IDR;
      // A request is good for one picture; the next goes back to x264's own choice.
      frameTypeRequest_.store(0);
    }
    X264SetPictureFrameNumber(&picIn_, frame);
  }

  const uint32_t mode = encodeMode_.load();
  const bool idrRates = rps && (mode == kRPSEncodeModeIDR || mode == kRPSEncodeModeI);
  const uint32_t targetFps = idrRates ? idrFps_.load() : normalFps_.load();
  const uint32_t targetBitrate = idrRates ? idrBitrate_.load() : normalBitrate_.load();
  bool changed = false;
  if (targetFps != currentFps_.load()) {
    SWC_LOG(kLevelInfo, "change video fps: [%u] -> [%u]", currentFps_.load(), targetFps);
    currentFps_.store(targetFps);
    x264Param_.i_fps_num = targetFps;
    x264Param_.i_fps_den = 1;
    changed = true;
  }
  // updateRateScale runs only when the target is unchanged. If both change together, the new
  // target is applied with the old scale and the next picture corrects the scale.
  if (targetBitrate != currentBitrate_ || updateRateScale()) {
    currentBitrate_ = targetBitrate;
    applyVbv(targetBitrate);
    changed = true;
    // Only this rate method has an average to bring up to date by a reopen.
    if (rcMethod_ == 2) rateReopenDue_ = true;
  }
  if (changed) x264_encoder_reconfig(x264_, &x264Param_);
  // The ceiling holds from now on; the average follows at the next key
  // picture (with reference selection the ceiling is the average).
  const bool keyNext = keyFrameOnly_ || picIn_.i_type == X264_TYPE_IDR ||
                       (!rps && curGopFrames_ >= static_cast<uint64_t>(x264Param_.i_keyint_max));
  // curGopFrames_ counts the key picture as 1, so with an interval of 60 it reads 60 exactly when
  // the next key picture is due.
  if (reopenForBitrate(keyNext)) {
    if (x264_ == nullptr) {
      callError(frame, kVideoEncodeErrEncodeFailed);
      return 0;
    }
    if (!keyFrameOnly_) picIn_.i_type = X264_TYPE_IDR;
  }

  const uint64_t pts = static_cast<uint64_t>(picIn_.i_pts);
  const int w = static_cast<int>(width_), h = static_cast<int>(height_);
  encodeLog_([pts, w, h, this](int64_t) {
    SWC_LOG(kLevelInfo, "[VideoCapture] sw encode pts: %llu, width: %d, height: %d, ticks: %ld",
            static_cast<unsigned long long>(pts), w, h, static_cast<long>(now()));
  });

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_encode(x264_, &nals, &count, &picIn_, &picOut_) < 0) {
    callError(frame, kVideoEncodeErrEncodeFailed);
    return 0;
  }
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<size_t>(nals[i].i_payload);
  if (count <= 0 || total == 0) return 1;  // nothing out: neither numbered nor delivered
  frameBytes_.clear();
  // The payloads belong to x264 and last only until its next call, so they are copied.
  for (int i = 0; i < count; ++i) frameBytes_.insert(frameBytes_.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);

  const uint64_t t = now();
  // Must come before callListener, which sends the GOP and frame indices updated here.
  accountFrame(picOut_.b_keyframe != 0, frameBytes_.size(), t, true);
  framesSinceSample_.fetch_add(1, std::memory_order_relaxed);
  const int64_t queriedRef = rps && rpsInstalled_ ? rpsExt_->QueryRefFrame(x264_, &picOut_) : -1;

  int32_t nalType = kZVNALTypeP;
  if (picOut_.i_type == X264_TYPE_I) {
    nalType = kZVNALTypeI;
  } else if (picOut_.i_type == X264_TYPE_IDR) {
    nalType = kZVNALTypeIDR;
    lastIdrTime_.store(t);
  }
  if (rps) noteRpsPicture(nalType);
  if (rps && rpsInstalled_) {
    refFrameNumber_ = queriedRef;
  } else {
    // Without a queried reference a P picture is taken to predict from the frame before it,
    // distance 1, and an intra picture from itself, distance 0.
    refFrameNumber_ = nalType == kZVNALTypeP ? static_cast<int64_t>(frame) - 1 : frame;
  }
  callListener(nalType, static_cast<uint64_t>(picOut_.i_pts), static_cast<uint64_t>(picOut_.i_dts));
  // Advanced last, because callListener and DoSinkCall read the number of the picture being
  // delivered.
  frameNumber_.store(frame + 1);
  if (statistics_) statistics_->inputFrame(picOut_.i_type, static_cast<int>(frameBytes_.size()), 0);
  return 1;
}

void ZVCSoftwareVideoCodec::callListener(int32_t nalType, uint64_t pts, uint64_t dts) {
  const uint32_t frame = frameNumber_.load();
  const int64_t distance = static_cast<int64_t>(frame) - refFrameNumber_;
  std::shared_ptr<ZVIVideoEncoderListener> listener;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // The strong pointer keeps the listener alive through the calls below, which are made without
    // the mutex, so a callback cannot block on it.
    listener = listener_.lock();
  }
  if (listener && enableNalCallback_) {
    tagZVSNALPacket packet;
    packet.nalType = nalType;
    packet.data = frameBytes_;
    packet.gopIndex = gopIndex_;
    packet.gopFrameIndex = gopFrameIndex_;
    packet.frameIndex = frame;
    int64_t ref = static_cast<int64_t>(gopFrameIndex_) - distance;
    // Frame 2 of a GOP with distance 5 gives -3, which becomes 253.
    if (distance > static_cast<int64_t>(gopFrameIndex_)) ref += 256;
    packet.refFrameIndex = static_cast<uint64_t>(ref);
    packet.pts = pts;
    packet.dts = dts;
    listener->onEncodeNAL(&packet, 0);
    listener->onEncodeFinished(static_cast<uint32_t>(streamType_.load()), gopIndex_, gopFrameIndex_);
    return;
  }
  uint32_t gopIndex = 0;
  int64_t gopFrameIndex = 0;
  bool delivered = false;
  DoSinkCall(&sinkStream_, static_cast<uint64_t>(streamType_.load()), nalType, distance, pts, &gopIndex,
             &gopFrameIndex, &delivered);
  // The second call overwrites the indices if it delivers; delivered stays true if either sink
  // took the picture. With neither, the listener is told 0 and 0.
  DoSinkCall(&sinkStream8_, kStreamId8, nalType, distance, pts, &gopIndex, &gopFrameIndex, &delivered);
  if (listener) {
    listener->onEncodeFinished(static_cast<uint32_t>(streamType_.load()), delivered ? gopIndex : 0,
                               delivered ? static_cast<uint64_t>(gopFrameIndex) : 0);
  }
}

// The cache avoids a lookup per picture. Once its handle no longer yields an object, the manager
// is asked again, and a failed lookup empties the cache, so the next picture tries anew.
void ZVCSoftwareVideoCodec::DoSinkCall(std::weak_ptr<SinkManager::ISink>* cache, uint64_t streamId,
                                       int32_t nalType, int64_t distance, uint64_t pts, uint32_t* gopIndexOut,
                                       int64_t* gopFrameIndexOut, bool* delivered) {
  std::shared_ptr<void> object;
  if (auto handle = cache->lock()) object = handle->get();
  if (!object) {
    std::weak_ptr<SinkManager::ISink> handle;
    long extra = 0;
    if (ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_ENCODE_COMPLETE, kSinkLocalUserID, streamId, handle,
                                              extra)) {
      if (auto h = handle.lock()) object = h->get();
    }
    *cache = object ? handle : std::weak_ptr<SinkManager::ISink>();
  }
  if (!object) return;
  // The cast is unchecked: whatever is registered under SINK_VIDEO_ENCODE_COMPLETE has to be an
  // IVideoEncodeComplete.
  auto sink = std::static_pointer_cast<IVideoEncodeComplete>(object);
  const bool rps = enableRPS_.load();
  const uint32_t frame = frameNumber_.load();
  uint32_t n = 0;
  if (!frameBytes_.empty()) {
    // Runs from 256 to 65535, so the GOP index sent is 1 to 255 and never 0. Frame 261 becomes
    // 517, sent as GOP 2, frame 5; frame 65280 starts again at 256.
    n = 256 + frame % 65280;
    std::lock_guard<std::mutex> lock(ackMutex_);
    // Recorded before the sink gets the picture, so that unwrapReported can place a report
    // arriving right after it.
    lastDeliveredFrame_ = frame;
    hasDeliveredFrame_ = true;
  }
  ZVSVideoFrame out;
  out.stream_type = streamType_.load();
  if (profile_ >= 1 && profile_ <= 3) out.profile_type = profile_ + (rps ? 10 : 0);
  if (nalType == kZVNALTypeIDR) {
    out.frame_type = 0;
  } else if (nalType == kZVNALTypeI) {
    out.frame_type = 8;
  } else {
    out.frame_type = rps ? 7 : 1;
  }
  out.data = ZVCopyOnWriteBuffer(frameBytes_.data(), frameBytes_.size());
  if (rps) {
    out.gop_index = n / 256;
    out.gop_frame_index = n % 256;
  } else {
    out.gop_index = static_cast<uint32_t>(gopIndex_);
    out.gop_frame_index = gopFrameIndex_;
  }
  int64_t ref = out.gop_frame_index - distance;
  // Frame 258 has index 2; predicted from frame 253 the distance is 5, and 2 - 5 + 256 gives 253
  // again.
  if (ref < 0) ref += 256;
  out.ref_frame_index = ref;
  out.pts = static_cast<uint32_t>(pts);
  // Also records the frame as lastSeenFrame_, from which onAckTask measures the acknowledgement
  // lag, and may switch the mode to IDR if the reference is too old.
  checkRefDistance(frame, refFrameNumber_);
  *gopIndexOut = out.gop_index;
  *gopFrameIndexOut = out.gop_frame_index;
  *delivered = true;
  sendLog_([pts, this](int64_t) {
    SWC_LOG(kLevelInfo, "[VideoCapture] send pts: %lu, ticks: %ld", static_cast<unsigned long>(pts),
            static_cast<long>(now()));
  });
  sink->onSinkCall(out);
}

void ZVCSoftwareVideoCodec::x264LogCallback(void* context, int level, const char* format, va_list args) {
  auto* self = static_cast<ZVCSoftwareVideoCodec*>(context);
  // Higher levels are less severe, so at X264_LOG_ERROR only errors pass. With a null context
  // nothing is filtered.
  if (self != nullptr && level > self->x264LogLevel_.load()) return;
  static const char* const kNames[] = {"error", "warning", "info", "debug"};
  const char* name = level >= 0 && level <= 3 ? kNames[level] : "unknown";
  char text[512];
  const int prefix = std::snprintf(text, sizeof(text), "[%p] cpu [%s]: ", context, name);
  if (prefix > 0 && static_cast<size_t>(prefix) < sizeof(text)) {
    // The message gets the space the prefix left in the buffer; longer text is cut off and still
    // terminated.
    std::vsnprintf(text + prefix, sizeof(text) - static_cast<size_t>(prefix), format, args);
  }
  SWC_LOG(kLevelInfo, "%s", text);
}

// Returns a copy taken under the lock, or all zeros while no encoder is open.
x264_param_t ZVCSoftwareVideoCodec::paramForTesting() {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  if (x264_ == nullptr) {
    x264_param_t zero;
    std::memset(&zero, 0, sizeof(zero));
    return zero;
  }
  return x264Param_;
}

bool ZVCSoftwareVideoCodec::isOpenForTesting() {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  return x264_ != nullptr;
}

}  // namespace zvmorvik
