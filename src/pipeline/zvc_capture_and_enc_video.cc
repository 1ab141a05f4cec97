// The local stream controller's encoding stage: lazy start of the big and
// small encoders with their parameter records, the per-frame path with the
// clock overlay, key-frame and reference-picture requests, and the single
// exit of encoded video with the process-wide GOP index.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "audio/engine/audio_engine.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_common_helper.h"
#include "pipeline/zvc_render_view.h"
#include "pipeline/zvc_snapshot_manager.h"
#include "telemetry/key_point_report.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {

using namespace kivo::platform;

namespace {

constexpr uint32_t kNoParam = 0xFFFFFFFFu;
constexpr int kEventVideoSize = 4003;
constexpr int kEventEncoderType = 4004;
constexpr int32_t kLocalQualityEncoderType = 40036;
constexpr int32_t kLocalQualityVideoSize = 40037;
// Gap left in the frame indexes at each encoder start, applied in startParam to the big and the
// small encoder alike.
constexpr int kFrameIndexStep = 20;

// ---- The clock text: a fixed 5 x 7 digit font, drawn bold (each column
// doubled) at twice the height, 7 pixels per character. ----
constexpr int kGlyphRows = 7;
constexpr int kCharAdvance = 7;
// Fits the longest text: 12 characters at 7 pixels plus a left margin of 1 make 85.
constexpr int kTextBoxWidth = 85;
constexpr int kTextFirstRow = 20;
// A margin row above the glyphs plus 7 glyph rows drawn twice give 15, so the text covers rows 20
// to 34.
constexpr int kTextRows = 15;

// Rows of a glyph, 5 bits each (bit 4 the leftmost column).
const uint8_t* Glyph(char c) {
  static const uint8_t kDigits[10][kGlyphRows] = {
      {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
      {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
      {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
      {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
      {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};
  static const uint8_t kColon[kGlyphRows] = {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00};
  static const uint8_t kDot[kGlyphRows] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C};
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  if (c == ':') return kColon;
  if (c == '.') return kDot;
  return nullptr;  // blank
}

void DrawClockText(uint8_t* plane, uint64_t width, uint64_t bytesPerRow, uint64_t value) {
  // The value counts hundredths of a second in the UTC day: 360000 to the hour, 6000 to the
  // minute. The hour is shown eight ahead of UTC. For 4503456 that is 12 + 8 = 20 hours, 30
  // minutes and 34.56 seconds, drawn as 20:30:34.560.
  const long hours = static_cast<long>((value / 360000 + 8) % 24);
  const long minutes = static_cast<long>((value % 360000) / 6000);
  const double seconds = static_cast<double>(value % 6000) / 100.0;
  char text[32];
  std::snprintf(text, sizeof(text), "%02ld:%02ld:%2.3f", hours, minutes, seconds);
  // A plane narrower than the box gets a narrower box, and the x check in the innermost loop clips
  // the digits to it, so drawing stays within the row.
  const uint64_t boxWidth = std::min<uint64_t>(kTextBoxWidth, width);
  for (int r = 0; r < kTextRows; ++r) std::memset(plane + (kTextFirstRow + r) * bytesPerRow, 255, boxWidth);
  for (size_t i = 0; text[i]; ++i) {
    const uint8_t* glyph = Glyph(text[i]);
    // Characters without a glyph still take up their 7 pixels, because the position comes from the
    // index in the text.
    if (!glyph) continue;
    for (int gr = 0; gr < kGlyphRows; ++gr) {
      for (int gc = 0; gc < 5; ++gc) {
        if (!(glyph[gr] & (0x10 >> gc))) continue;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // Each set bit paints two columns and two rows, and neighbouring bits overlap by one
            // column, which makes the strokes bold. In a 12-character text the last column is 1 +
            // 77 + 4 + 1 = 83, inside the box of 85.
            const uint64_t x = 1 + i * kCharAdvance + gc + dx;
            const uint64_t y = kTextFirstRow + 1 + gr * 2 + dy;
            if (x < boxWidth) plane[y * bytesPerRow + x] = 0;
          }
        }
      }
    }
  }
}

uint64_t UtcMsNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The advance an encoder start makes: one index skipped.
int64_t AdvanceGopIndexForStart() {
  const int64_t old = ZVCCaptureAndEnc::lastEncodedGopIndex();
  // Keeps the index within 1 to 255 while skipping one: 10 leads to 12, 253 to 255, 254 wraps to 1
  // and 255 to 2.
  const int64_t next = ((old + 1) % 255) + 1;
  ZVCCaptureAndEnc::setLastEncodedGopIndex(next);
  return next;
}

}  // namespace

void ZVCCaptureAndEnc::setSnapshotManager(std::shared_ptr<ZVCSnapshotManager> manager) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  snapshotManager_ = std::move(manager);
}

ZVSVideoEncoderParam ZVCCaptureAndEnc::lastEncoderParamForTesting(bool small) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return small ? lastSmallParam_ : lastBigParam_;
}

// ---- Starts ----

void ZVCCaptureAndEnc::startEncoder() {
  const bool hw = enableVideoHWAcceleration_.load();
  const int32_t type = hw ? 1 : 2;
  std::shared_ptr<ZVCVideoEncoder> encoder;
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    // Created under the lock, so two threads cannot each make an encoder. The calls into the
    // encoder come after the lock is released.
    if (!videoEncoder_) {
      videoEncoder_ = ZVCVideoEncoder::encoder(type);
      created = true;
    }
    encoder = videoEncoder_;
  }
  if (created) encoder->setEncodeIdrFpsFromQos(idrFps_.load());
  // Leaves the encoder created but not started while a screen recording is paused.
  if (isScreenRecording_.load() && isScreenRecordPaused_.load()) return;
  // encodeFrame calls this method for each frame it passes on, so a running encoder has to return
  // here before the indexes are advanced or the status is published again.
  if (encoder->isRunning() || isPaused_.load()) return;

  encoder->setEncoderType(type);
  encoder->setID(getID());
  encoder->setDelegate(std::weak_ptr<ZVIVideoEncoderDelegate>(shared_from_this()));
  encoder->setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate>(shared_from_this()));
  // Takes the network's decision if there is one. The parameter record further down carries the
  // configured bitrate instead.
  encoder->setBitrate(startBitrate(false, videoBitrate_.load()));

  const int32_t streamType = streamType_.load();
  const auto key2 = static_cast<uint16_t>(streamType);
  const auto width = static_cast<uint32_t>(videoWidth_.load());
  const auto height = static_cast<uint32_t>(videoHeight_.load());
  // Packs both sides into one word, width in the upper 16 bits: 720 x 1280 becomes 0x02D00500. The
  // height must stay below 65536 or it would run into the width.
  const uint32_t sizeWord = (width << 16) | height;
  setStatusValue(int32_t{type}, kStatusEncoderType, key2);
  ZVCEventRecorderProxy::addEventMsg(getID(), kEventEncoderType, type == 1 ? 1 : 0, kNoParam, "", streamType);
  setStatusValue(sizeWord, kStatusVideoSize, key2);
  setStatusValue(audioEngine()->GetEncoderSampleRate(), kStatusAudioSampleRate, key2);
  ZVCEventRecorderProxy::addEventMsg(getID(), kEventVideoSize, width, height, "", streamType);
  ZVCKeyPointReportProxy::setLocalQuality(kLocalQualityEncoderType, static_cast<uint32_t>(type),
                                          static_cast<uint32_t>(streamType));
  ZVCKeyPointReportProxy::setLocalQuality(kLocalQualityVideoSize, sizeWord, static_cast<uint32_t>(streamType));
  setStatusValue(videoEncodeGop_.load() * 1000, kStatusVideoGop, key2);

  int32_t rcMethod = rcMethod_.load();
  // Changes the local copy for this start; the configured rcMethod_ remains for later ones.
  if (ZVCCommonHelper::forceSoftWareVideoEncoder() && (hw || !ZVCVideoEncoder::hasEncoder(2))) rcMethod = 2;
  ZVSVideoEncoderParam param = startParam(width, height, videoFPS_.load(), videoBitrate_.load());
  param.rcMethod = rcMethod;
  // B frames refer to later frames and so add delay, which is why realtime mode excludes them.
  // This looks at the configured mode, whereas the next field is forced to true for the hardware
  // type.
  param.enableBFrame = enableBFrame_.load() && !realtimeMode_.load();
  param.realtimeMode = type == 1 ? true : realtimeMode_.load();
  param.isAnnexB = isAnnexB_.load();
  param.enableNalCallback = enableNalCallback_.load();
  param.enableRPS = enableRPS_.load();
  param.streamType = streamType;
  param.enableEncodeCache = enableFpsLimit_.load();
  param.enableHEVC = enableH265Encode_.load();
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    // Recorded before the start is attempted, so it shows what was asked for even if the encoder
    // refuses.
    lastBigParam_ = param;
  }
  if (encoder->startWith(&param) == 0) {
    // Hands the encoder the rates decided while it was not running; these are not part of the
    // parameter record.
    encoder->setEncodeIdrFpsFromQos(idrFps_.load());
    replayQosFps(encoder, false);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "Init video encoder success");
  } else {
    // Left stopped: the next frame tries again.
    encoder->stop();
  }
}

ZVSVideoEncoderParam ZVCCaptureAndEnc::startParam(uint32_t width, uint32_t height, int64_t fps, int64_t bitrate) {
  ZVSVideoEncoderParam param;
  // Building a record uses up a GOP index and moves the frame index, so call this just before a
  // real start. The big and small encoders draw on the same counters.
  param.firstGopIndex = static_cast<uint64_t>(AdvanceGopIndexForStart());
  // fetch_add returns the old value, so the step is added again to get the stored one: from 100
  // both the counter and the record end up at 120.
  param.firstFrameIndex = static_cast<uint32_t>(lastEncodedFrameIndex_.fetch_add(kFrameIndexStep) + kFrameIndexStep);
  param.width = width;
  param.height = height;
  param.fps = static_cast<uint32_t>(fps);
  param.bitrate = static_cast<uint32_t>(bitrate);
  param.gop = static_cast<uint32_t>(videoEncodeGop_.load());
  param.minQP = minQP_.load();
  param.maxQP = maxQP_.load();
  param.profile = 3;
  return param;
}

void ZVCCaptureAndEnc::startSmallVideoEncoder() {
  std::shared_ptr<ZVCVideoEncoder> encoder;
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    if (!smallVideoEncoder_) {
      // The small stream uses encoder type 1 whatever the hardware setting says. Its record below
      // also fixes realtime mode on and B frames and H.265 off, independent of the big stream's
      // settings.
      smallVideoEncoder_ = ZVCVideoEncoder::encoder(1);
      created = true;
    }
    encoder = smallVideoEncoder_;
  }
  if (created) encoder->setEncodeIdrFpsFromQos(smallVideoFps_.load());
  // As with the big encoder, this check keeps the per-frame call from using up indexes while the
  // encoder is running.
  if (encoder->isRunning() || isPaused_.load()) return;

  encoder->setID(getID());
  encoder->setDelegate(std::weak_ptr<ZVIVideoEncoderDelegate>(shared_from_this()));
  encoder->setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate>(shared_from_this()));
  encoder->setBitrate(startBitrate(true, smallVideoBitrate_.load()));

  constexpr int32_t kSmall = 3;
  const auto width = static_cast<uint32_t>(smallVideoWidth_.load());
  const auto height = static_cast<uint32_t>(smallVideoHeight_.load());
  setStatusValue(int32_t{1}, kStatusEncoderType, kSmall);
  ZVCEventRecorderProxy::addEventMsg(getID(), kEventEncoderType, 1, kNoParam, "", kSmall);
  setStatusValue(videoEncodeGop_.load() * 1000, kStatusVideoGop, kSmall);
  setStatusValue((width << 16) | height, kStatusVideoSize, kSmall);
  ZVCEventRecorderProxy::addEventMsg(getID(), kEventVideoSize, width, height, "", kSmall);
  setStatusValue(static_cast<float>(smallVideoFps_.load()), kStatusVideoFps, kSmall);

  ZVSVideoEncoderParam param = startParam(width, height, smallVideoFps_.load(), smallVideoBitrate_.load());
  param.rcMethod = rcMethod_.load();
  param.enableBFrame = false;
  param.realtimeMode = true;
  param.isAnnexB = isAnnexB_.load();
  param.enableNalCallback = false;
  param.enableRPS = enableRPS_.load();
  param.streamType = kSmall;
  param.enableEncodeCache = false;
  param.enableHEVC = false;
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    lastSmallParam_ = param;
  }
  if (encoder->startWith(&param) == 0) {
    replayQosFps(encoder, true);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "Init small video encoder");
  } else {
    encoder->stop();
  }
}

// ---- Frames ----

void ZVCCaptureAndEnc::encodeFrame(const CMSampleBufferRef& frame, uint64_t timestampMs) {
  std::shared_ptr<ZVCSnapshotManager> snapshots;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // Copies the pointer under the lock and calls the manager outside it, so a slow snapshot does
    // not hold up other users of delegate_mutex_.
    snapshots = snapshotManager_;
  }
  if (snapshots) snapshots->callbackWithSampleBuffer(frame);
  if (auto d = delegate()) d->captureOnPreEncodeVideoFrame(this, frame);
  // Placed after the snapshot and the delegate callback, so both work on frames that are not being
  // pushed or are locked out.
  if (lockOutput_.load() || !isPushing_.load()) return;
  // Starts lazily: after a stop or a failed start, the next frame comes through here and tries
  // again with the settings of that moment.
  startEncoder();
  const CVPixelBufferRef image = frame ? CMSampleBufferGetImageBuffer(frame) : nullptr;
  if (enableClockOverlay_.load() && image && image->planeCount() > 0) {
    // The clock is written straight into the frame's first plane, so the buffer is locked for
    // writing (flags 0). This happens before either encoder gets the frame, and both streams
    // therefore carry the clock.
    CVPixelBufferLockBaseAddress(image, 0);
    drawClock(CVPixelBufferGetBaseAddressOfPlane(image, 0), static_cast<uint64_t>(CVPixelBufferGetWidthOfPlane(image, 0)),
              static_cast<uint64_t>(CVPixelBufferGetHeightOfPlane(image, 0)), CVPixelBufferGetBytesPerRowOfPlane(image, 0),
              UtcMsNow());
    CVPixelBufferUnlockBaseAddress(image, 0);
  }
  if (auto big = bigEncoder()) big->pushSampleBuffer(frame, timestampMs);
  if (enableSmallVideo_.load()) encodeFrameForSmallVideo(frame, timestampMs);
}

void ZVCCaptureAndEnc::encodeFrameForSmallVideo(const CMSampleBufferRef& frame, uint64_t timestampMs) {
  if (lockOutput_.load() || !isPushing_.load()) return;
  startSmallVideoEncoder();
  if (auto small = smallEncoder()) small->pushSampleBuffer(frame, timestampMs);
}

// ---- Clock overlay ----

void ZVCCaptureAndEnc::writeBinClock(uint64_t value, uint8_t* buff, uint64_t width, uint64_t height,
                                     uint64_t bytesPerRow) {
  // The bars fill rows 0 to 9, so at least ten rows are needed.
  if (height <= 9 || !buff) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "Buffer is too small to draw a clock.");
    return;
  }
  std::memset(buff, 0, bytesPerRow);
  // Twenty-four equal bars, one per bit, with the highest bit on the left. At a width of 720 each
  // is 30 pixels wide, and bit 0 starts at 23 x 30 = 690. Pixels left over by the division stay
  // black.
  const uint64_t bar = width / 24;
  for (int k = 0; k < 24 && (value >> k) != 0; ++k) {
    if (value & (uint64_t{1} << k)) std::memset(buff + (23 - k) * bar, 255, bar);
  }
  // Row 0 is drawn once and copied down, which gives a band ten rows high.
  for (int r = 1; r <= 9; ++r) std::memcpy(buff + r * bytesPerRow, buff, bytesPerRow);
}

void ZVCCaptureAndEnc::drawClock(uint8_t* plane, uint64_t width, uint64_t height, uint64_t bytesPerRow,
                                 uint64_t utcMs) {
  // Hundredths of a second since midnight UTC. A day has 8640000 of them, which is below 2^24, so
  // the 24 bars can hold each value.
  const uint64_t value = (utcMs / 10) % 8640000;
  writeBinClock(value, plane, width, height, bytesPerRow);
  // The text ends at row 34, and the height check keeps it inside the plane. Smaller pictures get
  // the bars alone.
  if (height >= 36 && plane) DrawClockText(plane, width, bytesPerRow, value);
}

// ---- Requests ----

void ZVCCaptureAndEnc::restartIDR(uint32_t streamType) {
  std::shared_ptr<ZVCVideoEncoder> encoder;
  // Stream types other than 2 and 3 leave the pointer empty, and the request is dropped. It is
  // also dropped for an encoder that is not running.
  if (streamType == 3) {
    encoder = smallEncoder();
  } else if (streamType == 2) {
    encoder = bigEncoder();
  }
  if (encoder && encoder->isRunning()) encoder->restartIDR();
}

void ZVCCaptureAndEnc::setRPSRefBitmap(uint64_t frameIndex, uint16_t bitmap, uint64_t recvTimestamp) {
  // Reference choices go to the big encoder alone, and just while RPS is switched on.
  if (!enableRPS_.load()) return;
  if (auto big = bigEncoder()) big->setRPSRefBitmap(frameIndex, bitmap, recvTimestamp);
}

int64_t ZVCCaptureAndEnc::videoEncodeRealGop() {
  // Returns 0 as long as no big encoder has been created.
  auto big = bigEncoder();
  return big ? big->realGop() : 0;
}

bool ZVCCaptureAndEnc::isVideoResolution720P() const {
  const double w = videoWidth_.load(), h = videoHeight_.load();
  // An exact match in either orientation; 720 x 1278 does not count.
  return (w == 720 && h == 1280) || (w == 1280 && h == 720);
}

// ---- Output ----

void ZVCCaptureAndEnc::onEncodeNAL(const ZVSNALPacketPtr& packet, int32_t errorCode) {
  // A failed frame is logged and goes no further, so it neither reaches the delegate nor moves the
  // GOP and frame indexes.
  if (errorCode != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "onEncodeNAL error width code %d", errorCode);
    return;
  }
  if (packet) onEncNAL(packet);
}

void ZVCCaptureAndEnc::onEncNAL(const ZVSNALPacketPtr& packet) {
  if (!packet) return;
  // Packets of stream type 2 set the counters from which startParam continues. Other streams pass
  // through to the delegate without moving them. The extension's packets arrive here too, by way
  // of onTunnelPacket.
  if (packet->streamType == 2) {
    setLastEncodedGopIndex(static_cast<int64_t>(packet->gopIndex));
    lastEncodedFrameIndex_.store(static_cast<int64_t>(packet->frameIndex));
  }
  if (auto d = delegate()) d->onEncNAL(packet);
}

void ZVCCaptureAndEnc::onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) {
  // Sets the same two counters as onEncNAL, again for stream type 2 alone, but takes the frame
  // index from rpsFrameIndex and sends nothing to the delegate.
  if (streamType != 2) return;
  setLastEncodedGopIndex(static_cast<int64_t>(gopIndex));
  lastEncodedFrameIndex_.store(static_cast<int64_t>(rpsFrameIndex));
}

}  // namespace zvmorvik
