// Two processes with one data folder share the event report's cache file
// name. Each keeps its reliable items in a mapping of that file; a second
// process resizing the file under the first one's mapping would end the
// first with SIGBUS. The file now belongs to the first holder; the other
// process reports without a cache, and both live.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logfile/zvc_mmap_file.h"
#include "net/env/zv_global_env_config.h"
#include "support/collectors/report_tcp_collector.h"
#include "support/test_support.h"
#include "telemetry/data_report_base.h"
#include "telemetry/data_report_tcp_channel.h"

namespace {

using zvmorvik::CZVDataReportBase;
using zvmorvik::network::DataReportTCPChannelImpl;

constexpr size_t kPad = 2000;

std::vector<uint8_t> Frame(int n) {
  zvmorvik::stEvtItem item;
  item.mCommandId = 40003;
  item.mModuleId = 1004;
  item.mToken = "T" + std::to_string(n);
  item.mReportCommon = false;
  item.mReportDatatime = 1700000000;
  item.mValues["seq"] = std::to_string(n);
  item.mValues["pad"] = std::string(kPad, 'p');
  std::vector<uint8_t> frame;
  CZVDataReportBase::GetInstance()->EncodeFrame(item, &frame);
  return frame;
}

bool Send(DataReportTCPChannelImpl& channel, int n, bool reliable = true) {
  const auto bytes = Frame(n);
  std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
  memcpy(data.get(), bytes.data(), bytes.size());
  return channel.SendPacket(std::move(data), static_cast<uint32_t>(bytes.size()), reliable);
}

// One step of a child's script: wait for the other's byte, then go on.
bool Await(int fd) {
  char byte = 0;
  return read(fd, &byte, 1) == 1;
}
bool Signal(int fd) {
  const char byte = 1;
  return write(fd, &byte, 1) == 1;
}

// A channel whose cache file is `path`, its cache opened (the collector is
// not there: every reliable item stays queued and cached).
std::shared_ptr<DataReportTCPChannelImpl> OpenChannel(const std::string& path) {
  DataReportTCPChannelImpl::Options options;
  options.cache_path = path;
  auto channel = DataReportTCPChannelImpl::Create(options);
  channel->RunSendTaskForTesting();
  return channel;
}

// Runs `script` in a child process; its exit status (a signal shows as
// 128 + the signal's number).
template <typename Script>
pid_t Spawn(Script script) {
  const pid_t pid = fork();
  if (pid == 0) _exit(script());
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DataReportCacheProcesses, TwoProcessesOnOneCacheFileBothLive) {
  kivo::test::TempDir dir;
  const std::string address = kivo::test::ExclusiveLoopbackAddress();
  const std::string env =
      "{\"kibana_env\":{\"domain\":\"http://" + address + "/\",\"access_ip\":[\"" + address + "\"]}}";
  ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(env.c_str()), 0);
  const std::string cache = dir.file("datareport.mmap");

  int toSecond[2];
  int toFirst[2];
  ASSERT_EQ(pipe(toSecond), 0);
  ASSERT_EQ(pipe(toFirst), 0);

  // The first process caches 40 items, lets the second one start on the
  // same file, grows the file to 120 items, and after the second one's own
  // items queues one more (not kept: the cache is written again, all 120
  // items, within its own larger mapping).
  const pid_t first = Spawn([&] {
    auto channel = OpenChannel(cache);
    for (int i = 0; i < 40; ++i) Send(*channel, i);
    if (!Signal(toSecond[1]) || !Await(toFirst[0])) return 10;
    for (int i = 40; i < 120; ++i) Send(*channel, i);
    if (!Signal(toSecond[1]) || !Await(toFirst[0])) return 11;
    Send(*channel, 120, false);
    return 0;
  });
  // The second process opens the file while it holds 40 items and, once the
  // first has grown it, caches five items of its own (which, with a mapping
  // of its own, would size the file to 45 items under the first one's
  // mapping).
  const pid_t second = Spawn([&] {
    if (!Await(toSecond[0])) return 20;
    auto channel = OpenChannel(cache);
    if (!Signal(toFirst[1]) || !Await(toSecond[0])) return 21;
    for (int i = 1000; i < 1005; ++i) Send(*channel, i);
    return Signal(toFirst[1]) ? 0 : 22;
  });
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const int secondStatus = Reap(second);
  const int firstStatus = Reap(first);
  for (int fd : {toSecond[0], toSecond[1], toFirst[0], toFirst[1]}) close(fd);
  EXPECT_EQ(0, firstStatus) << "the first process died (SIGBUS is " << 128 + SIGBUS << ")";
  EXPECT_EQ(0, secondStatus);

  // The file holds the first process's items, whole and in order.
  const auto records = kivo::test::ReadReportCacheFile(cache);
  ASSERT_EQ(120u, records.size());
  EXPECT_EQ(Frame(0), records.front());
  EXPECT_EQ(Frame(119), records.back());
}

// The mapping's lock: a second read-write holder of one file fails and its
// owner keeps the file; once the first closes, the file is free again.
TEST(DataReportCacheProcesses, AMappedFileHasOneWritingHolderAtATime) {
  kivo::test::TempDir dir;
  const std::string path = dir.file("cache.mmap");
  ZVCMMapFile first;
  ASSERT_TRUE(zvf_open_mmap_file(path.c_str(), 4096, first));
  ZVCMMapFile second;
  EXPECT_FALSE(zvf_open_mmap_file(path.c_str(), 4096, second));
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(4096u, first.size());
  first.close();
  EXPECT_TRUE(zvf_open_mmap_file(path.c_str(), 4096, second));
}

}  // namespace
