#include "platform/media/video_toolbox_encode.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/util/picture_rate_meter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <x264.h>
}

namespace kivo::platform {
namespace {

std::atomic<OSStatus> g_encodeStatus{0};
std::atomic<int> g_encodeStatusCount{0};
std::atomic<int> g_outputFault{0};
std::atomic<int> g_outputFaultCount{0};
std::atomic<bool> g_furtherPass{false};
std::mutex g_holdMutex;
// Never destroyed: encoder threads may still wait while the process exits.
std::condition_variable& g_holdCv = *new std::condition_variable;
bool g_held = false;  // guarded by g_holdMutex

// Takes one use of a counted knob; true when it applied.
bool TakeKnob(std::atomic<int>& count) {
  int n = count.load();
  while (n > 0) {
    if (count.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Delivers samples to the output callback on one named thread.
class CallbackThread {
 public:
  struct Item {
    void* ref = nullptr;
    OSStatus status = noErr;
    uint32_t flags = 0;
    CMSampleBufferRef sample;
  };

  CallbackThread(VTCompressionOutputCallback callback, void* refCon) : callback_(callback), refCon_(refCon) {}

  static std::shared_ptr<CallbackThread> Start(VTCompressionOutputCallback callback, void* refCon) {
    auto t = std::make_shared<CallbackThread>(callback, refCon);
    t->thread_ = std::thread([t] { t->Run(); });
    return t;
  }

  void Post(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    items_.push_back(std::move(item));
    wake_.notify_all();
  }

  void WaitIdle() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return stopped_ || (items_.empty() && !busy_); });
  }

  void Stop() {
    stopping_.store(true);
    {
      std::lock_guard<std::mutex> hold(g_holdMutex);
      g_holdCv.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      items_.clear();
      wake_.notify_all();
      idle_.notify_all();
    }
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "VTEncodeOutput");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopped_ || !items_.empty(); });
      if (stopped_) break;
      Item item = std::move(items_.front());
      items_.pop_front();
      busy_ = true;
      lock.unlock();
      {
        std::unique_lock<std::mutex> hold(g_holdMutex);
        g_holdCv.wait(hold, [this] { return !g_held || stopping_.load(); });
      }
      if (callback_) callback_(refCon_, item.ref, item.status, item.flags, item.sample);
      item.sample.reset();
      lock.lock();
      busy_ = false;
      if (items_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
  }

  const VTCompressionOutputCallback callback_;
  void* const refCon_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> items_;  // guarded by mutex_
  bool busy_ = false;       // guarded by mutex_
  bool stopped_ = false;    // guarded by mutex_
  std::atomic<bool> stopping_{false};
};

bool IsNv12(OSType f) {
  return f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}
bool IsI420(OSType f) {
  return f == kCVPixelFormatType_420YpCbCr8PlanarFullRange || f == kCVPixelFormatType_420YpCbCr8Planar;
}

// One encoded picture on its way out.
struct EncodedPicture {
  std::vector<std::vector<uint8_t>> parameterSets;
  std::vector<uint8_t> data;  // 4-byte big-endian length prefixes
  bool key = false;
  int64_t pts = 0;
  int64_t dts = 0;
};

void AppendLengthPrefixed(std::vector<uint8_t>* out, const uint8_t* nal, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  const uint8_t prefix[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out->insert(out->end(), prefix, prefix + 4);
  out->insert(out->end(), nal, nal + size);
}

// Sorts one HEVC NAL unit (no start code) into the picture.
void TakeHevcNal(EncodedPicture* pic, const uint8_t* nal, size_t size) {
  if (size < 2) return;
  const int type = (nal[0] >> 1) & 0x3F;
  if (type == 35) return;  // access-unit delimiter
  if (type >= 32 && type <= 34) {
    pic->parameterSets.emplace_back(nal, nal + size);
  } else {
    AppendLengthPrefixed(&pic->data, nal, size);
  }
}

// Walks the Annex-B units of one libavcodec packet.
void SplitAnnexB(EncodedPicture* pic, const uint8_t* p, size_t n) {
  size_t i = 0;
  auto startCodeAt = [&](size_t k) { return k + 3 <= n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
  while (i < n && !startCodeAt(i)) ++i;
  while (i < n) {
    const size_t begin = i + 3;
    size_t j = begin;
    while (j < n && !startCodeAt(j)) ++j;
    size_t end = j;
    if (j < n && end > begin && p[end - 1] == 0) --end;  // 4-byte start code of the next unit
    TakeHevcNal(pic, p + begin, end - begin);
    i = j;
  }
}

}  // namespace

class VTCompressionSession {
 public:
  VTCompressionSession(int32_t w, int32_t h, CMVideoCodecType c, VTCompressionOutputCallback cb, void* ref)
      : width(w), height(h), codec(c), out(CallbackThread::Start(cb, ref)) {}
  ~VTCompressionSession() {
    out->Stop();
    CloseEncoder();
  }

  OSStatus Prepare();
  OSStatus Encode(const CVImageBufferRef& image, CMTime pts, const VTCompressionProperties* frameProps, void* ref,
                  uint32_t* infoFlags);
  OSStatus Drain();
  // Merges runtime changes; Reconfigure applies them once, before the next
  // picture.
  void ApplyRuntime(const VTCompressionProperties& p);
  void Reconfigure();
  OSStatus OpenEncoder();
  void CloseEncoder();
  void Deliver(EncodedPicture pic);

  const int32_t width, height;
  const CMVideoCodecType codec;
  std::shared_ptr<CallbackThread> out;

  std::mutex mutex;
  VTCompressionProperties props;   // guarded by mutex
  bool prepared = false;           // guarded by mutex
  bool invalid = false;            // guarded by mutex
  bool reopen = false;             // guarded by mutex: next picture opens a fresh encoder
  bool rateDirty = false;          // guarded by mutex
  bool shapeDirty = false;         // guarded by mutex
  bool pendingRate = false;        // guarded by mutex: a new rate waits for the next key picture
  int64_t framesSinceOpen = 0;     // guarded by mutex
  // The picture rate measured from the pts, for the encoder's budgets: the
  // encoder keeps the rate it was opened with, so one that sees pictures at
  // a rate well off the expected one is reopened at the measured rate.
  zvmorvik::PictureRateMeter rateMeter;  // guarded by mutex
  double measuredFps = 0;                // guarded by mutex: the rate of the open; 0: the expected one
  // A loaded machine's picture rate swings by a third for a second or two
  // at a time; each reopen costs a key picture. The measured rate must stay
  // far off for kSteadyDriftMs of pts, and reopens for the rate keep
  // kMinRateReopenGapMs of pts apart.
  static constexpr int64_t kSteadyDriftMs = 3000;
  static constexpr int64_t kMinRateReopenGapMs = 10000;
  int64_t driftSinceMs = -1;                  // guarded by mutex: pts the drift was first seen at; -1 none
  // The running encoder budgets each picture by the rate it was opened
  // with, so its rates are scaled by opened / measured while the pictures
  // arrive at another rate (libx264 takes the new VBV ceiling of a running
  // encoder but keeps the average it was opened with): the ceiling holds
  // in real time within a few pictures of a change. 0: unscaled.
  double scaleFps = 0;                        // guarded by mutex
  // The last few pts (ms): their median gap follows a rate change within a
  // few pictures, where the smoothed meter takes a second.
  std::deque<int64_t> recentPts;              // guarded by mutex
  int64_t lastRateReopenMs = INT64_MIN / 2;   // guarded by mutex
  int pass = -1;                   // guarded by mutex: multi-pass index, -1 single pass
  bool further = false;            // guarded by mutex
  int64_t passFirstPts = INT64_MAX, passLastPts = INT64_MIN;  // guarded by mutex
  std::vector<CMTimeRange> nextRanges;                        // guarded by mutex
  std::map<int64_t, std::deque<void*>> refs;                  // guarded by mutex
  CMVideoFormatDescriptionRef lastFormat;                     // guarded by mutex
  int openCsp = X264_CSP_NV12;                                // guarded by mutex
  VTCompressionSessionStats stats;                            // guarded by mutex
  int64_t inside = 0;                                         // guarded by mutex

  x264_t* x264 = nullptr;  // guarded by mutex
  x264_param_t param{};    // guarded by mutex
  AVCodecContext* av = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;

 private:
  int KeyInterval() const;
  void SetX264Rate(x264_param_t* p) const;
  int MaxDelay() const { return std::clamp(props.maxFrameDelayCount.value_or(5), 0, 16); }
  bool Reordering() const { return props.allowFrameReordering.value_or(false); }
  OSStatus OpenX264();
  OSStatus OpenX265();
  // The frame rate the encoder budgets its pictures by.
  double OpenFps() const { return measuredFps > 0 ? measuredFps : props.expectedFrameRate.value_or(15); }
  // Takes the gap to `ms`; true when a second of pictures ran at a rate a
  // third or more off the one the encoder was opened for.
  bool RateDrifted(int64_t ms);
  // Takes the pts `ms`; true when the rate of the last few pictures moved
  // far enough from the one the running rates are scaled for to rescale
  // them.
  bool RescaleDue(int64_t ms);
  // opened / measured while the rates are scaled, else 1.
  double RateScale() const { return scaleFps > 0 ? OpenFps() / scaleFps : 1.0; }
  OSStatus EncodeX264(const CVImageBufferRef& image, int64_t pts);
  OSStatus EncodeX265(const CVImageBufferRef& image, int64_t pts);
  void CollectX264(x264_nal_t* nals, int count, const x264_picture_t& picOut);
  OSStatus ReceiveX265();
};

void VTCompressionSession::SetX264Rate(x264_param_t* p) const {
  // The rates (per second) are scaled; the buffer holds bits and is not.
  const double scale = RateScale();
  auto scaled = [scale](int kbit) { return std::max(1, static_cast<int>(std::lround(kbit * scale))); };
  const int kbps = static_cast<int>(std::max<int64_t>(1, props.averageBitRate.value_or(1000000) / 1000));
  p->rc.i_bitrate = scaled(kbps);
  if (props.dataRateLimits && props.dataRateLimits->seconds > 0) {
    const int kbit = static_cast<int>(props.dataRateLimits->bytes * 8 / props.dataRateLimits->seconds / 1000);
    p->rc.i_vbv_max_bitrate = scaled(std::max(1, kbit));
    p->rc.i_vbv_buffer_size = std::max(1, kbit);
  } else {
    // libx264 changes the bitrate of a running encoder only while its VBV is
    // on, so without limits a loose one (2.5 x the average, 2.5 s) stands in.
    p->rc.i_vbv_max_bitrate = scaled(kbps * 5 / 2);
    p->rc.i_vbv_buffer_size = kbps * 5 / 2;
  }
}

int VTCompressionSession::KeyInterval() const {
  if (props.maxKeyFrameInterval && *props.maxKeyFrameInterval > 0) return *props.maxKeyFrameInterval;
  const double fps = props.expectedFrameRate.value_or(0);
  if (props.maxKeyFrameIntervalDuration && *props.maxKeyFrameIntervalDuration > 0 && fps > 0) {
    return std::max(1, static_cast<int>(*props.maxKeyFrameIntervalDuration * fps));
  }
  return 250;
}

OSStatus VTCompressionSession::OpenX264() {
  const bool realTime = props.realTime.value_or(false);
  if (x264_param_default_preset(&param, "veryfast", realTime ? "zerolatency" : nullptr) < 0) {
    return kVTCouldNotFindVideoEncoderErr;
  }
  param.i_log_level = X264_LOG_ERROR;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = openCsp;
  param.vui.b_fullrange = 1;
  param.i_fps_num = static_cast<uint32_t>(std::max(1.0, std::round(OpenFps())));
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = 1000;
  param.i_keyint_max = KeyInterval();
  param.i_keyint_min = param.i_keyint_max;
  param.i_scenecut_threshold = 0;
  param.b_annexb = 0;  // 4-byte lengths in place of start codes
  param.b_aud = 0;
  param.b_repeat_headers = 1;
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.i_sync_lookahead = 0;
  const int maxDelay = MaxDelay();
  param.i_bframe = Reordering() ? std::min(2, maxDelay) : 0;
  param.rc.i_lookahead = std::min(param.rc.i_lookahead, std::max(param.i_bframe, maxDelay));
  if (param.rc.i_lookahead == 0) param.rc.b_mb_tree = 0;
  if (props.h264EntropyMode) param.b_cabac = *props.h264EntropyMode == VTH264EntropyMode::kCABAC ? 1 : 0;
  param.rc.i_rc_method = X264_RC_ABR;
  // Real-time streams are judged over a few seconds: hold the average
  // tightly rather than over the whole stream.
  param.rc.f_rate_tolerance = 0.25f;
  SetX264Rate(&param);
  std::string statsPath;
  if (pass >= 0 && props.multiPassStorage && *props.multiPassStorage) {
    statsPath = VTMultiPassStoragePath(*props.multiPassStorage);
    param.rc.b_mb_tree = 0;  // keeps the statistics to the one file
    if (pass == 0) {
      param.rc.b_stat_write = 1;
      param.rc.psz_stat_out = statsPath.data();
    } else {
      param.rc.b_stat_read = 1;
      param.rc.psz_stat_in = statsPath.data();
    }
  }
  const char* profile = "high";
  switch (props.profileLevel.value_or(VTProfileLevel::kH264HighAuto)) {
    case VTProfileLevel::kH264BaselineAuto:
      profile = "baseline";
      break;
    case VTProfileLevel::kH264MainAuto:
      profile = "main";
      break;
    default:
      break;
  }
  if (x264_param_apply_profile(&param, profile) < 0) return kVTParameterErr;
  x264 = x264_encoder_open(&param);
  // Shorten the look-ahead until the encoder holds at most maxDelay pictures.
  while (x264 && x264_encoder_maximum_delayed_frames(x264) > maxDelay && param.rc.i_lookahead > 0) {
    x264_encoder_close(x264);
    --param.rc.i_lookahead;
    if (param.rc.i_lookahead == 0) param.rc.b_mb_tree = 0;
    x264 = x264_encoder_open(&param);
  }
  // The library keeps its own copies of the strings.
  param.rc.psz_stat_out = nullptr;
  param.rc.psz_stat_in = nullptr;
  return x264 ? noErr : kVTVideoEncoderMalfunctionErr;
}

OSStatus VTCompressionSession::OpenX265() {
  const AVCodec* c = avcodec_find_encoder_by_name("libx265");
  if (!c) return kVTCouldNotFindVideoEncoderErr;
  av = avcodec_alloc_context3(c);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!av || !frame || !packet) return kVTAllocationFailedErr;
  av->width = width;
  av->height = height;
  av->pix_fmt = AV_PIX_FMT_YUV420P;
  av->color_range = AVCOL_RANGE_JPEG;
  av->time_base = {1, 1000};
  av->framerate = {static_cast<int>(std::max(1.0, std::round(OpenFps()))), 1};
  av->gop_size = KeyInterval();
  av->keyint_min = av->gop_size;
  av->max_b_frames = Reordering() ? std::min(2, MaxDelay()) : 0;
  av->bit_rate = std::max<int64_t>(1000, props.averageBitRate.value_or(1000000));
  if (props.dataRateLimits && props.dataRateLimits->seconds > 0) {
    av->rc_max_rate = static_cast<int64_t>(props.dataRateLimits->bytes * 8 / props.dataRateLimits->seconds);
    av->rc_buffer_size = static_cast<int>(std::min<int64_t>(INT32_MAX, av->rc_max_rate));
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  const bool realTime = props.realTime.value_or(false);
  if (realTime) av_dict_set(&opts, "tune", "zerolatency", 0);
  const int lookahead = realTime ? av->max_b_frames : std::max(av->max_b_frames, MaxDelay());
  const std::string x265 = "log-level=error:pools=1:frame-threads=1:scenecut=0:open-gop=0:rc-lookahead=" +
                           std::to_string(lookahead);
  av_dict_set(&opts, "x265-params", x265.c_str(), 0);
  const int rc = avcodec_open2(av, c, &opts);
  av_dict_free(&opts);
  if (rc < 0) return kVTVideoEncoderMalfunctionErr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame, 0) < 0) return kVTAllocationFailedErr;
  return noErr;
}

OSStatus VTCompressionSession::OpenEncoder() {
  CloseEncoder();
  if (scaleFps > 0) {
    // A fresh encoder is opened for the rate the old one was scaled to.
    const double expected = props.expectedFrameRate.value_or(15);
    measuredFps = std::fabs(scaleFps - expected) <= 0.15 * expected ? 0 : scaleFps;
    scaleFps = 0;
  }
  framesSinceOpen = 0;
  rateMeter.Restart();
  reopen = false;
  pendingRate = false;
  rateDirty = shapeDirty = false;
  const OSStatus s = codec == kCMVideoCodecType_HEVC ? OpenX265() : OpenX264();
  if (s != noErr) {
    CloseEncoder();
  } else {
    ++stats.opens;
  }
  return s;
}

bool VTCompressionSession::RateDrifted(int64_t ms) {
  rateMeter.Add(ms);
  if (!rateMeter.Settled() || pass >= 0) return false;
  const double expected = props.expectedFrameRate.value_or(15);
  const double fps = rateMeter.Fps(expected);
  if (!zvmorvik::PictureRateMeter::FarOff(fps, OpenFps())) {
    driftSinceMs = -1;
    return false;
  }
  if (driftSinceMs < 0 || ms < driftSinceMs) driftSinceMs = ms;
  if (ms - driftSinceMs < kSteadyDriftMs || ms - lastRateReopenMs < kMinRateReopenGapMs) return false;
  measuredFps = zvmorvik::PictureRateMeter::FarOff(fps, expected) ? fps : 0;
  scaleFps = 0;
  driftSinceMs = -1;
  lastRateReopenMs = ms;
  return true;
}

bool VTCompressionSession::RescaleDue(int64_t ms) {
  constexpr size_t kGaps = 5;
  if (!recentPts.empty() && (ms <= recentPts.back() || ms - recentPts.back() > 2000)) recentPts.clear();
  recentPts.push_back(ms);
  if (recentPts.size() > kGaps + 1) recentPts.pop_front();
  if (pass >= 0 || !(x264 || av) || recentPts.size() < kGaps + 1) return false;
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < recentPts.size(); ++i) gaps.push_back(recentPts[i] - recentPts[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + kGaps / 2, gaps.end());
  const double expected = props.expectedFrameRate.value_or(15);
  const double fps = std::clamp(1000.0 / static_cast<double>(gaps[kGaps / 2]), 1.0, std::max(1.0, expected));
  const double reference = scaleFps > 0 ? scaleFps : OpenFps();
  if (std::fabs(fps - reference) <= 0.15 * reference) return false;
  scaleFps = std::fabs(fps - OpenFps()) <= 0.15 * OpenFps() ? 0 : fps;
  ++stats.rescales;
  return true;
}

void VTCompressionSession::CloseEncoder() {
  if (x264) x264_encoder_close(x264);
  x264 = nullptr;
  if (av) avcodec_free_context(&av);
  if (frame) av_frame_free(&frame);
  if (packet) av_packet_free(&packet);
}

OSStatus VTCompressionSession::Prepare() {
  if (invalid) return kVTInvalidSessionErr;
  const OSStatus s = OpenEncoder();
  prepared = s == noErr;
  return s;
}

void VTCompressionSession::ApplyRuntime(const VTCompressionProperties& p) {
  if (p.averageBitRate) {
    props.averageBitRate = p.averageBitRate;
    rateDirty = true;
  }
  if (p.dataRateLimits) {
    props.dataRateLimits = p.dataRateLimits;
    rateDirty = true;
  }
  if (p.expectedFrameRate || p.maxKeyFrameInterval || p.maxKeyFrameIntervalDuration) {
    if (p.expectedFrameRate) props.expectedFrameRate = p.expectedFrameRate;
    if (p.maxKeyFrameInterval) props.maxKeyFrameInterval = p.maxKeyFrameInterval;
    if (p.maxKeyFrameIntervalDuration) props.maxKeyFrameIntervalDuration = p.maxKeyFrameIntervalDuration;
    shapeDirty = true;
  }
}

void VTCompressionSession::Reconfigure() {
  const bool rate = rateDirty, shape = shapeDirty;
  rateDirty = shapeDirty = false;
  if (!rate && !shape) return;
  if (x264) {
    x264_param_t next = param;
    if (rate) SetX264Rate(&next);
    if (shape) {
      next.i_fps_num = static_cast<uint32_t>(std::max(1.0, std::round(OpenFps())));
      next.i_keyint_max = KeyInterval();
      next.i_keyint_min = next.i_keyint_max;
    }
    if (x264_encoder_reconfig(x264, &next) == 0) {
      param = next;
      ++stats.reconfigs;
    }
    // The new VBV ceiling holds at once, but libx264's average-bitrate
    // control weighs the whole stream so far and would take many seconds to
    // settle: the encoder is opened afresh at its next key picture (where a
    // key picture comes anyway), outside multi-pass runs.
    if (rate && pass < 0) pendingRate = true;
  } else if (av) {
    ++stats.reconfigs;
    pendingRate = true;
  }
}

void VTCompressionSession::Deliver(EncodedPicture pic) {
  void* ref = nullptr;
  auto it = refs.find(pic.pts);
  if (it != refs.end()) {
    ref = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) refs.erase(it);
  }
  --inside;
  CallbackThread::Item item;
  item.ref = ref;
  if (pic.key && !pic.parameterSets.empty()) {
    auto format = std::make_shared<CMVideoFormatDescription>();
    format->codecType = codec;
    format->dimensions = {width, height};
    format->parameterSets = std::move(pic.parameterSets);
    format->nalUnitHeaderLength = 4;
    lastFormat = std::move(format);
  }
  const int fault = TakeKnob(g_outputFaultCount) ? g_outputFault.load() : 0;
  if (fault == static_cast<int>(VTOutputFault::kFrameDropped)) {
    item.flags = kVTEncodeInfo_FrameDropped;
    out->Post(std::move(item));
    return;
  }
  if (fault == static_cast<int>(VTOutputFault::kErrorStatus)) {
    item.status = kVTVideoEncoderMalfunctionErr;
    out->Post(std::move(item));
    return;
  }
  const size_t size = pic.data.size();
  CMBlockBufferRef block;
  if (size == 0 || CMBlockBufferCreateWithData(std::move(pic.data), &block) != noErr) {
    item.flags = kVTEncodeInfo_FrameDropped;
    out->Post(std::move(item));
    return;
  }
  CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(pic.pts, 1000), CMTimeMake(pic.dts, 1000)};
  CMSampleBufferRef sample;
  CMSampleBufferCreate(block, true, lastFormat, 1, 1, &timing, 1, &size, &sample);
  sample->notSync = !pic.key;
  if (fault == static_cast<int>(VTOutputFault::kNoAttachments)) sample->attachments = -1;
  ++stats.samples;
  stats.outputBytes += size;
  item.sample = std::move(sample);
  out->Post(std::move(item));
}

void VTCompressionSession::CollectX264(x264_nal_t* nals, int count, const x264_picture_t& picOut) {
  EncodedPicture pic;
  pic.key = picOut.b_keyframe != 0;
  pic.pts = picOut.i_pts;
  pic.dts = picOut.i_dts;
  for (int i = 0; i < count; ++i) {
    const x264_nal_t& nal = nals[i];
    if (nal.i_payload <= 4) continue;
    if (nal.i_type == NAL_AUD || nal.i_type == NAL_FILLER) continue;
    if (nal.i_type == NAL_SPS || nal.i_type == NAL_PPS) {
      pic.parameterSets.emplace_back(nal.p_payload + 4, nal.p_payload + nal.i_payload);
    } else {
      pic.data.insert(pic.data.end(), nal.p_payload, nal.p_payload + nal.i_payload);
    }
  }
  Deliver(std::move(pic));
}

OSStatus VTCompressionSession::EncodeX264(const CVImageBufferRef& image, int64_t pts) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = openCsp;
  in.img.i_plane = IsNv12(image->pixelFormat()) ? 2 : 3;
  for (int i = 0; i < in.img.i_plane; ++i) {
    in.img.plane[i] = CVPixelBufferGetBaseAddressOfPlane(image, static_cast<size_t>(i));
    in.img.i_stride[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, static_cast<size_t>(i)));
  }
  in.i_pts = pts;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t picOut;
  const int bytes = x264_encoder_encode(x264, &nals, &count, &in, &picOut);
  if (bytes < 0) return kVTVideoEncoderMalfunctionErr;
  if (bytes > 0) CollectX264(nals, count, picOut);
  return noErr;
}

OSStatus VTCompressionSession::ReceiveX265() {
  for (;;) {
    const int rc = avcodec_receive_packet(av, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return noErr;
    if (rc < 0) return kVTVideoEncoderMalfunctionErr;
    EncodedPicture pic;
    pic.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    pic.pts = packet->pts;
    pic.dts = packet->dts;
    SplitAnnexB(&pic, packet->data, static_cast<size_t>(packet->size));
    av_packet_unref(packet);
    Deliver(std::move(pic));
  }
}

OSStatus VTCompressionSession::EncodeX265(const CVImageBufferRef& image, int64_t pts) {
  if (av_frame_make_writable(frame) < 0) return kVTAllocationFailedErr;
  const uint8_t* y = CVPixelBufferGetBaseAddressOfPlane(image, 0);
  const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(image, 0);
  for (int r = 0; r < height; ++r) std::memcpy(frame->data[0] + r * frame->linesize[0], y + r * ys, width);
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  if (IsNv12(image->pixelFormat())) {
    const uint8_t* uv = CVPixelBufferGetBaseAddressOfPlane(image, 1);
    const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(image, 1);
    for (int r = 0; r < ch; ++r) {
      const uint8_t* src = uv + r * uvs;
      uint8_t* u = frame->data[1] + r * frame->linesize[1];
      uint8_t* v = frame->data[2] + r * frame->linesize[2];
      for (int c = 0; c < cw; ++c) {
        u[c] = src[2 * c];
        v[c] = src[2 * c + 1];
      }
    }
  } else {
    for (int p = 1; p <= 2; ++p) {
      const uint8_t* src = CVPixelBufferGetBaseAddressOfPlane(image, static_cast<size_t>(p));
      const size_t s = CVPixelBufferGetBytesPerRowOfPlane(image, static_cast<size_t>(p));
      for (int r = 0; r < ch; ++r) std::memcpy(frame->data[p] + r * frame->linesize[p], src + r * s, cw);
    }
  }
  frame->pts = pts;
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(av, frame) < 0) return kVTVideoEncoderMalfunctionErr;
  return ReceiveX265();
}

OSStatus VTCompressionSession::Drain() {
  OSStatus s = noErr;
  if (x264) {
    while (x264_encoder_delayed_frames(x264) > 0) {
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t picOut;
      const int bytes = x264_encoder_encode(x264, &nals, &count, nullptr, &picOut);
      if (bytes < 0) {
        s = kVTVideoEncoderMalfunctionErr;
        break;
      }
      if (bytes > 0) CollectX264(nals, count, picOut);
    }
  } else if (av) {
    if (avcodec_send_frame(av, nullptr) < 0) s = kVTVideoEncoderMalfunctionErr;
    if (s == noErr) s = ReceiveX265();
  }
  // Pictures the encoder never gave back are forgotten.
  refs.clear();
  inside = 0;
  if (x264 || av) reopen = true;
  return s;
}

OSStatus VTCompressionSession::Encode(const CVImageBufferRef& image, CMTime pts,
                                      const VTCompressionProperties* frameProps, void* ref, uint32_t* infoFlags) {
  if (infoFlags) *infoFlags = 0;
  if (invalid) return kVTInvalidSessionErr;
  if (!image || !CMTimeIsValid(pts) || pts.timescale <= 0) return kVTParameterErr;
  const OSType format = image->pixelFormat();
  if ((!IsNv12(format) && !IsI420(format)) || image->width() != width || image->height() != height) {
    return kVTPixelTransferNotSupportedErr;
  }
  if (!prepared) {
    const OSStatus s = Prepare();
    if (s != noErr) return s;
  }
  const int csp = IsNv12(format) ? X264_CSP_NV12 : X264_CSP_I420;
  if (codec == kCMVideoCodecType_H264 && csp != openCsp) {
    openCsp = csp;
    Drain();
  }
  if (frameProps) ApplyRuntime(*frameProps);
  if (!reopen && (x264 || av)) Reconfigure();
  const int64_t ms = static_cast<int64_t>(static_cast<__int128>(pts.value) * 1000 / pts.timescale);
  const bool keyBoundary = framesSinceOpen % std::max(1, KeyInterval()) == 0;
  if (pendingRate && keyBoundary && framesSinceOpen > 0) Drain();
  // A picture rate steadily far off the opened one gets a fresh encoder
  // (its first picture is a key picture): waiting for the key boundary
  // would take a whole key interval at the wrong rate.
  if (RateDrifted(ms) && (x264 || av) && !reopen) Drain();
  // Back at the expected rate after a reopen for a lower one: libx264
  // keeps the average bitrate it was opened with per picture, so the low
  // rate's budget would run six times over; a fresh encoder at once
  // (one key picture) rather than after the reopen gap.
  const bool rescale = RescaleDue(ms);
  if (rescale && !reopen && measuredFps > 0 && scaleFps > measuredFps &&
      !zvmorvik::PictureRateMeter::FarOff(scaleFps, props.expectedFrameRate.value_or(15))) {
    lastRateReopenMs = ms;
    driftSinceMs = -1;
    Drain();
  } else if (rescale && !reopen) {
    rateDirty = true;
    Reconfigure();
  }
  if (reopen || (!x264 && !av)) {
    const OSStatus s = OpenEncoder();
    if (s != noErr) return s;
  }
  refs[ms].push_back(ref);
  ++inside;
  ++stats.frames;
  stats.maxDelayFrames = std::max<uint64_t>(stats.maxDelayFrames, static_cast<uint64_t>(std::max<int64_t>(0, inside - 1)));
  passFirstPts = std::min(passFirstPts, ms);
  passLastPts = std::max(passLastPts, ms);
  ++framesSinceOpen;
  const OSStatus s = codec == kCMVideoCodecType_HEVC ? EncodeX265(image, ms) : EncodeX264(image, ms);
  if (s != noErr) {
    auto it = refs.find(ms);
    if (it != refs.end()) {
      it->second.pop_back();
      if (it->second.empty()) refs.erase(it);
    }
    --inside;
  }
  if (infoFlags) *infoFlags = kVTEncodeInfo_Asynchronous;
  return s;
}

OSStatus VTCompressionSessionCreate(int32_t width, int32_t height, CMVideoCodecType codec,
                                    VTCompressionOutputCallback callback, void* refCon, VTCompressionSessionRef* out) {
  if (!out) return kVTParameterErr;
  out->reset();
  if (codec != kCMVideoCodecType_H264 && codec != kCMVideoCodecType_HEVC) return kVTCouldNotFindVideoEncoderErr;
  if (codec == kCMVideoCodecType_HEVC && !avcodec_find_encoder_by_name("libx265")) {
    return kVTCouldNotFindVideoEncoderErr;
  }
  if (width < 2 || height < 2 || width > kCVMaxDimension || height > kCVMaxDimension || (width & 1) || (height & 1)) {
    return kVTParameterErr;
  }
  *out = std::make_shared<VTCompressionSession>(width, height, codec, callback, refCon);
  return noErr;
}

OSStatus VTSessionSetProperties(const VTCompressionSessionRef& session, const VTCompressionProperties& p) {
  if (!session) return kVTParameterErr;
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->invalid) return kVTInvalidSessionErr;
  VTCompressionProperties& s = session->props;
  if (p.realTime) s.realTime = p.realTime;
  if (p.allowTemporalCompression) s.allowTemporalCompression = p.allowTemporalCompression;
  if (p.allowFrameReordering) s.allowFrameReordering = p.allowFrameReordering;
  if (p.profileLevel) {
    const bool hevcLevel = *p.profileLevel == VTProfileLevel::kHEVCMainAuto;
    if (hevcLevel != (session->codec == kCMVideoCodecType_HEVC)) return kVTPropertyNotSupportedErr;
    s.profileLevel = p.profileLevel;
  }
  if (p.maxFrameDelayCount) s.maxFrameDelayCount = p.maxFrameDelayCount;
  if (p.h264EntropyMode) {
    if (session->codec != kCMVideoCodecType_H264) return kVTPropertyNotSupportedErr;
    s.h264EntropyMode = p.h264EntropyMode;
  }
  if (p.multiPassStorage) {
    if (session->codec != kCMVideoCodecType_H264) return kVTPropertyNotSupportedErr;
    s.multiPassStorage = p.multiPassStorage;
  }
  session->ApplyRuntime(p);
  return noErr;
}

OSStatus VTSessionCopySupportedPropertyDictionary(const VTCompressionSessionRef& session,
                                                  std::vector<std::string>* keys) {
  if (!session || !keys) return kVTParameterErr;
  *keys = {"MaxKeyFrameInterval", "MaxKeyFrameIntervalDuration", "RealTime", "AllowTemporalCompression",
           "AllowFrameReordering", "ProfileLevel", "ExpectedFrameRate", "AverageBitRate", "DataRateLimits",
           "MaxFrameDelayCount"};
  if (session->codec == kCMVideoCodecType_H264) {
    keys->push_back("H264EntropyMode");
    keys->push_back(kVTCompressionPropertyKey_MultiPassStorage);
  }
  return noErr;
}

OSStatus VTCompressionSessionPrepareToEncodeFrames(const VTCompressionSessionRef& session) {
  if (!session) return kVTParameterErr;
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->Prepare();
}

OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& session, const CVImageBufferRef& image,
                                         CMTime presentationTimeStamp, CMTime /*duration*/,
                                         const VTCompressionProperties* frameProperties, void* sourceFrameRefCon,
                                         uint32_t* infoFlagsOut) {
  if (infoFlagsOut) *infoFlagsOut = 0;
  if (!session) return kVTParameterErr;
  if (TakeKnob(g_encodeStatusCount)) return g_encodeStatus.load();
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->Encode(image, presentationTimeStamp, frameProperties, sourceFrameRefCon, infoFlagsOut);
}

OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& session, CMTime /*completeUntil*/) {
  if (!session) return kVTParameterErr;
  OSStatus s;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->invalid) return kVTInvalidSessionErr;
    s = session->Drain();
  }
  session->out->WaitIdle();
  return s;
}

void VTCompressionSessionInvalidate(const VTCompressionSessionRef& session) {
  if (!session) return;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    session->invalid = true;
    session->CloseEncoder();
  }
  session->out->Stop();
}

OSStatus VTCompressionSessionBeginPass(const VTCompressionSessionRef& session, uint32_t /*flags*/) {
  if (!session) return kVTParameterErr;
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->invalid) return kVTInvalidSessionErr;
  if (!session->props.multiPassStorage || !*session->props.multiPassStorage) return kVTMultiPassStorageInvalidErr;
  ++session->pass;
  session->passFirstPts = INT64_MAX;
  session->passLastPts = INT64_MIN;
  session->nextRanges.clear();
  const OSStatus s = session->OpenEncoder();
  session->prepared = s == noErr;
  return s;
}

OSStatus VTCompressionSessionEndPass(const VTCompressionSessionRef& session, bool* furtherPassesRequested) {
  if (furtherPassesRequested) *furtherPassesRequested = false;
  if (!session) return kVTParameterErr;
  OSStatus s;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->invalid) return kVTInvalidSessionErr;
    if (session->pass < 0) return kVTMultiPassStorageInvalidErr;
    s = session->Drain();
    session->CloseEncoder();  // writes the statistics file out
    session->reopen = false;
    session->prepared = false;
    const bool further =
        g_furtherPass.load() && session->pass == 0 && session->passFirstPts <= session->passLastPts;
    session->nextRanges.clear();
    if (further) {
      session->nextRanges.push_back({CMTimeMake(session->passFirstPts, 1000),
                                     CMTimeMake(session->passLastPts - session->passFirstPts + 1, 1000)});
    }
    if (furtherPassesRequested) *furtherPassesRequested = further;
  }
  session->out->WaitIdle();
  return s;
}

OSStatus VTCompressionSessionGetTimeRangesForNextPass(const VTCompressionSessionRef& session,
                                                      std::vector<CMTimeRange>* ranges) {
  if (!session || !ranges) return kVTParameterErr;
  std::lock_guard<std::mutex> lock(session->mutex);
  *ranges = session->nextRanges;
  return noErr;
}

void VTInjectEncodeStatusForTesting(OSStatus status, int count) {
  g_encodeStatus.store(status);
  g_encodeStatusCount.store(count);
}

void VTInjectOutputFaultForTesting(VTOutputFault fault, int count) {
  g_outputFault.store(static_cast<int>(fault));
  g_outputFaultCount.store(fault == VTOutputFault::kNone ? 0 : count);
}

void VTSetOutputHeldForTesting(bool held) {
  std::lock_guard<std::mutex> lock(g_holdMutex);
  g_held = held;
  g_holdCv.notify_all();
}

void VTSetRequestFurtherPassForTesting(bool request) { g_furtherPass.store(request); }

VTCompressionSessionStats VTCompressionSessionGetStats(const VTCompressionSessionRef& session) {
  if (!session) return {};
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->stats;
}

}  // namespace kivo::platform
