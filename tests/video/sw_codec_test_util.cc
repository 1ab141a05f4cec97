/*
 * Helpers for testing a software H.264 encoder without real time or a real receiver. A steerable
 * clock hands its lambdas to the codec, recorders keep the packets and frames that come back, and
 * a scripted extension answers the x264 reference calls and fires the installed callbacks. An
 * FFmpeg decoder then turns the bitstream back into planar pictures for comparison. The clock,
 * recorders and extension guard their records with a mutex and return copies, so a test can
 * inspect them while callbacks arrive on other threads.
 */
#include "video/sw_codec_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <stdexcept>

#include "base/sink/zvc_sink_manager.h"
#include "support/test_support.h"
#include "video/encode_test_util.h"

namespace kivo::test {

using namespace std::chrono_literals;

zvmorvik::ZVCSoftwareVideoCodec::Clock SteerableClock::Clock() {
  // Both lambdas capture this, so the SteerableClock must outlive whatever holds the returned
  // Clock.
  return {[this] { return Now(); },
          [this](uint64_t ms) {
            std::function<void(uint64_t)> hook;
            uint64_t now;
            {
              std::unique_lock<std::mutex> lock(mutex_);
              sleeps_.push_back(ms);
              ++parked_;
              // Wakes WaitParked and WaitSleeps, which share cv_ with the sleepers. The sleep is
              // recorded before the wait, so a test can observe it while it is still held.
              cv_.notify_all();
              // Without a hold this returns at once, so a sleep costs no real time. While held,
              // the wait gives up mutex_ and Advance can still move now_: from 100, a sleep of 10
              // with Advance(5) during the hold ends at 115.
              cv_.wait(lock, [this] { return !hold_; });
              --parked_;
              now_ += ms;
              now = now_;
              hook = onSleep_;
            }
            // Runs after the lock is dropped, because a hook that calls Now or Advance would
            // otherwise deadlock on mutex_.
            if (hook) hook(now);
          }};
}

uint64_t SteerableClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void SteerableClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += ms;
}

void SteerableClock::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

void SteerableClock::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = false;
  cv_.notify_all();
}

// Needs Hold first: an unheld sleep raises and lowers parked_ within one locked section, so this
// wait could never see it above zero. Returns false after 30 seconds.
bool SteerableClock::WaitParked() {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, 30s, [this] { return parked_ > 0; });
}

// Counts sleeps begun, including one still parked, and n is a running total rather than the number
// since the last call.
bool SteerableClock::WaitSleeps(size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, 30s, [this, n] { return sleeps_.size() >= n; });
}

std::vector<uint64_t> SteerableClock::Sleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

void SteerableClock::SetOnSleep(std::function<void(uint64_t)> f) {
  std::lock_guard<std::mutex> lock(mutex_);
  onSleep_ = std::move(f);
}

// A null packet marks the end of the stream and adds no entry. Otherwise packets_ and codes_ grow
// together, so the same index in both describes one call.
void SwCodecListener::onEncodeNAL(const zvmorvik::tagZVSNALPacket* packet, zvmorvik::ZVEVideoEncoderError code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packet == nullptr) {
    eos_ = true;
    return;
  }
  packets_.push_back(*packet);
  codes_.push_back(code);
}

void SwCodecListener::onEncodeFinished(uint32_t, uint64_t, uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++finished_;
}

std::vector<zvmorvik::tagZVSNALPacket> SwCodecListener::Packets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

std::vector<int32_t> SwCodecListener::Codes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return codes_;
}

size_t SwCodecListener::FinishedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool SwCodecListener::SawEndOfStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  return eos_;
}

bool SwCodecListener::WaitPackets(size_t n) {
  return WaitUntil([&] { return Packets().size() >= n; }, 30s);
}

void EncodedFrameSink::onSinkCall(const zvmorvik::ZVSVideoFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
  }
  // Called with the lock released and the frame already stored, so the callback may use Frames()
  // and will find this frame there. onFrame itself is read without the lock, so set it before
  // frames can arrive.
  if (onFrame) onFrame(frame);
}

std::vector<zvmorvik::ZVSVideoFrame> EncodedFrameSink::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

bool EncodedFrameSink::WaitFrames(size_t n) {
  return WaitUntil([&] { return Frames().size() >= n; }, 30s);
}

void RegisterSink(const std::shared_ptr<EncodedFrameSink>& sink, int streamType) {
  std::shared_ptr<zvmorvik::IVideoEncodeComplete> s = sink;
  zvmorvik::ZVCSinkManager::Instance()->Reg(zvmorvik::SINK_VIDEO_ENCODE_COMPLETE, s, zvmorvik::kSinkLocalUserID,
                                           static_cast<unsigned long long>(streamType), 0);
}

void UnregisterSink(const std::shared_ptr<EncodedFrameSink>& sink, int streamType) {
  std::shared_ptr<zvmorvik::IVideoEncodeComplete> s = sink;
  zvmorvik::ZVCSinkManager::Instance()->Unreg(zvmorvik::SINK_VIDEO_ENCODE_COMPLETE, s, zvmorvik::kSinkLocalUserID,
                                             static_cast<unsigned long long>(streamType));
}

// Keeps the latest config, whose callbacks SetNearestFlag later invokes.
int ScriptedRpsExtension::InstallConfig(x264_t*, const zvmorvik::ZVSX264RpsConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
  ++installs_;
  return 0;
}

// Records the flag and picture type, then plays the encoder's part by calling preEncode and, for a
// non-negative event_, the event callback. Both run from copies after unlocking, so they may
// re-enter this object. event_ is not cleared, so it fires again on later calls until SetEvent
// changes it.
void ScriptedRpsExtension::SetNearestFlag(x264_t*, x264_picture_t* picture, int flag) {
  zvmorvik::ZVSX264RpsConfig config;
  int event;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.push_back(flag);
    types_.push_back(picture->i_type);
    config = config_;
    event = event_;
  }
  if (config.preEncode) config.preEncode(config.context);
  if (event >= 0 && config.event) config.event(config.context, event);
}

int64_t ScriptedRpsExtension::QueryRefFrame(x264_t*, const x264_picture_t* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t frame = zvmorvik::X264PictureFrameNumber(out);
  // Without a rule, the previous frame is the reference: frame 7 gives 6. A rule runs under
  // mutex_, so it must not call back into this object.
  return rule_ ? rule_(frame) : frame - 1;
}

void ScriptedRpsExtension::SetLongTermRef(x264_t*, int64_t frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  refs_.push_back(frame);
}

void ScriptedRpsExtension::SetLogLevel(x264_t*, int) {}

std::vector<int> ScriptedRpsExtension::Flags() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_;
}

std::vector<int64_t> ScriptedRpsExtension::LongTermRefs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refs_;
}

std::vector<int> ScriptedRpsExtension::PictureTypes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return types_;
}

zvmorvik::ZVSX264RpsConfig ScriptedRpsExtension::Config() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

int ScriptedRpsExtension::Installs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return installs_;
}

void ScriptedRpsExtension::SetEvent(int event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_ = event;
}

void ScriptedRpsExtension::SetRefRule(std::function<int64_t(int64_t)> rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rule_ = std::move(rule);
}

std::vector<uint8_t> ClipI420(int width, int height, int i) {
  const Picture p = ClipPicture(width, height, i);
  std::vector<uint8_t> out(p.y);
  out.insert(out.end(), p.u.begin(), p.u.end());
  out.insert(out.end(), p.v.begin(), p.v.end());
  return out;
}

zvmorvik::ZVSVideoEncoderParam SwParam(uint32_t width, uint32_t height, uint32_t fps, bool rps) {
  zvmorvik::ZVSVideoEncoderParam p;
  p.width = width;
  p.height = height;
  p.fps = fps;
  p.bitrate = 600;
  p.gop = 2;
  p.profile = 1;
  p.rcMethod = 1;
  p.realtimeMode = true;
  p.isAnnexB = true;
  p.enableRPS = rps;
  p.streamType = 2;
  return p;
}

struct StepDecoder::State {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
};

StepDecoder::StepDecoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->ctx = avcodec_alloc_context3(codec);
  // Frame threading would hold pictures back for later packets, whereas Send collects its output
  // right after each packet.
  state_->ctx->thread_count = 1;
  state_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // A receiver that skips frames leaves gaps in frame_num; show every
  // picture the decoder makes: the tests judge them by PSNR.
  state_->ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  state_->ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
  if (avcodec_open2(state_->ctx, codec, nullptr) < 0) throw std::runtime_error("open");
  state_->pkt = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

StepDecoder::~StepDecoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->pkt);
  avcodec_free_context(&state_->ctx);
}

// Returns the last picture this packet released, or an empty Picture if none came out.
Picture StepDecoder::Decode(const uint8_t* data, size_t size) {
  int64_t pts = 0;
  Picture last;
  for (auto& [p, picture] : Send(data, size, 0)) {
    pts = p;
    last = std::move(picture);
  }
  (void)pts;
  return last;
}

std::vector<std::pair<int64_t, Picture>> StepDecoder::Send(const uint8_t* data, size_t size, int64_t pts,
                                                           bool* accepted) {
  std::vector<std::pair<int64_t, Picture>> out;
  if (accepted != nullptr) *accepted = false;
  // Allocates the padding FFmpeg's bitstream readers need past the end of the data, which the
  // caller's buffer may lack.
  if (av_new_packet(state_->pkt, static_cast<int>(size)) < 0) return out;
  std::copy(data, data + size, state_->pkt->data);
  state_->pkt->pts = pts;
  const int sent = avcodec_send_packet(state_->ctx, state_->pkt);
  av_packet_unref(state_->pkt);
  if (accepted != nullptr) *accepted = sent == 0;
  AVFrame* f = state_->frame;
  // Drains the decoder so that it can take the next packet. One call may yield no picture or
  // several, and f->pts tells which packet each belongs to.
  while (avcodec_receive_frame(state_->ctx, f) == 0) {
    Picture p;
    p.width = f->width;
    p.height = f->height;
    const int cw = p.width / 2, ch = p.height / 2;
    // Rows are copied singly because linesize can exceed the width: with width 640 and linesize
    // 704, row 2 starts at byte 1408 and 640 bytes are taken.
    for (int r = 0; r < p.height; ++r) p.y.insert(p.y.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + p.width);
    for (int r = 0; r < ch; ++r) {
      p.u.insert(p.u.end(), f->data[1] + r * f->linesize[1], f->data[1] + r * f->linesize[1] + cw);
      p.v.insert(p.v.end(), f->data[2] + r * f->linesize[2], f->data[2] + r * f->linesize[2] + cw);
    }
    out.emplace_back(f->pts, std::move(p));
    av_frame_unref(f);
  }
  return out;
}

std::vector<int> H264NalTypes(const uint8_t* data, size_t size) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < size; ++i) {
    // The three-byte start code also matches inside the four-byte form. For 00 00 00 01 65 the
    // match is at i = 1, and 0x65 & 0x1F gives type 5. The loop bound guarantees that the header
    // byte exists.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

}  // namespace kivo::test
