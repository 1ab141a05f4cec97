// What drawing a picture costs the render view on Mesa's software renderer:
// - per picture, the whole path from renderFrame to the picture in the
//   view's layer (texture upload, YUV shader draw, framebuffer read-back) at
//   360p, 720p and 1080p for bi-planar (NV12, uploaded in place) and planar
//   (I420, one repack) pictures; counters "ms_per_picture" and
//   "budget_ratio" (time over the 33 ms budget of a 30 fps stream);
// - pictures dropped by the newest-wins slot when 720p pictures arrive at 30
//   and 60 fps for two seconds: counters "fed", "drawn" and "dropped_pct".
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "pipeline/zvc_open_gl_context.h"
#include "pipeline/zvc_render_view.h"
#include "platform/app_activation.h"
#include "platform/dispatch_queue.h"
#include "video/codec/zvc_video_utils.h"

namespace {

using kivo::platform::CMSampleBufferRef;
using kivo::platform::CMTimeMake;
using kivo::platform::DispatchQueue;
using kivo::platform::OSType;
using zvmorvik::CGRect;
using zvmorvik::ZVCRenderView;
using Clock = std::chrono::steady_clock;

constexpr double kFrameBudgetMs = 1000.0 / 30.0;

// Fills the first plane with a diagonal ramp starting at shade and the others with 128, which is
// neutral chroma, so the picture is grey. Different shades give pictures that differ in every luma
// byte.
CMSampleBufferRef Picture(int width, int height, OSType format, uint8_t shade) {
  auto buffer = zvmorvik::ZVCVideoUtils::createPixelBufferWidth(width, height, format);
  kivo::platform::CVPixelBufferLockBaseAddress(buffer, 0);
  for (size_t p = 0; p < buffer->planeCount(); ++p) {
    const auto& plane = buffer->plane(p);
    for (int r = 0; r < plane.height; ++r) {
      uint8_t* row = buffer->planeAddress(p) + r * plane.bytesPerRow;
      // The loop covers the whole stride, padding included, so no byte of a row is left unset. The
      // cast wraps the ramp at 256: shade 50 with i = 200 and r = 10 gives 260, stored as 4.
      for (size_t i = 0; i < plane.bytesPerRow; ++i) row[i] = static_cast<uint8_t>(p == 0 ? shade + i + r : 128);
    }
  }
  kivo::platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
  return zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(buffer, CMTimeMake(0, 1000));
}

std::shared_ptr<ZVCRenderView> MakeView(int width, int height) {
  zvmorvik::ZVCAppActivationMonitor::start();
  std::shared_ptr<ZVCRenderView> view;
  // The view is created on the main queue, and SyncRun returns only once that is done, so the
  // pointer is set before the polling below reads it. Waiting for the buffer here also keeps
  // set-up out of the timings.
  DispatchQueue::Main().SyncRun([&] {
    view = ZVCRenderView::initRemoteViewWithFrame(
        CGRect{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}});
  });
  while (!view->isBufferSetup()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return view;
}

// Takes the caller's pointer by reference so that the reset releases that very reference, on the
// main queue. The flush then lets work already on the shared render queue finish before the
// benchmark returns.
void DropView(std::shared_ptr<ZVCRenderView>& view) {
  DispatchQueue::Main().SyncRun([&] { view.reset(); });
  zvmorvik::ZVCOpenGLContext::sharedInstance().renderQueue()->Flush();
}

// Yields instead of sleeping, so no millisecond of sleep is added to the measured time. It returns
// only when the count is reached, so a picture must already be on its way.
void WaitPresented(const ZVCRenderView& view, uint64_t count) {
  while (view.presentCount() < count) std::this_thread::yield();
}

void BM_UploadDrawReadBack(benchmark::State& state, OSType format) {
  const int height = static_cast<int>(state.range(0));
  // Multiplying first keeps the integer result exact: 360 gives 640, 720 gives 1280 and 1080 gives
  // 1920.
  const int width = height * 16 / 9;
  auto view = MakeView(width, height);
  const CMSampleBufferRef pictures[2] = {Picture(width, height, format, 0), Picture(width, height, format, 50)};
  // Read after set-up, so anything presented earlier is not taken for the first measured picture.
  uint64_t presented = view->presentCount();
  size_t i = 0;
  double totalMs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    view->renderFrame(pictures[i++ % 2]);
    // Only one picture is under way at a time: the next is sent after this one is presented, so
    // the waiting slot never replaces one and each iteration pays for the full path.
    WaitPresented(*view, ++presented);
    totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const double perPicture = state.iterations() > 0 ? totalMs / static_cast<double>(state.iterations()) : 0;
  state.counters["ms_per_picture"] = perPicture;
  state.counters["budget_ratio"] = perPicture / kFrameBudgetMs;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
  DropView(view);
}

void BM_DroppedPictures(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  constexpr int kWidth = 1280, kHeight = 720;
  constexpr int kSeconds = 2;
  auto view = MakeView(kWidth, kHeight);
  const CMSampleBufferRef pictures[2] = {Picture(kWidth, kHeight, kivo::platform::FourCC('4', '2', '0', 'f'), 0),
                                         Picture(kWidth, kHeight, kivo::platform::FourCC('4', '2', '0', 'f'), 50)};
  int fed = 0;
  uint64_t drawn = 0;
  for (auto _ : state) {
    const uint64_t before = view->renderFrameCount();
    // Whole microseconds: 33333 at 30 fps and 16666 at 60 fps.
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto due = Clock::now();
    for (int i = 0; i < fps * kSeconds; ++i, due += period) {
      // Due times advance by a fixed period from the start, not from the end of the last call, so
      // a slow renderFrame does not lower the feeding rate; when late, the sleep returns at once.
      std::this_thread::sleep_until(due);
      view->renderFrame(pictures[i % 2]);
      ++fed;
    }
    // Let the last drain finish.
    while (view->hasWaitingPicture()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An empty slot only shows that the last picture was taken, so the flush waits for its draw
    // before the count is read.
    zvmorvik::ZVCOpenGLContext::sharedInstance().renderQueue()->Flush();
    drawn += view->renderFrameCount() - before;
  }
  state.counters["fed"] = fed;
  state.counters["drawn"] = static_cast<double>(drawn);
  // With 120 pictures fed and 114 drawn, this gives 5 percent.
  state.counters["dropped_pct"] = fed > 0 ? 100.0 * (fed - static_cast<double>(drawn)) / fed : 0;
  DropView(view);
}

}  // namespace

// Drawing happens off the benchmark thread, so wall time is used; that thread's CPU time would not
// show it.
BENCHMARK_CAPTURE(BM_UploadDrawReadBack, nv12, kivo::platform::FourCC('4', '2', '0', 'f'))
    ->Arg(360)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadDrawReadBack, i420, kivo::platform::FourCC('f', '4', '2', '0'))
    ->Arg(360)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration already feeds two seconds of pictures, 60 or 120 of them.
BENCHMARK(BM_DroppedPictures)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
