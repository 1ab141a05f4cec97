// Framing, heads, sequence numbers and the two receive entry points.
#include "signaling/protocol/kivo_protocol_process.h"

#include <random>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "signaling/protocol/kivo_protocol_log.h"
#include "transport/packet_info.h"

namespace zvmorvik {

// Zero means not seeded yet. The counter is shared by the whole process, so several
// KIVOProtocolProcess objects draw from one run of numbers.
std::atomic<uint32_t> g_seq{0};
std::recursive_mutex g_seqMutex;

namespace {

constexpr uint8_t kStartMarker = 0x7B;
constexpr uint8_t kEndMarker = 0x7D;

std::function<uint32_t()>& SeqSeeder() {
  static auto* seeder = new std::function<uint32_t()>;  // never destroyed
  return *seeder;
}

// A private generator: the start of the sequence must be hard to guess and
// must not disturb the host's own pseudo-random sequence.
uint32_t DefaultSeed() {
  // Seeded once per process; later calls advance the same generator, which has no locking of its
  // own and depends on the caller holding g_seqMutex.
  static std::mt19937 generator(std::random_device{}());
  return static_cast<uint32_t>(generator()) >> 1;  // the range of rand()
}

}  // namespace

// Seeds on first use and returns the number after the stored one: a seeder yielding 41 makes the
// first result 42. The check before the lock spares later calls the mutex.
uint32_t getKIVOSignalSeq() {
  if (g_seq.load() == 0) {
    std::lock_guard<std::recursive_mutex> lock(g_seqMutex);
    // Another thread may have seeded while this one waited; seeding again would move the counter
    // to an unrelated place after numbers were already given out.
    if (g_seq.load() == 0) {
      g_seq.store(SeqSeeder() ? SeqSeeder()() : DefaultSeed());
    }
  }
  return g_seq.fetch_add(1) + 1;
}

void raiseKIVOSignalSeq(uint32_t mark) {
  std::lock_guard<std::recursive_mutex> lock(g_seqMutex);
  const uint32_t current = g_seq.load();
  // The signed difference decides what is ahead across wraparound: with current 0xFFFFFFF0 and
  // mark 0x10 it is 32, so the mark is stored, though it is smaller as a plain number. An equal or
  // older mark is ignored; an unseeded counter takes the mark as its start.
  if (current == 0 || static_cast<int32_t>(mark - current) > 0) g_seq.store(mark);
}

void setKIVOSignalSeqSeederForTesting(std::function<uint32_t()> seeder) {
  std::lock_guard<std::recursive_mutex> lock(g_seqMutex);
  SeqSeeder() = std::move(seeder);
}

KIVOProtocolClock KIVOProtocolClock::System() {
  return KIVOProtocolClock{[] { return zvf_gettickcount(); }, [] { return zvf_getutctick(); },
                           [](uint64_t ntp) { zvf_initNtpTs(ntp); }};
}

KIVOProtocolProcess::KIVOProtocolProcess(std::weak_ptr<KIvoSingalProxySink> sink,
                                         SendTaskQueue pending, SendTaskQueue serial,
                                         std::shared_ptr<KIVOMsgChannelRunner> runner)
    : sink_(std::move(sink)),
      pending_(pending ? std::move(pending) : std::make_shared<SendTaskList>()),
      serial_(serial ? std::move(serial) : std::make_shared<SendTaskList>()),
      channel_(std::make_shared<KIVOMsgChannel>(std::move(runner))),
      clock_(KIVOProtocolClock::System()),
      head_buf_(kEncodeBufferSize),
      body_buf_(kEncodeBufferSize),
      packet_(size_t{0}, size_t{kPacketBufferSize}) {
  status_.setID("18446744073709551615");
}

KIVOProtocolProcess::~KIVOProtocolProcess() = default;

void KIVOProtocolProcess::init(const UserAccount& account, const JQ_SdkCommInfo& commInfo) {
  sdkappid_ = account.sdkAppId;
  userid_ = account.userId;
  usersig_ = account.userSig;
  comm_info_ = commInfo;
}

void KIVOProtocolProcess::setMsgChannelDelegate(std::weak_ptr<KIVOIMsgChannelDelegate> delegate) {
  channel_->setMsgChannelDelegate(std::move(delegate));
}

// Forgets the room state but leaves the account, tinyid_, groupid_, token_ and the task queues
// alone. Heads built afterwards carry room and location 0 until these are set again. The
// process-wide sequence is not restarted.
void KIVOProtocolProcess::clear() {
  sign_.clear();
  roomnum_ = 0;
  locationid_ = 0;
  sub_packets_.clear();
  room_text_id_.clear();
  seen_pushes_.clear();
  outstanding_heartbeats_.clear();
}

void KIVOProtocolProcess::setClockForTesting(KIVOProtocolClock clock) { clock_ = std::move(clock); }

// ---- encoding ----

void KIVOProtocolProcess::logEncodeFailure(const char* what, uint32_t cmd) {
  // A cut record would reach the server as a corrupt packet and count as
  // sent: the packet is refused instead.
  SIG_LOG(kLevelError, "Signal: encode %s failed, cmd:0x%x, limit:%u", what, cmd, kEncodeBufferSize);
}

// Starts a new packet: the failure flag and body length left from the previous one are reset, so a
// body has to be encoded after its head. With no body encoded, the packet goes out with body
// length 0.
bool KIVOProtocolProcess::encodeHead(const JQ_GroupVideoHead& head, uint32_t cmd) {
  encode_failed_ = false;
  body_len_ = 0;
  return encodeInto(head_buf_, head_len_, head, "head", cmd);
}

bool KIVOProtocolProcess::encodeQueryHead(const JQ_GroupVideoQueryHead& head) {
  encode_failed_ = false;
  body_len_ = 0;
  return encodeInto(head_buf_, head_len_, head, "head", head.uint32_sub_cmd);
}

// Joins the encoded head and body into packet_ as start marker, two 32-bit lengths, head, body and
// end marker. A 20-byte head with a 30-byte body gives 1 + 4 + 4 + 20 + 30 + 1 = 60 bytes. On a
// non-zero result packet_ must not be sent.
int KIVOProtocolProcess::packet_ACC_PBPacket() {
  if (encode_failed_) return kRefusedEncode;
  ZVCBuffer writer;
  writer.initWriter(packet_.data(), static_cast<uint32_t>(packet_.capacity()));
  writer.writeUint8(kStartMarker);
  writer.writeUint32(head_len_);
  writer.writeUint32(body_len_);
  writer.writeBytes(head_buf_.data(), head_len_);
  writer.writeBytes(body_buf_.data(), body_len_);
  writer.writeUint8(kEndMarker);
  packet_.SetSize(writer.size());
  return writer.failed() ? kRefusedEncode : 0;
}

JQ_AccessHeadReq KIVOProtocolProcess::requestHead(uint32_t seq, uint32_t cmd) const {
  JQ_AccessHeadReq head;
  head.uint32_seq = seq;
  head.uint32_sub_cmd = cmd;
  head.uint64_tinyid = tinyid_;
  head.uint32_groupid = groupid_;
  head.uint32_roomnum = roomnum_;
  head.uint32_locationid = locationid_;
  if (cmd == 0x2001) {
    head.str_sign = sign_;
    head.str_token = token_;
  }
  return head;
}

uint32_t KIVOProtocolProcess::packetACCReqPBHeader(uint32_t cmd) {
  return packetACCReqPBHeader(getKIVOSignalSeq(), cmd);
}

// Lets the caller choose the number. The result of encodeHead is ignored here: a refusal comes
// when packet_ACC_PBPacket checks encode_failed_, and seq is returned either way.
uint32_t KIVOProtocolProcess::packetACCReqPBHeader(uint32_t seq, uint32_t cmd) {
  JQ_GroupVideoHead head;
  head.head_type = 1;
  head.msg_access_head_req = requestHead(seq, cmd);
  encodeHead(head, cmd);
  return seq;
}

void KIVOProtocolProcess::packetACCResPBHeader(uint32_t seq, uint32_t cmd) {
  JQ_GroupVideoHead head;
  head.head_type = 4;
  JQ_S2CHeadRes& res = head.msg_s2c_head_res;
  res.uint32_seq = seq;
  res.uint32_sub_cmd = cmd;
  res.uint64_tinyid = tinyid_;
  res.uint32_roomnum = roomnum_;
  res.uint32_locationid = locationid_;
  encodeHead(head, cmd);
}

// For seq 0x345678 the low 21 bits are 0x145678 and the result is 0x80145678.
uint32_t KIVOProtocolProcess::channelNonceLead(uint32_t seq) {
  // The low 21 bits of a signaling sequence number never repeat under one
  // room key (the engine's key window is shorter). The top bit makes the
  // varint five bytes long, so the nonce's last head bytes all carry the
  // continuation bit, which the service's own channel heads (led by counters
  // below 2^21) never have there: the two directions never share a nonce.
  return (seq & 0x1FFFFFu) | 0x80000000u;
}

// Two separate numbers go into the head: the process-wide signaling number, which is returned, and
// a message number that channel_ supplies for cmdId.
uint32_t KIVOProtocolProcess::packetACCReqPBChannelHeader(uint32_t cmdId, bool reliable,
                                                          bool ordered) {
  JQ_GroupVideoHead head;
  head.head_type = 5;
  JQ_ChannelHead& ch = head.msg_channel_head;
  ch.uint32_cmd_id = cmdId;
  ch.uint32_seq = getKIVOSignalSeq();
  ch.uint32_sub_cmd = 0x2401;
  ch.uint64_tinyid = tinyid_;
  ch.uint32_groupid = groupid_;
  ch.uint32_roomnum = roomnum_;
  ch.uint32_locationid = locationid_;
  ch.bool_reliable = reliable;
  ch.bool_ordered = ordered;
  ch.uint32_msg_seq = channel_->getSeq(cmdId);
  ch.lead_seq = channelNonceLead(ch.uint32_seq);
  encodeHead(head, 0x2401);
  return ch.uint32_seq;
}

void KIVOProtocolProcess::packetACCResPBChannelHeader(uint32_t cmdId, uint32_t seq,
                                                      uint32_t msgSeq) {
  JQ_GroupVideoHead head;
  head.head_type = 5;
  JQ_ChannelHead& ch = head.msg_channel_head;
  ch.uint32_cmd_id = cmdId;
  ch.uint32_seq = seq;
  ch.uint32_sub_cmd = 0x2404;
  ch.uint64_tinyid = tinyid_;
  ch.uint32_groupid = groupid_;
  ch.uint32_roomnum = roomnum_;
  ch.uint32_locationid = locationid_;
  ch.uint32_msg_seq = msgSeq;
  ch.str_result_msg = "OK";
  // The push's number is the service's: the acknowledgement's nonce takes a
  // fresh number of this client's own.
  ch.lead_seq = channelNonceLead(getKIVOSignalSeq());
  encodeHead(head, 0x2404);
}

// ---- receiving ----

void KIVOProtocolProcess::unpacketACCRspPBHeader(ZVCBuffer& reader, uint32_t headLength,
                                                 JQ_GroupVideoHead& head) {
  // The length comes from the wire and is cut to what is left: 50 announced with 30 remaining
  // reads 30.
  const uint32_t length = headLength < reader.size() ? headLength : reader.size();
  zv_pb_buffer_t buf{reader.getBuffer(), length, 0};
  head.DecodeStruct(&buf);  // partial values are kept on failure
  // Moves on by the whole head length however far decoding got, so a half-decoded head still
  // leaves the reader at the body.
  reader.next(length);
}

// Gives a view into the packet's memory, usable only while the packet lives, and does not advance
// the reader.
zv_pb_buffer_t KIVOProtocolProcess::bodyWindow(ZVCBuffer& reader, uint32_t bodyLength) {
  const uint32_t length = bodyLength < reader.size() ? bodyLength : reader.size();
  return zv_pb_buffer_t{reader.getBuffer(), length, 0};
}

void KIVOProtocolProcess::incommingFromSignal(const ZVCopyOnWriteBuffer& packet,
                                              const JQ_Server& server, uint64_t arrivalMs) {
  (void)arrivalMs;
  if (packet.empty() || packet[0] != kStartMarker) return;
  // Never read past the datagram: its lengths must match its size.
  if (ParsePacketInfo(packet, nullptr, nullptr) != kPacketSignaling) {
    SIG_LOG(kLevelError, "Signal: incommingFromSignal bad frame, size:%zu", packet.size());
    return;
  }
  ZVCBuffer reader;
  reader.initReader(packet.cdata(), static_cast<uint32_t>(packet.size()));
  reader.readUint8();
  const uint32_t head_length = reader.readUint32();
  // The body length is dropped here; the read just moves the reader on to the head. The handlers
  // below receive the whole packet, not this reader.
  reader.readUint32();
  JQ_GroupVideoQueryHead head;
  // head_length is used without a cut, unlike in unpacketACCRspPBHeader, so this relies on the
  // frame check above having matched it to the size.
  zv_pb_buffer_t buf{reader.getBuffer(), head_length, 0};
  head.DecodeStruct(&buf);
  SIG_LOG(kLevelInfo, "Signal: incommingFromACC uint32_sub_cmd:%d", head.uint32_sub_cmd);
  switch (head.uint32_sub_cmd) {
    case 0x3004:
      handleResponseQueryConfig(packet, server);
      break;
    case 0x3002:
      handleResponseACCIPandSign(packet, server);
      break;
    default:
      SIG_LOG(kLevelError, "Signal: incommingFromACC head_type ERROR, %d", head.uint32_sub_cmd);
      break;
  }
}

void KIVOProtocolProcess::incommingFromACC(const ZVCopyOnWriteBuffer& packet,
                                           const JQ_Server& server, uint64_t arrivalMs) {
  if (packet.empty() || packet[0] != kStartMarker) return;
  // Joined sub-packets arrive here without the channel's frame check.
  if (ParsePacketInfo(packet, nullptr, nullptr) != kPacketSignaling) {
    SIG_LOG(kLevelError, "Signal: incommingFromACC bad frame, size:%zu", packet.size());
    return;
  }
  ZVCBuffer reader;
  reader.initReader(packet.cdata(), static_cast<uint32_t>(packet.size()));
  reader.readUint8();
  const uint32_t head_length = reader.readUint32();
  const uint32_t body_length = reader.readUint32();
  JQ_GroupVideoHead head;
  unpacketACCRspPBHeader(reader, head_length, head);
  switch (head.head_type) {
    case 5:
      handleACC_Custom_Cmd_Message(reader, head.msg_channel_head, body_length, server);
      break;
    case 3:
      // Set after decoding, so a value for this field in the packet itself is overwritten by the
      // arrival time passed in.
      head.msg_s2c_head_req.uint64_recv_time = arrivalMs;
      handleACC_S2C_Request(reader, head.msg_s2c_head_req, body_length, server);
      break;
    case 2:
      head.msg_access_head_res.uint64_recv_time = arrivalMs;
      handleACC_C2S_Response(reader, head.msg_access_head_res, body_length, server);
      break;
    default:
      SIG_LOG(kLevelError, "Signal: incommingFromACC head_type ERROR, %d", head.head_type);
      break;
  }
}

// ---- sending ----

void KIVOProtocolProcess::sendToInfoServer(std::shared_ptr<SendTask> task) {
  // The sink is held weakly and locked for this one call; once it is gone the task is dropped
  // without a report.
  if (auto sink = lockSink()) sink->onSendToInfoServer(std::move(task));
}

void KIVOProtocolProcess::sendToACCServer(std::shared_ptr<SendTask> task) {
  if (auto sink = lockSink()) sink->onSendToACCServer(std::move(task));
}

void KIVOProtocolProcess::sendToACCServer(const ZVCopyOnWriteBuffer& packet) {
  if (auto sink = lockSink()) sink->onSendToACCServer(packet);
}

// Sends packet_ as it is, with no SendTask and so no retry settings. A 0 says that framing worked,
// not that a sink existed or anything arrived.
int KIVOProtocolProcess::sendOnce() {
  if (packet_ACC_PBPacket() != 0) return kRefusedEncode;
  sendToACCServer(packet_);
  return 0;
}

// Wraps the framed packet in a SendTask, so head and body must be encoded beforehand. A null
// server or pollingPorts leaves that setting of the task untouched.
int KIVOProtocolProcess::sendTask(uint32_t cmd, uint32_t seq, uint32_t retries, uint32_t interval,
                                  const SendTask::UserPara& para, const JQ_Server* server,
                                  bool infoServer, const std::vector<uint32_t>* pollingPorts) {
  if (packet_ACC_PBPacket() != 0) return kRefusedEncode;
  auto task = std::make_shared<SendTask>(cmd);
  // The task gets its own buffer, so packet_ can be reused for the next packet while this one is
  // still held. The spare capacity leaves room to append bytes later.
  task->init(seq,
             ZVCopyOnWriteBuffer(packet_.cdata(), packet_.size(),
                                 packet_.size() + kTaskSpareCapacity),
             retries, interval);
  task->setUserPara(para.first, para.second, para.text);
  if (server != nullptr) task->setServerAddr(*server);
  if (pollingPorts != nullptr) task->setPollingPorts(*pollingPorts);
  if (infoServer) {
    sendToInfoServer(std::move(task));
  } else {
    sendToACCServer(std::move(task));
  }
  return 0;
}

}  // namespace zvmorvik
