// UDP datagrams per second received on loopback through AsynBaseSocket: a
// plain sender blasts datagrams at a socket served by a network IO looper;
// the count is what reaches OnRecvData.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/loop/io_looper.h"
#include "benchmark/benchmark.h"
#include "net/socket/asyn_base_socket.h"
#include "net/socket/asyn_socket.h"

namespace {

using namespace zvmorvik::network;

class Counter : public AsynSocketCallback {
 public:
  void OnConnect(long, bool) override {}
  void OnSendEvent(long) override {}
  void OnRecvData(long, void*, size_t, const sockaddr_storage&) override {
    received.fetch_add(1, std::memory_order_relaxed);
  }
  void OnClose(long, AsynSocketError) override {}
  std::atomic<long> received{0};
};

void BM_UdpReceive(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto looper = std::make_shared<zvmorvik::ZVCIOLooper>("BenchUdp", true);
  looper->Start();
  auto counter = std::make_shared<Counter>();
  auto socket = AsynSocketInterface::CreateSocket(UDP, AF_INET, looper, true);
  socket->SetAsynSocketCallback(counter);
  socket->Connect("", 0, 0);
  const uint16_t port = std::static_pointer_cast<AsynSocket>(socket)->base()->LocalPort();

  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<char> payload(size, 'p');
  const long batch = 1000;
  long received_total = 0;
  for (auto _ : state) {
    const long base = counter->received.load();
    long sent = 0;
    long spins = 0;
    // Keep at most 64 datagrams in flight so the kernel queue never
    // overflows (a lost one is simply replaced): the figure is the receive
    // path's rate.
    while (counter->received.load(std::memory_order_relaxed) - base < batch) {
      if (sent - (counter->received.load(std::memory_order_relaxed) - base) < 64) {
        sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
        ++sent;
      } else if (++spins > 100000) {
        sent = counter->received.load() - base;  // datagrams were lost: reopen the window
        spins = 0;
      } else {
        std::this_thread::yield();
      }
    }
    received_total += counter->received.load() - base;
  }
  state.SetItemsProcessed(received_total);
  state.SetBytesProcessed(received_total * static_cast<long>(size));
  close(sender);
  looper->RunTask(ZV_FROM_HERE, [socket] { socket->Close(); });
  looper->Stop();
}
BENCHMARK(BM_UdpReceive)->Arg(200)->Arg(1200)->UseRealTime();

}  // namespace
