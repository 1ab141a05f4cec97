// Reference-picture selection of ZVCSoftwareVideoCodec: receivers'
// acknowledgements and key-frame requests turned into encode modes, frame
// rates and x264 reference settings.
#include <cinttypes>

#include "base/log/zvc_log.h"
#include "video/codec/zvc_software_video_codec.h"

#define SWC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

const char* RPSEncodeModeName(uint32_t mode) {
  switch (mode) {
    case kRPSEncodeModeIDR:
      return "IDR";
    case kRPSEncodeModeI:
      return "I";
    case kRPSEncodeModeP:
      return "P";
    default:
      return "None";
  }
}

void ZVCSoftwareVideoCodec::resetRPS() {
  SWC_LOG(kLevelInfo, "RPSs[I]:reset");
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  encodeMode_.store(kRPSEncodeModeIDR);
  longTermRef_ = false;
  lastSeenFrame_ = 0;
  nearestCounter_ = 0;
  lastRefFrameId_ = -1;
  lastAckTime_ = 0;
  ackLagSum_ = 0;
  ackCount_ = 0;
  intraSent_ = false;
  lastIntraTime_ = 0;
  std::lock_guard<std::mutex> alock(ackMutex_);
  ackedFrames_.clear();
  hasDeliveredFrame_ = false;
  firstFrameNumber_ = frameNumber_.load();
}

int64_t ZVCSoftwareVideoCodec::unwrapReported(uint32_t raw) {
  // Called under ackMutex_. The sender numbers frame f as 256 + f mod
  // 65280; a report is taken as the nearest frame with that number.
  SeqNumUnwrapper unwrapper(256, 65535);
  if (!hasDeliveredFrame_) {
    const uint64_t value = unwrapper.Unwrap(raw);
    return value == 0 ? -1 : static_cast<int64_t>(value);
  }
  const uint64_t base = unwrapper.Unwrap(256 + lastDeliveredFrame_ % 65280);
  const uint64_t value = unwrapper.Unwrap(raw);
  if (value == 0) return -1;
  return static_cast<int64_t>(lastDeliveredFrame_) + static_cast<int64_t>(value - base);
}

void ZVCSoftwareVideoCodec::OnRpsReport(uint32_t gopIndex, uint32_t frameIndex, uint16_t bitmap, uint64_t timeMs) {
  const uint32_t raw = (gopIndex & 0xFF) * 256 + (frameIndex & 0xFF);
  int64_t frame;
  {
    std::lock_guard<std::mutex> lock(ackMutex_);
    frame = unwrapReported(raw);
  }
  if (frame < 0) {
    SWC_LOG(kLevelError, "RPS[E] push: ack ignored, frame number %u cannot be placed", raw);
    return;
  }
  setRPSRefBitmap(frame, bitmap, static_cast<int64_t>(timeMs));
}

int32_t ZVCSoftwareVideoCodec::setRPSRefBitmap(int64_t frame, uint16_t bitmap, int64_t /*recvTime*/) {
  const uint32_t current = frameNumber_.load();
  if (frame > static_cast<int64_t>(current)) {
    SWC_LOG(kLevelError, "RPS[E] push: ack error:Current encoded frame number[%u], ack frame number[%u]", current,
            static_cast<uint32_t>(frame));
    return -1;
  }
  std::lock_guard<std::mutex> lock(ackMutex_);
  for (int i = 0; i < 16; ++i) {
    if ((bitmap & (1u << (15 - i))) == 0) continue;
    const int64_t f = frame - i;
    // Frames before this start's first one were never sent by it.
    if (f < static_cast<int64_t>(firstFrameNumber_)) continue;
    if (!ackedFrames_.insert(static_cast<uint32_t>(f)).second) continue;
    ackQueue_.PostTask([this, f] { onAckTask(f); });
  }
  while (ackedFrames_.size() >= kMaxAckedFrames) ackedFrames_.erase(ackedFrames_.begin());
  return 0;
}

size_t ZVCSoftwareVideoCodec::ackedFramesForTesting() {
  std::lock_guard<std::mutex> lock(ackMutex_);
  return ackedFrames_.size();
}

void ZVCSoftwareVideoCodec::onAckTask(int64_t frame) {
  if (encodeMode_.load() == kRPSEncodeModeIDR && !longTermRef_) setEncodeMode(kRPSEncodeModeI);
  const uint64_t t = now();
  if (lastAckTime_ == 0) lastAckTime_ = t;
  if (t - lastAckTime_ >= 1001) {
    SWC_LOG(kLevelWarn,
            "RPS[W] push: rps ack recv too slowly\xEF\xBC\x81 lastRecvTime=%llu, curTime=%llu, lastAckFrameIndex=%u, "
            "curAckFrameIndex=%u",
            static_cast<unsigned long long>(lastAckTime_), static_cast<unsigned long long>(t), lastAckFrame_,
            static_cast<uint32_t>(frame));
  }
  lastAckTime_ = t;
  lastAckFrame_ = static_cast<uint32_t>(frame);
  ackLagSum_ += lastSeenFrame_ - static_cast<uint32_t>(frame);
  ++ackCount_;
  if (ackCount_ == 11) {
    status_.setIntStatus(13015, streamType_.load(), ackLagSum_ / ackCount_);
    ackLagSum_ = 0;
    ackCount_ = 0;
  }
  postSetter([this, frame] { excuteSetRefFrameId(frame); });
}

void ZVCSoftwareVideoCodec::excuteSetRefFrameId(int64_t frame) {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  if (x264_ == nullptr || !rpsInstalled_) return;
  rpsExt_->SetLongTermRef(x264_, frame);
  lastRefFrameId_ = frame;
}

void ZVCSoftwareVideoCodec::restartIDR() {
  SWC_LOG(kLevelInfo, "RPS[I] push: restartIDR");
  setEncodeMode(kRPSEncodeModeIDR);
}

void ZVCSoftwareVideoCodec::enableNearestRPS(int32_t n) {
  postSetter([this, n] {
    if (static_cast<uint32_t>(n) != nearestN_.load()) SWC_LOG(kLevelInfo, "set Nearest Mode [%d]", n);
    nearestN_.store(static_cast<uint32_t>(n));
    const int mode = !enableRPS_.load() ? 0 : (n == 0 ? 1 : 2);
    status_.setIntStatus(13006, streamType_.load(), mode);
  });
}

void ZVCSoftwareVideoCodec::setEncodeMode(uint32_t mode) {
  postSetter([this, mode] { excuteSetEncodeMode(mode); });
}

void ZVCSoftwareVideoCodec::excuteSetEncodeMode(uint32_t mode) {
  if (mode == encodeMode_.load()) return;
  SWC_LOG(kLevelInfo, "RPS[I] push: setEncodeMode: %s", RPSEncodeModeName(mode));
  encodeMode_.store(mode);
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  if (x264_ == nullptr) {
    SWC_LOG(kLevelError, "setEncodeMode encoder is null!");
    return;
  }
  uint32_t rate = 0;
  if (mode == kRPSEncodeModeP) {
    rate = normalFps_.load();
  } else if (mode == kRPSEncodeModeIDR) {
    rate = idrFps_.load();
  } else {
    return;
  }
  x264Param_.i_fps_num = rate;
  x264Param_.i_fps_den = 1;
  currentFps_.store(rate);
  x264_encoder_reconfig(x264_, &x264Param_);
}

bool ZVCSoftwareVideoCodec::ackFresh() const {
  return lastAckTime_ != 0 && now() - lastAckTime_ < kAckFreshMs;
}

void ZVCSoftwareVideoCodec::checkRefDistance(int64_t frameNumber, int64_t refFrameNumber) {
  if (frameNumber - refFrameNumber >= kRefDistanceLimit && encodeMode_.load() != kRPSEncodeModeIDR) {
    SWC_LOG(kLevelWarn, "RPS[W] push: encoded frame with a long term reference. frameIndex=%lld, refIndex=%lld",
            static_cast<long long>(frameNumber), static_cast<long long>(refFrameNumber));
    setEncodeMode(kRPSEncodeModeIDR);
  }
  lastSeenFrame_ = static_cast<uint32_t>(frameNumber);
}

int ZVCSoftwareVideoCodec::rpsFrameType() {
  const uint32_t mode = encodeMode_.load();
  if (mode != kRPSEncodeModeIDR && mode != kRPSEncodeModeI) return X264_TYPE_P;
  // One intra picture a second at most: the pictures after it predict from
  // the nearest picture until an acknowledged one can be the reference. An
  // intra picture per picture until then cost a key picture per frame
  // interval of acknowledgement lag, and with late acknowledgements the
  // mode came back every few pictures.
  if (intraSent_ && now() - lastIntraTime_ < kMinIntraIntervalMs) return X264_TYPE_P;
  return mode == kRPSEncodeModeIDR ? X264_TYPE_IDR : X264_TYPE_I;
}

void ZVCSoftwareVideoCodec::noteRpsPicture(int32_t nalType) {
  if (nalType != kZVNALTypeIDR && nalType != kZVNALTypeI) return;
  intraSent_ = true;
  lastIntraTime_ = now();
}

int ZVCSoftwareVideoCodec::nearestFlag() {
  const uint32_t n = nearestN_.load();
  if (n != 0 && nearestCounter_ < n) {
    ++nearestCounter_;
    return 1;
  }
  nearestCounter_ = 0;
  return 0;
}

void ZVCSoftwareVideoCodec::OnRequestIFrame() {
  const uint64_t t = now();
  const uint64_t g = gop_.load();
  const uint64_t lastIdr = lastIdrTime_.load();
  const bool inWindow = g >= 3 && lastIdr + 1000 < t && t < lastIdr + g * 1000 - 1000;
  if (!inWindow && !enableRPS_.load()) return;
  SWC_LOG(kLevelError, "RPS[I] push: requestIFrame");
  frameTypeRequest_.store(1);
  restartIDR();
}

void ZVCSoftwareVideoCodec::rpsPreEncode(void* context) {
  auto* self = static_cast<ZVCSoftwareVideoCodec*>(context);
  self->ackQueue_.RunAll();
  // Predicting from the nearest picture while no reference is usable is
  // safe only while the receiver keeps acknowledging: a second without an
  // acknowledgement means it is stuck, and only a key picture helps.
  if (self->encodeMode_.load() == kRPSEncodeModeP && !self->longTermRef_ && !self->ackFresh()) {
    self->setEncodeMode(kRPSEncodeModeIDR);
  }
}

void ZVCSoftwareVideoCodec::rpsEvent(void* context, int event) {
  auto* self = static_cast<ZVCSoftwareVideoCodec*>(context);
  if (event != 0 && event != 1) return;
  const bool usable = event == 1;
  if (usable == self->longTermRef_) return;
  self->longTermRef_ = usable;
  SWC_LOG(kLevelInfo, "RPS[I] push: setLongTermRefFrame: %d", event);
  if (usable) {
    self->setEncodeMode(kRPSEncodeModeP);
  } else if (self->ackFresh() && self->encodeMode_.load() == kRPSEncodeModeP) {
    // The reference aged out because acknowledgements come late, not
    // because the receiver stopped: keep predicting from the nearest
    // picture, whose acknowledgement will give a new reference.
    SWC_LOG(kLevelInfo, "RPS[I] push: acknowledgements late, predicting from the nearest picture");
  } else {
    self->setEncodeMode(kRPSEncodeModeIDR);
  }
}

}  // namespace zvmorvik
