// What a tap in the page costs until the page hears back: the page posts a
// message, the bridge's handler takes it on the main queue, answers through
// evaluateJS, and the page's listener runs. A real page in headless
// Chromium, the viewer manager over a fake room object; each post is an
// enter request the manager refuses at once (-900001 back to the page), so
// the room's own time is not part of it. The time is the page's own
// (performance.now() from post to listener), 200 messages; counters give
// the median and the 99th percentile in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/chromium_web_view.h"
#include "bridge/fake_cloud.h"
#include "bridge/kivo_engine.h"
#include "bridge/page_server.h"
#include "bridge/plenar_log.h"
#include "bridge/plenar_manager.h"
#include "platform/data_root.h"
#include "support/test_support.h"

namespace {

using kivo::bridge::KIVOEngine;
using kivo::bridge::PlenarManager;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

void BM_PageRoundTrip(benchmark::State& state) {
  kivo::test::TempDir root;
  kivo::platform::SetDataRoot(root.path());
  // The viewer log's console copy would bury the results.
  kivo::bridge::PlenarLog::shared().setConsoleForTesting([](std::string_view) {});
  std::string error;
  auto view = kivo::test::ChromiumWebView::Launch({}, &error);
  if (!view) {
    state.SkipWithError(("no browser: " + error).c_str());
    return;
  }
  kivo::test::PageServer pages(kivo::test::ExclusiveLoopbackAddress(), KIVO_BRIDGE_PAGE_DIR);
  if (!pages.ok() || !view->Navigate(pages.url("/viewer.html"), std::chrono::seconds(30))) {
    state.SkipWithError("the test page did not load");
    return;
  }
  auto cloud = std::make_shared<kivo::test::FakeCloud>();
  PlenarManager& manager = PlenarManager::shared();
  manager.setEngineFactoryForTesting(
      [cloud] { return KIVOEngine::create(kivo::test::FakeCloud::FactoryFor(cloud)); });
  manager.openViewer(view);

  const std::string post =
      "timedPost({action:'enterRoom',params:{sdkAppId:'1400000001',userId:'bench',roomId:''}},"
      "'onEnterRoom')";
  std::vector<double> ms;
  for (auto _ : state) {
    auto elapsed = view->Evaluate(post, std::chrono::seconds(10));
    if (!elapsed || !elapsed->isNumeric()) {
      state.SkipWithError("the page heard nothing back");
      break;
    }
    ms.push_back(elapsed->asDouble());
    state.SetIterationTime(elapsed->asDouble() / 1000.0);
  }
  manager.destroyViewer();
  manager.setEngineFactoryForTesting(nullptr);
  kivo::bridge::PlenarLog::shared().setConsoleForTesting(nullptr);
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(BM_PageRoundTrip)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
