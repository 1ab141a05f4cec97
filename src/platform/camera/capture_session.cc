/*
 * Turns pictures from a source into timed sample buffers and hands them to delegates on their own
 * queues. startRunning launches a thread in Impl::Run, which paces itself by the camera's frame
 * duration and calls Produce for each slot; Produce copies the session state, draws into a pooled
 * buffer and passes one sample to each video output's Deliver. Face metadata takes a separate
 * route, from VirtualDeliverFaces straight to the metadata outputs. Impl's mutex guards the state
 * shared by callers and the thread, and it is released before calling outputs or camera_state,
 * which take locks of their own.
 */
#include "platform/camera/capture_session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include <pthread.h>

#include "base/log/zvc_log.h"
#include "platform/camera/camera_state.h"
#include "platform/camera/virtual_camera.h"

#define CAM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

namespace {
constexpr int kDefaultFps = 30;

struct PresetRow {
  const char* name;
  int width;
  int height;
};
constexpr PresetRow kPresets[] = {
    {AVCaptureSessionPreset640x480, 640, 480},
    {AVCaptureSessionPresetiFrame960x540, 960, 540},
    {AVCaptureSessionPreset1280x720, 1280, 720},
    {AVCaptureSessionPreset1920x1080, 1920, 1080},
};
}  // namespace

// A false return leaves width and height untouched, so callers must test the result first. The
// fixed presets ignore the device; whether it offers the size is checked in canSetSessionPreset.
bool AVCaptureSessionPresetSize(const std::string& preset, const AVCaptureDevice* device, int* width, int* height) {
  if (preset == AVCaptureSessionPresetHigh) {
    int w = 1920, h = 1080;
    if (device && !device->formats().empty()) {
      w = h = 0;
      for (const auto& f : device->formats()) {
        // Compares areas in 64 bits so large sides cannot overflow int. The strict comparison
        // keeps the first of equals: 1280x720 and 960x960 both cover 921600 pixels, so whichever
        // is listed first wins.
        if (static_cast<int64_t>(f.width) * f.height > static_cast<int64_t>(w) * h) {
          w = f.width;
          h = f.height;
        }
      }
    }
    *width = w;
    *height = h;
    return true;
  }
  for (const auto& row : kPresets) {
    if (preset == row.name) {
      *width = row.width;
      *height = row.height;
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------ outputs

void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate, std::shared_ptr<DispatchQueue> queue) {
  // Both change under one lock, so Deliver cannot pair the new delegate with the old queue. A call
  // already queued still goes to the old delegate, because it carries its own handle.
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

bool AVCaptureVideoDataOutput::setPixelFormat(OSType format) {
  if (format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) return true;
  CAM_LOG(kLevelError, "virtual camera: pixel format %08x not offered", format);
  return false;
}

// Every false return adds one to dropped_. With discarding switched off, the busy test lets the
// picture through and calls can pile up on the queue.
bool AVCaptureVideoDataOutput::Deliver(const CMSampleBufferRef& sample) {
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = queue_;
    delegate = delegate_;
  }
  if (!queue || delegate.expired()) {
    dropped_.fetch_add(1);
    return false;
  }
  // One call at a time: a picture that arrives while the last call is busy
  // is late and dropped (a platform that keeps late pictures would queue it).
  if (busy_->exchange(true) && discardsLate_.load()) {
    dropped_.fetch_add(1);
    return false;
  }
  // The flag is shared rather than reached through the output, so the queued call can clear it
  // even after the output is gone.
  auto busy = busy_;
  std::shared_ptr<AVCaptureConnection> connection = this->connection();
  std::weak_ptr<AVCaptureOutput> self = weak_from_this();
  const bool posted = queue->Async([self, busy, delegate, sample, connection] {
    auto output = self.lock();
    auto d = delegate.lock();
    if (output && d) d->captureOutput(output.get(), sample, connection.get());
    busy->store(false);
  });
  // A refused post means no call will clear the flag. Left set, it would make every later picture
  // count as late while discarding is on.
  if (!posted) {
    busy->store(false);
    dropped_.fetch_add(1);
  }
  return posted;
}

// One type that is not offered rejects the whole list and leaves the previous selection in place.
bool AVCaptureMetadataOutput::setMetadataObjectTypes(const std::vector<std::string>& types) {
  const auto offered = availableMetadataObjectTypes();
  for (const auto& t : types) {
    if (std::find(offered.begin(), offered.end(), t) == offered.end()) {
      CAM_LOG(kLevelError, "virtual camera: metadata type %s not offered", t.c_str());
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  types_ = types;
  return true;
}

std::vector<std::string> AVCaptureMetadataOutput::metadataObjectTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return types_;
}

void AVCaptureMetadataOutput::setMetadataObjectsDelegate(std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate> delegate,
                                                         std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

void AVCaptureMetadataOutput::Deliver(const std::vector<AVMetadataObject>& objects) {
  std::vector<AVMetadataObject> selected;
  std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate> delegate;
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& o : objects) {
      if (std::find(types_.begin(), types_.end(), o.type) != types_.end()) selected.push_back(o);
    }
    delegate = delegate_;
    queue = queue_;
  }
  if (!queue || delegate.expired()) return;
  auto connection = this->connection();
  std::weak_ptr<AVCaptureOutput> self = weak_from_this();
  // There is no busy flag here: each batch is queued, even when nothing was selected, so a
  // delegate can receive an empty list.
  queue->Async([self, delegate, selected = std::move(selected), connection] {
    auto output = self.lock();
    auto d = delegate.lock();
    if (output && d) d->captureOutput(output.get(), selected, connection.get());
  });
}

std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::deviceInputWithDevice(
    const std::shared_ptr<AVCaptureDevice>& device, std::string* error) {
  if (!device || camera_state::InputFailure()) {
    if (error) *error = device ? "The camera cannot be opened" : "No camera device";
    return nullptr;
  }
  return std::make_shared<AVCaptureDeviceInput>(device);
}

// ------------------------------------------------------------ session

struct AVCaptureSession::Impl {
  // Guards the fields below except the atomics and refusedSize. It is not recursive, so public
  // methods must release it before calling one another.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::string preset = AVCaptureSessionPreset640x480;
  std::vector<std::shared_ptr<AVCaptureInput>> inputs;
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs;
  // Nested begin calls add up; Produce makes nothing while this is above zero.
  int configDepth = 0;
  bool running = false;
  bool interrupted = false;
  bool stop = false;
  uint64_t generation = 0;  // wakes the producer
  std::thread thread;
  std::atomic<uint64_t> pictures{0};
  std::atomic<uint64_t> poolsMade{0};
  std::pair<int, int> refusedSize{-1, -1};

  // The caller must hold mutex. canAddInput refuses a second camera, so the first match is the
  // session's camera.
  std::shared_ptr<AVCaptureDevice> DeviceLocked() const {
    for (const auto& in : inputs) {
      if (auto d = std::dynamic_pointer_cast<AVCaptureDeviceInput>(in)) return d->device();
    }
    return nullptr;
  }

  void Run();
  void Produce(std::map<std::pair<int, int>, CVPixelBufferPoolRef>& pools, int64_t fps);
};

// The constructor is private, which rules out make_shared. Shared ownership is needed because
// startRunning calls shared_from_this.
std::shared_ptr<AVCaptureSession> AVCaptureSession::Create() {
  return std::shared_ptr<AVCaptureSession>(new AVCaptureSession());
}

// Impl is shared so that the thread holds its own reference: after a detach in stopRunning it may
// outlive the session.
AVCaptureSession::AVCaptureSession() : impl_(std::make_shared<Impl>()) {}

AVCaptureSession::~AVCaptureSession() {
  stopRunning();
  camera_state::UnregisterSession(this);
}

bool AVCaptureSession::canSetSessionPreset(const std::string& preset) const {
  std::shared_ptr<AVCaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    device = impl_->DeviceLocked();
  }
  int w = 0, h = 0;
  if (!AVCaptureSessionPresetSize(preset, device.get(), &w, &h)) return false;
  // Without a camera any known preset passes; High passes on every device because its size comes
  // from the device's own formats.
  return !device || preset == AVCaptureSessionPresetHigh || device->supportsSize(w, h);
}

bool AVCaptureSession::setSessionPreset(const std::string& preset) {
  if (!canSetSessionPreset(preset)) {
    CAM_LOG(kLevelError, "virtual camera: preset %s refused", preset.c_str());
    return false;
  }
  std::shared_ptr<AVCaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->preset = preset;
    device = impl_->DeviceLocked();
  }
  int w = 0, h = 0;
  // Without a camera this step is skipped and happens later, when addInput applies the stored
  // preset again.
  if (device && AVCaptureSessionPresetSize(preset, device.get(), &w, &h)) device->selectFormatForSize(w, h);
  return true;
}

std::string AVCaptureSession::sessionPreset() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->preset;
}

bool AVCaptureSession::canAddInput(const std::shared_ptr<AVCaptureInput>& input) const {
  if (!input) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (std::find(impl_->inputs.begin(), impl_->inputs.end(), input) != impl_->inputs.end()) return false;
  return !(std::dynamic_pointer_cast<AVCaptureDeviceInput>(input) && impl_->DeviceLocked());
}

void AVCaptureSession::addInput(const std::shared_ptr<AVCaptureInput>& input) {
  if (!canAddInput(input)) {
    CAM_LOG(kLevelError, "virtual camera: input refused");
    return;
  }
  std::string preset;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->inputs.push_back(input);
    preset = impl_->preset;
  }
  // The new camera takes the session's preset when it offers it, else High.
  if (!setSessionPreset(preset)) setSessionPreset(AVCaptureSessionPresetHigh);
}

void AVCaptureSession::removeInput(const std::shared_ptr<AVCaptureInput>& input) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& v = impl_->inputs;
  v.erase(std::remove(v.begin(), v.end(), input), v.end());
}

std::vector<std::shared_ptr<AVCaptureInput>> AVCaptureSession::inputs() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->inputs;
}

bool AVCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const {
  if (!output) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return std::find(impl_->outputs.begin(), impl_->outputs.end(), output) == impl_->outputs.end();
}

void AVCaptureSession::addOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  if (!canAddOutput(output)) {
    CAM_LOG(kLevelError, "virtual camera: output refused");
    return;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->outputs.push_back(output);
}

// Produce works from a copy of the list, so a picture already in progress can still reach an
// output just removed.
void AVCaptureSession::removeOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& v = impl_->outputs;
  v.erase(std::remove(v.begin(), v.end(), output), v.end());
}

std::vector<std::shared_ptr<AVCaptureOutput>> AVCaptureSession::outputs() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->outputs;
}

// Changes are stored at once even inside the block; what waits for the commit is the making of
// pictures. After two begins, one commit leaves the depth at 1 and the session still paused.
void AVCaptureSession::beginConfiguration() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ++impl_->configDepth;
}

void AVCaptureSession::commitConfiguration() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // An unmatched commit must not go below zero, or the next begin would only reach 0 and fail to
  // pause Produce.
  if (impl_->configDepth > 0) --impl_->configDepth;
  ++impl_->generation;
  impl_->cv.notify_all();
}

void AVCaptureSession::startRunning() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->running) return;
    impl_->running = true;
    impl_->stop = false;
    // The thread captures impl_, not the session, so it does not keep the session alive and the
    // destructor can still stop it.
    impl_->thread = std::thread([impl = impl_] { impl->Run(); });
  }
  // Registered with the mutex released and running already set: RegisterSession may call
  // VirtualSetInterrupted, which takes that mutex and ignores a session that is not running.
  camera_state::RegisterSession(shared_from_this());
}

void AVCaptureSession::stopRunning() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->stop = true;
    // A restart begins uninterrupted; if an interruption is still on, RegisterSession sets the
    // flag again.
    impl_->interrupted = false;
    impl_->cv.notify_all();
    // Moved out so the join happens without the mutex, which the producer needs to wake and see
    // stop. Joining under the lock would deadlock.
    thread = std::move(impl_->thread);
  }
  camera_state::UnregisterSession(this);
  if (thread.joinable()) {
    // A thread cannot join itself, so a stop made from the producer thread detaches it instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool AVCaptureSession::isRunning() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->running;
}

bool AVCaptureSession::isInterrupted() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->interrupted;
}

void AVCaptureSession::VirtualSetInterrupted(bool interrupted) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Together with the reset in stopRunning, this keeps interrupted false whenever the session is
  // not running.
  if (!impl_->running) return;
  impl_->interrupted = interrupted;
  ++impl_->generation;
  impl_->cv.notify_all();
}

void AVCaptureSession::VirtualDeliverFaces(const std::vector<CGRect>& faces) {
  std::vector<AVMetadataObject> objects;
  for (const auto& f : faces) objects.push_back({AVMetadataObjectTypeFace, f});
  for (const auto& out : outputs()) {
    if (auto meta = std::dynamic_pointer_cast<AVCaptureMetadataOutput>(out)) meta->Deliver(objects);
  }
}

void AVCaptureSession::VirtualWake() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ++impl_->generation;
  impl_->cv.notify_all();
}

uint64_t AVCaptureSession::VirtualPictureCount() const { return impl_->pictures.load(); }

uint64_t AVCaptureSession::VirtualPoolCount() const { return impl_->poolsMade.load(); }

// Keeps a grid of due times in next, so drawing time does not slow the rate: at 30 fps the slots
// are 33333333 ns apart, counted from the previous slot and not from the end of the drawing. The
// pools live in this call; a restarted session builds new ones and poolsMade counts on.
void AVCaptureSession::Impl::Run() {
  pthread_setname_np(pthread_self(), "KivoVirtualCam");
  using Clock = std::chrono::steady_clock;
  std::map<std::pair<int, int>, CVPixelBufferPoolRef> pools;
  Clock::time_point next = Clock::now();
  for (;;) {
    int64_t fps = kDefaultFps;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (auto device = DeviceLocked()) {
        const CMTime d = device->activeVideoMinFrameDuration();
        // Whole pictures per second, rounded down: a duration of 1/30 gives 30, and 1001/30000
        // gives 29. A duration of two seconds, 2/1, would give 0, which the max lifts to 1 so the
        // division into a period stays defined.
        if (CMTimeIsValid(d) && d.value > 0) fps = std::max<int64_t>(1, d.timescale / d.value);
      }
      const uint64_t gen = generation;
      cv.wait_until(lock, next, [&] { return stop || generation != gen; });
      if (stop) return;
      if (Clock::now() < next) continue;  // woken early: re-read the rate
    }
    const auto period = std::chrono::nanoseconds(1000000000LL / fps);
    Produce(pools, fps);
    next += period;
    // Behind by more than a picture (a slow machine or a long call): start
    // the grid again from now rather than bursting.
    const auto now = Clock::now();
    // At 30 fps a slot that takes 50 ms leaves next at 33 ms; 66 is not below 50, so the next
    // picture follows at once and the grid holds. After 80 ms the grid restarts at 80.
    if (next + period < now) next = now;
  }
}

void AVCaptureSession::Impl::Produce(std::map<std::pair<int, int>, CVPixelBufferPoolRef>& pools, int64_t fps) {
  std::shared_ptr<AVCaptureDevice> device;
  std::vector<std::shared_ptr<AVCaptureVideoDataOutput>> videoOutputs;
  std::string presetName;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (interrupted || configDepth > 0) return;
    device = DeviceLocked();
    presetName = preset;
    for (const auto& out : outputs) {
      if (auto v = std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(out)) videoOutputs.push_back(v);
    }
  }
  // A session without a camera, or a stalled camera, makes no pictures.
  if (!device || videoOutputs.empty()) return;
  // The picture's time is the moment it is captured, read once: judged
  // outside a stall, it must not be stamped inside the next one (drawing
  // and pooling take time on a loaded machine).
  const int64_t uptimeNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (uptimeNs / 1000000 < camera_state::StallUntilMs()) return;
  auto source = camera_state::Source();
  if (!source) return;
  int w = source->width();
  int h = source->height();
  // A source of 0x0 has no size of its own and follows the preset; any other size overrides the
  // preset.
  if (w == 0 && h == 0 && !AVCaptureSessionPresetSize(presetName, device.get(), &w, &h)) return;
  if (std::make_pair(w, h) == refusedSize) return;
  if (!VirtualCameraSizeValid(w, h)) {
    refusedSize = {w, h};  // logged once per size
    return;
  }
  // Forgetting the refused size lets it be logged again if the source returns to it after a good
  // one.
  refusedSize = {-1, -1};
  // A new size inserts an empty entry, and the reference lets the create call fill the map's slot
  // directly, so later pictures of that size reuse the pool.
  CVPixelBufferPoolRef& pool = pools[{w, h}];
  if (!pool) {
    CVPixelBufferAttributes attrs;
    attrs.width = w;
    attrs.height = h;
    attrs.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    if (CVPixelBufferPoolCreate(attrs, &pool) != kCVReturnSuccess) return;
    poolsMade.fetch_add(1);
  }
  CVPixelBufferRef buffer;
  if (CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != kCVReturnSuccess) return;
  // The index is taken before drawing, so a picture the source fails to fill still uses one up and
  // is counted.
  const uint64_t index = pictures.fetch_add(1);
  CVPixelBufferLockBaseAddress(buffer, 0);
  const bool ok = source->Next(buffer, index);
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  if (!ok) return;
  CMSampleTimingInfo timing;
  timing.duration = CMTimeMake(1, static_cast<int32_t>(fps));
  // Counted in nanoseconds: an uptime of 2.5 s becomes 2500000000/1000000000.
  timing.presentationTimeStamp = CMTimeMake(uptimeNs, 1000000000);
  timing.decodeTimeStamp = kCMTimeInvalid;
  CMVideoFormatDescriptionRef format;
  if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) != 0) return;
  CMSampleBufferRef sample;
  if (CMSampleBufferCreateForImageBuffer(buffer, true, format, &timing, &sample) != 0) return;
  for (auto& out : videoOutputs) out->Deliver(sample);
}

}  // namespace kivo::platform
