/*
 * Builds server packets byte by byte, feeds them to a process wired to recording doubles, and
 * collects the log lines it writes. A test composes a head and a body from the field helpers,
 * closes them with Frame and hands the result to FromAccess or FromInfo; what the process sends or
 * reports lands in the sink, and Split takes a built packet apart again. The process reads its
 * clock from plain fixture members, so a test moves time by assigning them. Log capture goes
 * through one static pointer, so one LogLines at a time receives messages.
 */
#include "signaling/protocol/protocol_fixture.h"

#include <netinet/in.h>

#include "platform/data_root.h"

namespace kivo::test {

// Seven bits a byte, lowest group first, with 0x80 on every byte but the last: 1400 gives F8 0A.
// The loop tests at the end so that 0 still yields one byte.
Bytes Varint(uint64_t value) {
  Bytes out;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
  return out;
}

Bytes F(uint32_t field, uint64_t value) { return Concat({Varint(field << 3), Varint(value)}); }

Bytes S(uint32_t field, const Bytes& bytes) {
  return Concat({Varint((field << 3) | 2), Varint(bytes.size()), bytes});
}

Bytes S(uint32_t field, const std::string& text) { return S(field, Bytes(text.begin(), text.end())); }

static Bytes BE32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes Frame(const Bytes& head, const Bytes& body) {
  return Concat({Bytes{0x7B}, BE32(static_cast<uint32_t>(head.size())),
                 BE32(static_cast<uint32_t>(body.size())), head, body, Bytes{0x7D}});
}

zvmorvik::ZVCopyOnWriteBuffer Buffer(const Bytes& bytes) {
  return zvmorvik::ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
}

// A negative errcode goes out as its 32-bit pattern in five bytes, so -1 is FF FF FF FF 0F, unlike
// in QueryHead, which sign-extends.
Bytes AnswerHead(uint32_t seq, uint32_t cmd, int32_t errcode, const std::string& errmsg,
                 uint32_t client_ip, uint32_t client_port) {
  Bytes sub = Concat({F(1, seq), F(2, cmd), F(3, 0),
                      F(4, static_cast<uint32_t>(errcode)), S(5, errmsg), F(6, client_ip),
                      F(7, client_port)});
  return Concat({F(1, 2), S(3, sub)});
}

Bytes PushHead(uint32_t seq, uint32_t cmd, uint32_t roomnum) {
  Bytes sub = Concat({F(1, seq), F(2, cmd), F(3, 77), F(4, 1234), F(5, roomnum)});
  return Concat({F(1, 3), S(4, sub)});
}

Bytes Body(uint32_t field, const Bytes& record, uint32_t sdkappid) {
  return Concat({F(1, sdkappid), S(field, record)});
}

Bytes QueryHead(uint32_t seq, uint32_t cmd, int32_t errcode, uint32_t retry_after, uint64_t tinyid) {
  // A negative code is sign-extended to ten bytes.
  return Concat({F(1, seq), F(2, cmd), F(4, tinyid),
                 F(5, static_cast<uint64_t>(static_cast<int64_t>(errcode))), S(6, std::string()),
                 F(8, retry_after)});
}

LogLines::LogLines() {
  // The pointer is set before the hook goes in, and the destructor takes them down in reverse, so
  // the hook finds a live object while installed.
  Current() = this;
  zvf_log_set_hooker(&LogLines::Hook);
}

LogLines::~LogLines() {
  zvf_log_set_hooker(nullptr);
  Current() = nullptr;
}

LogLines*& LogLines::Current() {
  static LogLines* current = nullptr;
  return current;
}

void LogLines::Hook(ZVELogLevel, const char*, const char* message) {
  LogLines* self = Current();
  if (self == nullptr || message == nullptr) return;
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(message);
}

bool LogLines::Contains(const std::string& text) const { return Count(text) > 0; }

size_t LogLines::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds one.
  for (const std::string& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> LogLines::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

ProtocolTest::ProtocolTest() {
  // The sink and the process share the same queue objects, so a task the sink puts in `pending` is
  // one the process can end when its answer arrives.
  sink->pending = pending;
  sink->serial = serial;
  process = std::make_shared<zvmorvik::KIVOProtocolProcess>(sink, pending, serial, runner);
  process->setClockForTesting(zvmorvik::KIVOProtocolClock{
      [this] { return tick; }, [this] { return utc; }, [this](uint64_t v) { ntp.push_back(v); }});
  zvmorvik::UserAccount account{1400, "alice", "sig-alice"};
  zvmorvik::JQ_SdkCommInfo comm;
  comm.uint32_comm_1 = 2;
  comm.uint32_comm_2 = 3;
  process->init(account, comm);
  process->setMsgChannelDelegate(delegate);
}

void ProtocolTest::SetUp() {
  kivo::platform::SetDataRoot(data_root.path());
  sink->access_server = Server();
  // The report module and the overload deadlines outlive a fixture, so leftovers of an earlier
  // test are cleared here. A derived SetUp has to call this one.
  zvmorvik::ZVCKeyPointReportModule::getInstance()->clearForTesting();
  zvmorvik::KIVOProtocolProcess::setOverloadDeadline(20, 0);
  zvmorvik::KIVOProtocolProcess::setOverloadDeadline(21, 0);
}

zvmorvik::JQ_Server ProtocolTest::Server(const char* ip, uint32_t port) const {
  zvmorvik::JQ_Server server;
  inet_pton(AF_INET, ip, &server.ip);
  server.port = port;
  return server;
}

void ProtocolTest::FromAccess(const Bytes& datagram, uint64_t arrival) {
  // An arrival of 0 stands for the current tick, so a real arrival time of 0 can't be passed.
  process->incommingFromACC(Buffer(datagram), Server(), arrival == 0 ? tick : arrival);
}

void ProtocolTest::FromInfo(const Bytes& datagram, const char* ip, uint32_t port) {
  process->incommingFromSignal(Buffer(datagram), Server(ip, port), tick);
}

void ProtocolTest::Split(const Bytes& packet, Bytes* head, Bytes* body) {
  // A failed ASSERT leaves only this function: the caller runs on with head and body as they were.
  ASSERT_GE(packet.size(), 10u);
  ASSERT_EQ(packet.front(), 0x7B);
  ASSERT_EQ(packet.back(), 0x7D);
  const uint32_t h = (packet[1] << 24) | (packet[2] << 16) | (packet[3] << 8) | packet[4];
  const uint32_t b = (packet[5] << 24) | (packet[6] << 16) | (packet[7] << 8) | packet[8];
  ASSERT_EQ(packet.size(), h + b + 10u);
  head->assign(packet.begin() + 9, packet.begin() + 9 + h);
  body->assign(packet.begin() + 9 + h, packet.begin() + 9 + h + b);
}

}  // namespace kivo::test
