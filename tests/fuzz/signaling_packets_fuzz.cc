// The incoming path of the signaling packet layer: a sequence of datagrams
// (length-prefixed pieces of the input) classified by their framing and fed
// to a fresh packet layer as access-server and information-server answers,
// including sub-packet parts that it joins and custom-message channel
// packets. The framing classifier never places a body outside the datagram.
#include <memory>
#include <vector>

#include "fuzz/fuzz_data_root.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "signaling/msgchannel/kivo_msg_channel_delegate.h"
#include "signaling/msgchannel/kivo_msg_channel_runner.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "transport/packet_info.h"

namespace {

using namespace zvmorvik;

class NullSink : public KIvoSingalProxySink {
 public:
  using KIvoSingalProxySink::onRequestACCIP;
  using KIvoSingalProxySink::onRequestQueryConfig;
  using KIvoSingalProxySink::onRequestToken;
  void onRequestToken(int32_t, const std::string&, std::shared_ptr<JQ_NetworkResult>) override {}
  void onRequestACCIP(int32_t, const std::string&, const JQ_GroupVideoQueryAccessBodyRes*,
                      const JQ_Server&) override {}
  void onRequestQueryConfig(int32_t, const std::string&, const JQ_GroupVideoQueryConfigBodyRes*,
                            const JQ_Server&) override {}
  void onSendToACCServer(const ZVCopyOnWriteBuffer&) override {}
  void onSendToInfoServer(std::shared_ptr<SendTask>) override {}
  void onSendToACCServer(std::shared_ptr<SendTask>) override {}
};

// Runs the message channel's posted work at once; its timers never fire
// (no real time: a later input starts afresh).
class ImmediateRunner : public KIVOMsgChannelRunner {
 public:
  explicit ImmediateRunner(const uint64_t* now) : now_(now) {}
  bool IsAlive() override { return true; }
  bool IsCurrentThread() override { return true; }
  void PostTask(Task task) override { task(); }
  int PostDelayedTask(int64_t, Task) override { return ++next_id_; }
  void CancelDelayedTask(int) override {}
  uint64_t NowMs() override { return *now_; }

 private:
  const uint64_t* now_;
  int next_id_ = 0;
};

class CountingDelegate : public KIVOIMsgChannelDelegate {
 public:
  void onSendCustomCmdMsgResult(uint32_t, uint32_t, int32_t, const std::string&) override {}
  void onRecvCustomCmdMsg(const ZVSMsgItem&) override { ++received; }
  size_t received = 0;
};

void CheckFraming(const std::vector<uint8_t>& datagram) {
  uint32_t body_length = 0, body_offset = 0;
  uint64_t tinyid = 0;
  KivoStreamType type = KivoStreamTypeNone;
  const int kind = ParsePacketInfo(datagram.data(), datagram.size(), &body_length, &body_offset, &tinyid, &type);
  FUZZ_CHECK(kind >= kPacketUnknown && kind <= kPacketUDTv3);
  if (kind != kPacketUnknown) {
    FUZZ_CHECK(body_offset <= datagram.size());
    FUZZ_CHECK(body_length <= datagram.size() - body_offset);
  }
}

}  // namespace

KIVO_FUZZ_TARGET(signaling_packets) {
  kivo::fuzz::PrivateDataRoot();
  kivo::fuzz::FuzzInput in(data, size);
  auto sink = std::make_shared<NullSink>();
  uint64_t now = 2000000000ull;
  auto runner = std::make_shared<ImmediateRunner>(&now);
  auto delegate = std::make_shared<CountingDelegate>();
  auto process = std::make_shared<KIVOProtocolProcess>(sink, nullptr, nullptr, runner);
  process->setClockForTesting(
      KIVOProtocolClock{[&now] { return now; }, [&now] { return now; }, [](uint64_t) {}});
  process->init(UserAccount{1400, "alice", "sig"}, JQ_SdkCommInfo());
  process->setMsgChannelDelegate(delegate);
  JQ_Server server;
  server.ip = 0x0100007F;
  server.port = 8000;
  while (!in.empty()) {
    const uint8_t how = in.U8();
    const std::vector<uint8_t> datagram = in.Piece();
    CheckFraming(datagram);
    const ZVCopyOnWriteBuffer packet(datagram.data(), datagram.size());
    now += how >> 2;
    if (how & 1) {
      process->incommingFromSignal(packet, server, now);
    } else {
      process->incommingFromACC(packet, server, now);
    }
    FUZZ_CHECK(process->openSubPacketGroups() <= KIVOProtocolProcess::kMaxSubPacketGroups);
  }
  // Never more messages delivered than datagrams that came.
  FUZZ_CHECK(delegate->received <= size / 3 + 1);
  return 0;
}
