// Runtime resources, the task queue and the intra-layer thread pool.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nn/obra_test_log.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obramultithreadacc.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obrataskqueuewithresourcemgr.h"
#include "nn/runtime/obrathread.h"
#include "nn/runtime/obrautils.h"
#include "support/test_support.h"

namespace {

using kivo::test::ObraLogCapture;
using obra::OBRAMultiThreadAccSTL;
using obra::OBRARTResource;
using obra::OBRARTResourceMgr;

// ---- Intra-layer thread pool ----------------------------------------------

// Records which thread ran each callable, and in which order inline runs came.
struct Batch {
  explicit Batch(int n) : runner(n), order() {
    for (int i = 0; i < n; ++i) {
      tasks.push_back([this, i] {
        runner[i] = pthread_self();
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(i);
      });
    }
  }
  std::vector<std::function<void()>> tasks;
  std::vector<pthread_t> runner;
  std::mutex lock;
  std::vector<int> order;
};

TEST(ObraThreadPoolTest, DealsCallablesCyclicallyAndTheCallerTakesTheTail) {
  struct Case {
    int pool;
    int max_threads;
    int count;
    int caller_from;  // the caller runs [caller_from, count)
  };
  for (const Case c : {Case{4, 4, 8, 6}, Case{4, -1, 10, 7}, Case{4, 2, 7, 3}}) {
    OBRAMultiThreadAccSTL pool(c.pool);
    Batch batch(c.count);
    ASSERT_EQ(pool.RunTasks(batch.tasks, c.max_threads), 0);
    const int threads = c.max_threads < 0 ? c.pool : std::min(c.max_threads, c.pool);
    for (int i = c.caller_from; i < c.count; ++i) {
      EXPECT_TRUE(pthread_equal(batch.runner[i], pthread_self())) << i;
    }
    for (int i = 0; i < c.caller_from; ++i) {
      EXPECT_FALSE(pthread_equal(batch.runner[i], pthread_self())) << i;
      // Callables i and i + T share worker i mod T.
      if (i + threads < c.caller_from) {
        EXPECT_TRUE(pthread_equal(batch.runner[i], batch.runner[i + threads])) << i;
      }
      if (i > 0 && i < threads) {
        EXPECT_FALSE(pthread_equal(batch.runner[i], batch.runner[i - 1])) << i;
      }
    }
    pool.Uninit();
    EXPECT_EQ(pool.live_worker_count(), 0u);
  }
}

TEST(ObraThreadPoolTest, CountdownStartsAtOneMinusBusyWorkers) {
  // N = 8, T = 4: four busy workers, so the countdown starts at -3 and the
  // caller returns only after all four have signalled.
  OBRAMultiThreadAccSTL pool(4);
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> tasks(8, [&ran] { ran.fetch_add(1); });
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(pool.RunTasks(tasks, 4), 0);
    ASSERT_EQ(ran.load(), 8 * (round + 1));
  }
  pool.Uninit();
}

TEST(ObraThreadPoolTest, RunsInlineInIndexOrder) {
  OBRAMultiThreadAccSTL single(1);
  OBRAMultiThreadAccSTL four(4);
  OBRAMultiThreadAccSTL none(-3);  // a negative size is taken as 0
  EXPECT_EQ(none.thread_count(), 0);
  const struct {
    OBRAMultiThreadAccSTL* pool;
    int max_threads;
    int count;
  } cases[] = {{&single, 4, 6}, {&four, 0, 6}, {&four, 4, 1}, {&none, -1, 5}};
  for (const auto& c : cases) {
    Batch batch(c.count);
    ASSERT_EQ(c.pool->RunTasks(batch.tasks, c.max_threads), 0);
    std::vector<int> expected(c.count);
    for (int i = 0; i < c.count; ++i) expected[i] = i;
    EXPECT_EQ(batch.order, expected);
    for (pthread_t runner : batch.runner) EXPECT_TRUE(pthread_equal(runner, pthread_self()));
  }
  // A batch started from one of the pool's own workers runs inline there.
  Batch inner(6);
  std::vector<std::function<void()>> outer(8, [] {});
  std::atomic<bool> nested_inline{false};
  outer[0] = [&] {
    four.RunTasks(inner.tasks, 4);
    bool all_here = true;
    for (pthread_t runner : inner.runner) all_here = all_here && pthread_equal(runner, pthread_self());
    nested_inline.store(all_here);
  };
  ASSERT_EQ(four.RunTasks(outer, 4), 0);
  EXPECT_TRUE(nested_inline.load());
  EXPECT_EQ(inner.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  single.Uninit();
  four.Uninit();
  none.Uninit();
  EXPECT_EQ(four.live_worker_count(), 0u);
}

TEST(ObraThreadPoolTest, WorkersAreNamed) {
  OBRAMultiThreadAccSTL pool(2);
  char name[32] = {};
  std::vector<std::function<void()>> tasks(4, [] {});
  tasks[0] = [&name] { pthread_getname_np(pthread_self(), name, sizeof(name)); };
  pool.RunTasks(tasks, 2);
  EXPECT_STREQ(name, "OBRAAccWorker");
  pool.Uninit();
}

TEST(ObraThreadPoolTest, FailedThreadStartGivesNoPool) {
  ObraLogCapture log;
  obra::FailThreadStartsForTesting(1);
  // The first worker cannot start: the factory logs and gives nothing.
  EXPECT_EQ(obra::CreateMultiThreadAcc(3), nullptr);
  EXPECT_EQ(log.Count("create the acc threads failed"), 1);
  obra::FailThreadStartsForTesting(0);
  EXPECT_NE(obra::CreateMultiThreadAcc(2), nullptr);
}

// ---- Runtime resources ------------------------------------------------------

TEST(ObraRTResourceTest, PoolSizeComesFromTheContextsCpuThreadCount) {
  obra::OBRAContext context;
  int32_t threads = 3;
  OBRAInitParam_ param{0, 1, &threads};
  context.set_init_param(&param);
  auto manager = obra::CreateOBRARTResourceMgr(&context);
  auto resource = manager->CreateRTResource();
  auto* pool = dynamic_cast<OBRAMultiThreadAccSTL*>(resource->thread_pool().get());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->thread_count(), 3);
  param.device_param = nullptr;
  auto fallback = manager->CreateRTResource();
  EXPECT_EQ(dynamic_cast<OBRAMultiThreadAccSTL*>(fallback->thread_pool().get())->thread_count(),
            1);
  EXPECT_EQ(resource->ConfigRunningEnv(), 0);
  EXPECT_EQ(resource->GetDeviceDesc(), "");
}

TEST(ObraRTResourceTest, TensorTablePerNetwork) {
  auto manager = obra::CreateOBRARTResourceMgr(nullptr);
  auto resource = manager->CreateRTResource();
  const auto* net = reinterpret_cast<const obra::OBRANet*>(0x1000);
  std::vector<std::shared_ptr<obra::OBRATensor>>* first = nullptr;
  std::vector<std::shared_ptr<obra::OBRATensor>>* second = nullptr;
  ASSERT_EQ(resource->GetTensorMap4Net(net, &first), 0);
  ASSERT_EQ(resource->GetTensorMap4Net(net, &second), 0);
  EXPECT_EQ(first, second);
  first->push_back(std::make_shared<obra::OBRATensor>());
  resource->Clear();
  ASSERT_EQ(resource->GetTensorMap4Net(net, &second), 0);
  EXPECT_TRUE(second->empty());
}

TEST(ObraRTResourceTest, DirectModeServesEveryThreadAndReportsAChange) {
  ObraLogCapture log;
  auto manager = obra::CreateOBRARTResourceMgr(nullptr);
  ASSERT_EQ(manager->GenerateRTResource4ThreadList({}), 0);
  ASSERT_EQ(manager->resources().size(), 1u);
  EXPECT_EQ(manager->resources().begin()->first, "resrouce for direct mode");
  std::shared_ptr<OBRARTResource> mine;
  ASSERT_EQ(manager->GetResource4CurThread(mine), 0);
  const std::string a = obra::GetCurThreadIdentifier();
  std::string b;
  std::shared_ptr<OBRARTResource> theirs;
  std::thread other([&] {
    b = obra::GetCurThreadIdentifier();
    manager->GetResource4CurThread(theirs);
    manager->GetResource4CurThread(theirs);  // same thread again: silent
  });
  other.join();
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(log.Count("Warnning: this rt resource has been used by thread: " + a +
                      " last time, this thread is " + b),
            1);
  EXPECT_EQ(log.Count("Warnning"), 1);

  manager->ClearAllResource();
  EXPECT_TRUE(manager->resources().empty());
  EXPECT_FALSE(manager->direct_mode());
  EXPECT_EQ(manager->GetResource4CurThread(mine), -1);
  EXPECT_EQ(manager->ClearResource4CurThread(), -1);
  EXPECT_EQ(log.Count("thread key error!"), 1);
}

// ---- Task queue -------------------------------------------------------------

// A task that records the thread and the resource it ran with.
class ProbeTask : public obra::OBRATask {
 public:
  explicit ProbeTask(int32_t value, std::function<void()> body = nullptr)
      : value_(value), body_(std::move(body)) {}
  void Run(const std::shared_ptr<void>& context) override {
    thread = pthread_self();
    resource = context;
    if (body_) body_();
    result = value_;
  }
  pthread_t thread{};
  std::shared_ptr<void> resource;

 private:
  int32_t value_;
  std::function<void()> body_;
};

class ObraTaskQueueTest : public ::testing::Test {
 protected:
  ObraTaskQueueTest() { context_.set_rt_resource_mgr(obra::CreateOBRARTResourceMgr(&context_)); }
  ~ObraTaskQueueTest() override { context_.rt_resource_mgr()->ClearAllResource(); }

  obra::OBRAContext context_;
};

TEST_F(ObraTaskQueueTest, WithoutWorkersTasksRunInlineWithTheDirectResource) {
  obra::OBRATaskQueueWithResourceMgr queue(&context_);
  ASSERT_EQ(queue.Start(0), 0);
  EXPECT_EQ(queue.thread_cnt(), 0u);
  EXPECT_TRUE(context_.rt_resource_mgr()->direct_mode());
  EXPECT_EQ(context_.device_desc(), "|");
  auto task = std::make_shared<ProbeTask>(42);
  EXPECT_EQ(queue.RunTaskSync(task), 42);
  EXPECT_TRUE(pthread_equal(task->thread, pthread_self()));
  EXPECT_EQ(task->resource, context_.rt_resource_mgr()->resources().begin()->second);
  EXPECT_EQ(task->done.count(), 1);
  queue.Stop();
}

TEST_F(ObraTaskQueueTest, TwoWorkersServeTwoCallersEachWithItsOwnResource) {
  obra::OBRATaskQueueWithResourceMgr queue(&context_);
  ASSERT_EQ(queue.Start(2), 0);
  EXPECT_EQ(context_.device_desc(), "|");
  EXPECT_EQ(context_.rt_resource_mgr()->resources().size(), 2u);
  // Both tasks must be running at once: each waits for the other to start.
  std::atomic<int> started{0};
  auto rendezvous = [&started] {
    started.fetch_add(1);
    kivo::test::WaitUntil([&started] { return started.load() == 2; });
  };
  auto first = std::make_shared<ProbeTask>(1, rendezvous);
  auto second = std::make_shared<ProbeTask>(2, rendezvous);
  int first_result = 0;
  int second_result = 0;
  std::thread caller_a([&] { first_result = queue.RunTaskSync(first); });
  std::thread caller_b([&] { second_result = queue.RunTaskSync(second); });
  caller_a.join();
  caller_b.join();
  EXPECT_EQ(first_result, 1);
  EXPECT_EQ(second_result, 2);
  EXPECT_EQ(started.load(), 2);
  EXPECT_FALSE(pthread_equal(first->thread, second->thread));
  EXPECT_NE(first->resource, second->resource);
  char name[32] = {};
  pthread_getname_np(first->thread, name, sizeof(name));
  EXPECT_STREQ(name, "OBRATaskWorker");
  // The worker's resource is keyed by its thread identifier.
  EXPECT_EQ(first->resource,
            context_.rt_resource_mgr()->resources().at(obra::ConvertThreadID2String(first->thread)));
  queue.Stop();
}

TEST_F(ObraTaskQueueTest, StopJoinsEveryWorkerAndKeepsTheCount) {
  ObraLogCapture log;
  obra::OBRATaskQueueWithResourceMgr queue(&context_);
  ASSERT_EQ(queue.Start(3), 0);
  // A foreign thread has no resource here.
  std::shared_ptr<OBRARTResource> none;
  EXPECT_EQ(context_.rt_resource_mgr()->GetResource4CurThread(none), -1);
  EXPECT_EQ(log.Count("the rt resource is not exist!"), 1);
  EXPECT_EQ(queue.Stop(), 0);
  EXPECT_EQ(queue.thread_cnt(), 3u);
  EXPECT_FALSE(queue.running());
  // Each worker released its tensors on the way out, without a key error.
  EXPECT_EQ(log.Count("thread key error!"), 0);
  // A task posted after Stop is refused instead of waiting forever.
  auto late = std::make_shared<ProbeTask>(5);
  EXPECT_EQ(queue.RunTaskSync(late), -1);
}

TEST_F(ObraTaskQueueTest, StopCompletesTasksNoWorkerTook) {
  obra::OBRATaskQueue queue;
  ASSERT_EQ(queue.Start(1), 0);
  // Hold the only worker in a task while two more wait behind it.
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  auto blocker = std::make_shared<ProbeTask>(9, [&] {
    holding.store(true);
    kivo::test::WaitUntil([&release] { return release.load(); });
  });
  std::vector<int> results(3, 0);
  std::vector<std::shared_ptr<ProbeTask>> waiting{std::make_shared<ProbeTask>(1),
                                                  std::make_shared<ProbeTask>(2)};
  std::thread holder([&] { results[0] = queue.RunTaskSync(blocker); });
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return holding.load(); }));
  std::thread poster_a([&] { results[1] = queue.RunTaskSync(waiting[0]); });
  std::thread poster_b([&] { results[2] = queue.RunTaskSync(waiting[1]); });
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return queue.pending_count() == 2; }));
  std::thread stopper([&] { queue.Stop(); });
  // Stop has cleared the running flag once the worker leaves after this task.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !queue.running(); }));
  release.store(true);
  stopper.join();
  holder.join();
  poster_a.join();
  poster_b.join();
  EXPECT_EQ(results[0], 9);
  // The worker may take one more task on its way out; the other is completed
  // unrun with -1. Nobody is left waiting.
  const int ran = (results[1] == 1 ? 1 : 0) + (results[2] == 2 ? 1 : 0);
  const int refused = (results[1] == -1 ? 1 : 0) + (results[2] == -1 ? 1 : 0);
  EXPECT_EQ(ran + refused, 2);
  EXPECT_GE(refused, 1);
}

TEST_F(ObraTaskQueueTest, FetchOnAnEmptyQueueTakesNothing) {
  obra::OBRATaskQueue queue;
  std::shared_ptr<obra::OBRATask> task;
  EXPECT_EQ(queue.FetchTask(task), 0);
  EXPECT_EQ(task, nullptr);
}

TEST_F(ObraTaskQueueTest, NoResourceManagerOrFailedStart) {
  ObraLogCapture log;
  obra::OBRAContext bare;
  obra::OBRATaskQueueWithResourceMgr orphan(&bare);
  EXPECT_EQ(orphan.Start(2), 5);
  EXPECT_EQ(orphan.thread_cnt(), 0u);

  // A worker that cannot start: the ones started are joined again, nothing
  // is left running and no exception leaves Start.
  obra::OBRATaskQueue plain;
  obra::FailThreadStartsForTesting(1);
  EXPECT_EQ(plain.Start(2), -1);
  obra::FailThreadStartsForTesting(0);
  EXPECT_EQ(plain.thread_cnt(), 0u);
  EXPECT_FALSE(plain.running());
  EXPECT_EQ(log.Count("start the task worker failed"), 1);

  // A resource whose pool cannot start fails the resource-aware start, and
  // its tasks are refused rather than run without a pool.
  obra::OBRATaskQueueWithResourceMgr queue(&context_);
  obra::FailThreadStartsForTesting(1);
  EXPECT_EQ(queue.Start(0), -1);
  obra::FailThreadStartsForTesting(0);
  auto task = std::make_shared<ProbeTask>(3);
  EXPECT_EQ(queue.RunTaskSync(task), -1);
  EXPECT_EQ(log.Count("adjust runningenv failed, ret:-1"), 1);
  EXPECT_EQ(task->resource, nullptr);
  queue.Stop();
}

}  // namespace
