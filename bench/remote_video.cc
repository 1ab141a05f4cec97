// What a remote video stream costs after its decoder:
// - decode-callback-to-present latency of a 720p picture fed at 30 fps: the remote stream
//   controller's picture road (size check, custom-render check, lag reading,
//   the view's waiting slot) through the view's draw into its layer on
//   Mesa's software renderer; counters "median_ms", "p99_ms" and
//   "budget_ratio" (median over the 33 ms budget of a 30 fps stream);
// - the debug dashboard's once-a-second refresh with the local and 8 remote
//   panels shown: counters "ms_per_refresh" and "budget_ratio" (over the
//   same frame budget).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_dash_board.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_open_gl_context.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_view.h"
#include "platform/app_activation.h"
#include "platform/dispatch_queue.h"
#include "video/codec/zvc_video_utils.h"

namespace {

using kivo::platform::CMSampleBufferRef;
using kivo::platform::DispatchQueue;
using zvmorvik::CGRect;
using zvmorvik::ZVView;
using Clock = std::chrono::steady_clock;

constexpr double kFrameBudgetMs = 1000.0 / 30.0;

CMSampleBufferRef Picture720p() {
  auto buffer = zvmorvik::ZVCVideoUtils::createPixelBufferWidth(
      1280, 720, kivo::platform::kCVPixelFormatType_420YpCbCr8Planar);
  kivo::platform::CVPixelBufferLockBaseAddress(buffer, 0);
  for (size_t p = 0; p < buffer->planeCount(); ++p) {
    const auto& plane = buffer->plane(p);
    for (int r = 0; r < plane.height; ++r) {
      uint8_t* row = buffer->planeAddress(p) + r * plane.bytesPerRow;
      for (size_t i = 0; i < plane.bytesPerRow; ++i) row[i] = static_cast<uint8_t>(p == 0 ? i + r : 128);
    }
  }
  zvmorvik::ZVCRenderAndDec::paintTimeCode(buffer->planeAddress(0), 1280, zvf_getutctick());
  kivo::platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
  return zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(buffer, kivo::platform::CMTimeMake(0, 1000));
}

void BM_DecodeToPresent720p(benchmark::State& state) {
  zvmorvik::ZVCAppActivationMonitor::start();
  while (!zvmorvik::ZVCOpenGLContext::sharedInstance().isAvailable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto controller = std::make_shared<zvmorvik::ZVCRenderAndDec>();
  controller->init();
  controller->setID("7001");
  controller->setEnableLagDetection(true);
  auto host = std::make_shared<ZVView>(CGRect{{0, 0}, {1280, 720}});
  controller->renderToView(host, 0);
  DispatchQueue::Main().SyncRun([] {});
  auto view = controller->renderView();
  while (!view->isBufferSetup()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const CMSampleBufferRef sample = Picture720p();
  std::vector<double> latencies;
  uint64_t pts = 0;
  for (auto _ : state) {
    // Pictures come at a 30 fps stream's pace: the render statistics skip
    // drawing pictures that follow the last one within 16 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    const uint64_t before = view->presentCount();
    const auto start = Clock::now();
    controller->onDecodeFrame(sample, 1, 0, pts, pts, pts, 0, 0);
    while (view->presentCount() == before) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        state.SkipWithError("the picture never reached the view");
        break;
      }
      std::this_thread::yield();
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    pts += 33;
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    const double median = latencies[latencies.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["budget_ratio"] = median / kFrameBudgetMs;
  }
  controller->removeRender();
  DispatchQueue::Main().SyncRun([] {});
  while (view->isRendering()) std::this_thread::yield();
  view->renderQueue()->Flush();
  DispatchQueue::Main().SyncRun([&] { view.reset(); });
  controller.reset();
}
BENCHMARK(BM_DecodeToPresent720p)->Unit(benchmark::kMillisecond)->Iterations(120)->UseRealTime();

void BM_DashboardRefresh8Panels(benchmark::State& state) {
  auto board = std::make_shared<kivo::api::KIVODashBoard>();
  auto local = std::make_shared<ZVView>(CGRect{{0, 0}, {640, 360}});
  std::vector<std::shared_ptr<ZVView>> remotes;
  board->setUserId("local");
  board->addLocalWithParentView(local);
  for (int i = 0; i < 8; ++i) {
    remotes.push_back(std::make_shared<ZVView>(CGRect{{0, 0}, {320, 180}}));
    const std::string key = "user" + std::to_string(i);
    board->addRemote(key, remotes.back(), std::to_string(9000 + i));
    board->setRemote(key, 2);
    board->appendRemoteLog(key, "[00:00:00.000] Start pulling remote video");
  }
  board->showDebugView(2);
  DispatchQueue::Main().SyncRun([] {});
  const auto start = Clock::now();
  for (auto _ : state) board->updateStatus();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                    static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["ms_per_refresh"] = ms;
  state.counters["budget_ratio"] = ms / kFrameBudgetMs;
  board->stop();
  DispatchQueue::Main().SyncRun([] {});
}
BENCHMARK(BM_DashboardRefresh8Panels)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
