// The music facade's event path: what a music player's thread pays for one
// progress event (the listener only posts to the facade's queue), what the
// queue then pays per event, and the copyright bridge's per-event cost for
// licensed and plain music (progress reports to the host's component are
// paced to one per 10 s, so nearly every event stops at the clock check).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/zv_audio_effect_manager.h"
#include "api/zv_copyrighted_media_processor.h"
#include "audio/effects/music/audio_bgm_manager.h"
#include "platform/class_registry.h"
#include "platform/dispatch_queue.h"

namespace {

using kivo::api::ZVAudioEffectManager;
using kivo::api::ZVAudioMusicParam;
using kivo::api::ZVCopyrightedMedia;
using kivo::api::ZVCopyrightedMediaProcessor;

class CountingMedia : public ZVCopyrightedMedia {
 public:
  bool respondsToUploadMusicPlayInfo() const override { return true; }
  void uploadMusicPlayInfo(const std::string&, const std::optional<std::string>&, int64_t) override { ++uploads; }
  static inline int64_t uploads = 0;
};

// One facade holding id 1 (preloaded from a missing file: no player
// output, so only the injected events arrive).
struct Facade {
  Facade() {
    manager = ZVAudioEffectManager::create(queue, delegateQueue);
    manager->_preloadMusic(1, std::make_shared<ZVAudioMusicParam>(1, std::string("/nonexistent/bench.wav")));
    queue->Sync([] {}).wait();
  }
  ~Facade() {
    manager->stopAll();
    queue->Sync([] {}).wait();
  }
  kivo::api::KIVODispatchQueuePtr queue = kivo::platform::DispatchQueue::Create("BenchEffectQueue");
  kivo::api::KIVODispatchQueuePtr delegateQueue = kivo::platform::DispatchQueue::Create("BenchEffectHost");
  std::shared_ptr<ZVAudioEffectManager> manager;
};

// Arg 0: the player's side only (the manager's listener hands the event
// on; the backlog is drained now and then). Arg 1: posting and running,
// each event waited for on the queue.
void BM_ProgressEvent(benchmark::State& state) {
  Facade f;
  auto* music = zvmorvik::audio::AudioBGMManager::GetInstance();
  const bool waitEach = state.range(0) != 0;
  int64_t ms = 0;
  for (auto _ : state) {
    music->OnPlayProgress(1, ms, 600000);
    ms += 20;
    if (waitEach || (ms / 20) % 4096 == 0) f.queue->Sync([] {}).wait();
  }
  f.queue->Sync([] {}).wait();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressEvent)->Arg(0)->Arg(1);

// The bridge per progress event; arg 1 licensed music, 0 a plain file.
void BM_CopyrightProgressReport(benchmark::State& state) {
  kivo::platform::ZVClassRegistry::Register(ZVCopyrightedMedia::kClassName,
                                            [] { return std::make_shared<CountingMedia>(); });
  ZVCopyrightedMediaProcessor processor;
  processor.notifyStart(1, state.range(0) != 0 ? "CopyRightMusic://bench/1" : "/music/bench.wav");
  CountingMedia::uploads = 0;
  int64_t ms = 0;
  for (auto _ : state) {
    processor.notifyProgress(1, ms);
    ms += 20;
  }
  state.counters["uploads"] = static_cast<double>(CountingMedia::uploads);
  state.SetItemsProcessed(state.iterations());
  kivo::platform::ZVClassRegistry::Register(ZVCopyrightedMedia::kClassName, nullptr);
}
BENCHMARK(BM_CopyrightProgressReport)->Arg(0)->Arg(1);

}  // namespace
