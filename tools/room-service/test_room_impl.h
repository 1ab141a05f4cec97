// Internals of TestRoom shared by its source files. Everything below is
// touched under `mu` only: by the service thread while it handles one
// datagram or timer, and by the public methods.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "room-service/pb_message.h"
#include "room-service/room_crypto.h"
#include "room-service/room_custom.h"
#include "room-service/room_frame.h"
#include "room-service/status_reports.h"
#include "room-service/test_room.h"

namespace testroom {

uint64_t SteadyMs();
uint64_t UtcMs();
uint64_t UtcUs();
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sizes of the bounded tables.
inline constexpr size_t kMaxRooms = 64;
inline constexpr size_t kMaxMembersPerRoom = 32;
inline constexpr size_t kMaxUsers = 4096;
inline constexpr size_t kMaxTokens = 4096;
inline constexpr size_t kMaxSignsPerToken = 16;
inline constexpr size_t kMaxAnswerCache = 1024;
// Request numbers remembered per key after their answers left the cache,
// and the keys remembered (oldest forgotten first).
inline constexpr size_t kMaxSeenPerKey = 4096;
inline constexpr size_t kMaxSeenKeys = 256;
inline constexpr int32_t kErrReplayed = -100105;   // an enter older than the last accepted one
inline constexpr size_t kMaxQueued = 8192;
inline constexpr size_t kMaxDeparted = 256;
inline constexpr uint64_t kDepartedKeepMs = 30000;
inline constexpr uint32_t kMaxQueueDelayMs = 2000;
inline constexpr size_t kMaxCounterKeys = 4096;
inline constexpr uint64_t kRegetAnswerWaitMs = 300;
inline constexpr size_t kMaxPendingRegets = 256;
inline constexpr size_t kMaxRegetEntries = 64;
// Datagrams read per wake-up of the service thread, and the age (since the
// kernel took it) past which a media packet is dropped instead of relayed.
inline constexpr size_t kReadBatch = 256;
inline constexpr uint64_t kMaxMediaAgeMs = 500;

// Error codes of the service's own refusals (answer head error code).
inline constexpr int32_t kErrBadRequest = -100100;   // malformed or missing fields
inline constexpr int32_t kErrUserSig = -100101;      // user signature refused
inline constexpr int32_t kErrUnknownToken = -100102; // token or signature not issued here
inline constexpr int32_t kErrWrongUser = -100103;    // tiny id / user id not the token's
inline constexpr int32_t kErrRoomFull = -100104;     // table limits
// The kick-out code of a stay displaced by the same user's enter from
// another address.
inline constexpr uint32_t kKickOutEnteredElsewhere = 100106;

// The key and tag length that seal one client's packets.
struct SealKey {
  uint8_t key[16] = {};
  uint32_t tag_length = 0;
  bool nocrypt = false;
};

struct TokenState {
  uint64_t tiny_id = 0;
  std::string user_id;
  uint32_t role = 0;
  uint32_t sdkappid = 0;
  uint32_t tag_length = 16;
  bool nocrypt = false;
  std::deque<std::string> signs;
  // The last accepted enter: its number and time, and every signature an
  // accepted enter used (a move to a new address needs a fresh one).
  bool entered = false;
  uint32_t last_enter_seq = 0;
  uint64_t last_enter_ms = 0;
  std::set<std::string> used_signs;
};

// Sender-sequence span of one stream since the last heartbeat.
struct SeqWindow {
  bool any = false;
  uint32_t first = 0;
  uint32_t last = 0;
  uint64_t received = 0;
};

struct Member {
  uint64_t tiny_id = 0;
  std::string user_id;
  uint32_t role = 0;
  uint32_t sdkappid = 0;
  uint32_t state_bits = 0;
  sockaddr_in address{};
  SealKey seal;
  uint32_t sync_counter = 0;
  uint64_t last_seen_ms = 0;
  // When the service last heard anything of the member (a request or a
  // media packet), and when its last silence of kOutageMs or more ended:
  // loss read across that silence is the outage's, not its link's.
  uint64_t last_heard_ms = 0;
  uint64_t outage_end_ms = 0;
  // The same for its media alone: a link that drops media while requests
  // pass (heartbeats keep the member heard) swallows the media as surely,
  // and the readings of what it sent span that silence. A silence counts
  // when the media after it skips sender numbers (what was sent went
  // nowhere); a sender that sent nothing for a while (muted) skips none.
  uint64_t last_media_ms = 0;
  uint64_t media_outage_end_ms = 0;
  std::map<uint8_t, uint32_t> newest_media_seq;  // per stream type
  std::map<uint8_t, SeqWindow> windows;
  // What this member receives: its receive mode from the enter request,
  // and per sender the mask of its last set-video-receive list naming it.
  uint32_t recv_mode = 0;
  std::map<uint64_t, uint32_t> forward_masks;
  // Its video streams as it announced them, and the loss its receivers
  // report of each (room_qos.cc).
  std::map<uint8_t, DeclaredVideo> declared_video;
  std::map<uint8_t, StreamLossWatch> loss_watch;
  // Its audio stream as announced, and the loss its receivers report of it.
  DeclaredAudio declared_audio;
  StreamLossWatch audio_loss_watch;
};

// Forward-mask bits, as in a set-video-receive entry.
inline constexpr uint32_t kForwardAudio = 0x8;
inline constexpr uint32_t kForwardBig = 0x1;
inline constexpr uint32_t kForwardSmall = 0x2;
inline constexpr uint32_t kForwardSub = 0x4;
// Senders a member's list may name (bounded: the entries come from the wire).
inline constexpr size_t kMaxForwardMasks = 256;
// The mask of `receiver` for `sender`: its list's entry, else its receive
// mode's default (1, and any unknown mode: audio, big and sub video; 2 audio;
// 3 big and sub video; 4 nothing).
uint32_t ForwardMaskOf(const Member& receiver, uint64_t sender);

struct Room {
  uint32_t groupid = 0;
  uint32_t roomnum = 0;
  uint32_t locationid = 1;
  std::vector<Member> members;
};

struct Departed {
  sockaddr_in address{};
  SealKey seal;
  uint64_t expires_ms = 0;
};

// A datagram waiting for its time: to be sent, or (delayed by uplink
// impairment) to be handled.
struct Scheduled {
  uint64_t due_ms = 0;
  uint64_t order = 0;
  bool handle = false;  // true: feed to the handler instead of sending
  int socket = 0;       // index into Impl::fds
  sockaddr_in peer{};
  Bytes data;
  bool operator>(const Scheduled& o) const {
    return std::tie(due_ms, order) > std::tie(o.due_ms, o.order);
  }
};

// Seeded impairment of one direction. Decide() gives the extra delay of
// each copy to send (none: lost).
class Impairer {
 public:
  void Configure(const Impairment& config);
  const Impairment& config() const { return config_; }
  bool active() const;
  std::vector<uint32_t> Decide(uint64_t link, uint64_t now_ms, size_t size);

 private:
  Impairment config_;
  std::mt19937_64 rng_{1};
  std::unordered_map<uint64_t, double> link_free_ms_;
  double Uniform();
};

struct FailSpec {
  int32_t code = 0;
  uint32_t retry_after = 0;
  int count = 0;
};

class TestRoom::Impl {
 public:
  explicit Impl(TestRoomOptions options);
  ~Impl();

  bool Start();
  void Stop();

  // Service thread.
  void Loop();
  void OnDatagram(int socket, const uint8_t* data, size_t size, const sockaddr_in& from,
                  uint64_t now, bool impaired);
  void Housekeeping(uint64_t now);
  void RunDue(uint64_t now);

  // Info server (room_info.cc).
  void HandleInfo(int socket, const uint8_t* data, size_t size, const sockaddr_in& from,
                  uint64_t now);
  std::string NewToken(uint32_t tag_length, uint64_t tiny_id);
  bool TokenKey(const std::string& token, SealKey* seal) const;

  // Access server (room_access.cc).
  void HandleAccessSignal(const uint8_t* data, size_t size, const sockaddr_in& from,
                          uint64_t now);
  void PushUserList(Room& room);
  void PushIncSync(Room& room, const Member& subject, uint32_t action, uint32_t exit_reason,
                   uint64_t except);
  void Push(Room& room, Member& to, uint32_t cmd, uint32_t field, const PbWriter& record);
  void RemoveMember(Room& room, uint64_t tiny_id, uint32_t exit_reason);
  // The user's member in any room (the first found; for the test controls).
  Member* FindMember(uint64_t tiny_id, Room** room);
  // The user's member on the connection at `from`: a user may be a member
  // of two rooms through two connections.
  Member* FindMemberAt(uint64_t tiny_id, const sockaddr_in& from, Room** room);
  Member* FindMemberIn(Room& room, uint64_t tiny_id);
  Member* FindMemberByAddress(const sockaddr_in& address, Room** room);

  // Encoder steering (room_video_ctrl.cc): 0x200B entries pushed as 0x2104
  // to the members they name; a 0x2005 seat change in the sender's state
  // bits (true when they changed).
  void RelayVideoFastCtrl(Room& room, uint64_t requester, const PbMessage& body);
  bool ApplyVideoSeat(Member& member, const PbMessage& body);

  // Retransmission forwarding (room_arq.cc). StartReget handles a 0x200F
  // body and answers it itself (at once, or once the pushed members
  // answered or the wait ran out): always true.
  bool StartReget(const PbMessage& body, uint64_t requester, const sockaddr_in& from, const SealKey& seal,
                  uint32_t seq, uint32_t sdkappid, uint64_t now);
  void OnRegetPushAnswer(const uint8_t* data, size_t size, const sockaddr_in& from, uint32_t pushSeq);
  void ExpireRegets(uint64_t now);
  struct RegetEntry {
    uint64_t sender = 0;
    uint32_t stream_type = 0;
    std::vector<uint32_t> seqs;
    bool member = false;    // pushed to the sender
    bool answered = false;  // the sender's 0x2107 came
    uint32_t push_seq = 0;
    std::set<uint32_t> not_found;
  };
  struct PendingReget {
    uint64_t requester = 0;
    sockaddr_in address{};
    SealKey seal;
    uint32_t seq = 0;
    uint32_t sdkappid = 0;
    uint64_t deadline_ms = 0;
    std::vector<RegetEntry> entries;
  };
  void SendRegetAnswer(const PendingReget& pending);
  std::map<uint64_t, PendingReget> regets;
  std::map<uint32_t, std::pair<uint64_t, size_t>> reget_pushes;  // push seq -> (reget, entry)
  uint64_t next_reget_id = 1;

  // Loss-driven QoS (room_qos.cc): a receiver's decoded status report
  // steers the video and audio repair of the senders it names; so does the
  // loss the service itself sees on a sender's way in (reporter 0), counted
  // at each of the sender's heartbeats.
  void SteerByStatusReport(Room& room, uint64_t receiver, const StatusReport& report, uint64_t now);
  void SteerStreamByLoss(Room& room, Member& sender, uint8_t type, uint64_t reporter, uint32_t expected,
                         uint32_t lost, uint64_t now);
  void SteerAudioByLoss(Room& room, Member& sender, uint64_t reporter, uint32_t expected, uint32_t lost,
                        uint64_t now);
  // A receiver's heartbeat (`JQ_HeartBeatReq`) counts the packets it got of
  // all it receives in the last second: a quick first word on its way out,
  // for every sender it receives video or audio from.
  void SteerByReceiveCounts(Room& room, const Member& receiver, const PbMessage& beat, uint64_t now);
  // One reading of `reporter` (0: the service's own count of the sender's
  // way in; a member's tiny id or its complement) into `watch`; false when
  // it says too little to act on or was taken across an outage of the
  // sender or the reporter.
  bool ReadLoss(Room& room, const Member& sender, StreamLossWatch& watch, uint64_t reporter, uint32_t expected,
                uint32_t lost, uint64_t now, uint32_t* loss);
  // A member silent this long (three heartbeat periods) was cut off, and
  // readings reach this far past the silence's end: a status report's
  // period, and a heartbeat's last second, begun inside it.
  static constexpr uint64_t kOutageMs = 1500;
  static constexpr uint64_t kOutageSettleMs = 5000;
  // Notes that the member was heard from: its datagram reached the service
  // heard_age_ms before `now` (a service that fell behind hears late what
  // came in time; that is no silence of the member). Ends its outage if it
  // was silent for kOutageMs or more.
  void Heard(Member& member, uint64_t now);
  // The same for one of its media packets; ends its media outage when its
  // media was silent for kOutageMs or more and `udt` skips sender numbers.
  void HeardMedia(Member& member, uint64_t now, const UdtPacket& udt);
  // How long ago the datagram being handled came in (its socket's arrival,
  // or the end of its modelled delay); 0 outside one.
  uint64_t heard_age_ms = 0;
  // True while readings that involve the member may span its last outage.
  bool AfterOutage(const Member& member, uint64_t now) const;
  // The same for the streams the member sends: also after a silence of its
  // media alone.
  bool AfterSendOutage(const Member& member, uint64_t now) const;
  // How far past an outage's end readings may reach back into it, ms.
  uint64_t OutageReachMs() const;
  uint64_t outage_readings = 0;
  bool loss_driven_qos = true;
  uint64_t loss_pushes = 0;
  uint64_t audio_loss_pushes = 0;

  // Custom-message channel (room_custom.cc): packets of head type 5.
  void HandleChannel(const uint8_t* data, size_t size, const sockaddr_in& from, const PbMessage& head);
  ChannelNonceBook channel_nonces;
  uint64_t nonce_reuses = 0;
  std::string json_command_answer = "{}";

  // Media relay (room_relay.cc).
  void HandleMedia(const uint8_t* data, size_t size, const sockaddr_in& from, uint64_t now);
  // Books the (key, nonce) pair of a member's sealed media datagram.
  void WatchMediaNonce(const SealKey& seal, const uint8_t* data, size_t size);
  // Counts a packet of the sender's in its way-in window of the stream.
  void CountArrived(Member* sender, const UdtPacket& udt);
  // A media datagram the service drops unrelayed because it waited too
  // long: the sender did send it, so its way in counts it as arrived, and
  // the drop marks the service as overloaded (SteadyMs `now`).
  void CountStaleMedia(const uint8_t* data, size_t size, const sockaddr_in& from, uint64_t now);
  // True while the service itself dropped media within the last hold time:
  // the loss its receivers report then includes its own, which more
  // redundancy would only make worse.
  bool DroppingMedia(uint64_t now) const;

  // Sending: seals (unless the key says nocrypt), caches, and sends at once
  // or after `delay_ms`; downlink impairment applies per its settings.
  // Returns the packet as sent (empty when it could not be sealed).
  Bytes SendSealed(int socket, const sockaddr_in& to, Bytes packet, const SealKey& seal,
                   uint32_t delay_ms, bool signaling, uint64_t link);
  void SendRaw(int socket, const sockaddr_in& to, const Bytes& packet);
  void Schedule(Scheduled item);
  // Answer cache: an answer already sealed for (key, seq, cmd) is sent again
  // byte for byte, so a repeated request never reseals other content under
  // the same nonce.
  const Bytes* CachedAnswer(const SealKey& seal, uint32_t seq, uint32_t cmd) const;
  void CacheAnswer(const SealKey& seal, uint32_t seq, uint32_t cmd, const Bytes& packet);
  // True when `seq` of `cmd` under this key was seen before (a repeat whose
  // answer is no longer cached); otherwise remembers it.
  bool SeenBefore(const SealKey& seal, uint32_t seq, uint32_t cmd);

  // Counters keyed by values from the wire stay bounded: once full, new keys
  // count under key 0.
  CommandCounters& CounterFor(uint32_t cmd);
  void CountRelayed(uint64_t from, uint64_t to, uint8_t stream_type, bool copy);

  // Controls applied to a request; true when it is to be dropped.
  bool TakeDrop(uint32_t cmd);
  // The hostile body for the answer to `cmd`, when one is due.
  bool TakeBodyReplacement(uint32_t cmd, Bytes* body);
  // Sends the due unsealed error answers to a request of `cmd` from the
  // socket it came to (as an attacker spoofing the service would).
  void SpoofUnsealedError(int socket, const sockaddr_in& to, uint32_t cmd, uint32_t seq);
  bool TakeFail(uint32_t cmd, FailSpec* failure);
  uint32_t DelayFor(uint32_t cmd) const;

  uint64_t TinyIdFor(const std::string& user_id);
  uint64_t PeekTinyId(const std::string& user_id) const;
  uint32_t GroupIdFor(const std::string& room);

  TestRoomOptions options;
  mutable std::mutex mu;
  std::unique_ptr<EcKey> service_key;
  Bytes public_key;
  Bytes token_secret;

  int fds[5] = {-1, -1, -1, -1, -1};  // info x3, config, access
  uint16_t ports[5] = {};
  in_addr bind_address{};
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  bool running = false;
  uint64_t deadline_ms = 0;

  // Protocol state.
  std::map<std::string, uint64_t> users;
  std::set<uint64_t> used_tiny_ids;
  // Ids issued beyond the user table (upper six bytes from
  // kFirstOverflowUpper on; hashed ones stay at or below 2^24).
  static constexpr uint64_t kFirstOverflowUpper = (uint64_t{1} << 24) + 1;
  uint64_t overflow_tiny_ids = 0;
  std::map<std::string, uint32_t> text_rooms;
  std::set<uint32_t> used_groupids;
  std::map<std::string, TokenState> tokens;
  std::deque<std::string> token_order;
  std::map<uint32_t, Room> rooms;
  uint32_t next_roomnum = 100;
  std::map<uint64_t, Departed> departed;
  uint32_t push_seq = 0;
  std::map<std::string, Bytes> answer_cache;
  std::deque<std::string> answer_order;
  struct SeenSeqs {
    std::set<uint32_t> seqs;
    std::deque<uint32_t> order;
  };
  std::map<std::string, SeenSeqs> seen;
  std::deque<std::string> seen_order;
  std::map<std::string, std::string> user_sig_table;
  bool check_user_sig = false;

  // Controls.
  std::map<uint32_t, FailSpec> fails;
  std::map<uint32_t, int> drops;
  std::map<uint32_t, std::pair<Bytes, int>> body_replacements;  // hostile mode
  struct SpoofPlan {
    int32_t code = 0;
    int copies = 0;
    int count = 0;
  };
  std::map<uint32_t, SpoofPlan> spoofed_errors;  // hostile mode
  bool keep_sealed_media = false;                 // hostile mode
  std::map<std::pair<uint64_t, uint8_t>, std::deque<Bytes>> last_sealed_media;
  bool watch_media_nonces = false;
  // key + nonce -> the sealed datagram's digest, while watched.
  std::unordered_map<std::string, std::string> media_nonces;
  uint64_t media_nonce_reuses = 0;
  std::map<uint32_t, uint32_t> delays;
  std::set<uint16_t> silenced;
  std::set<uint64_t> frozen;
  HeartbeatExtras heartbeat_extras;
  bool cloud_mix = false;
  bool report_interval_set = false;
  uint32_t report_interval_s = 0;
  ConfigAnswer config_answer = ConfigAnswer::Default();
  Impairer uplink;
  Impairer downlink;

  // Delay queue.
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<Scheduled>> queue;
  uint64_t queue_order = 0;

  // Observations.
  std::map<uint32_t, CommandCounters> commands;
  std::map<uint32_t, uint64_t> pushes;
  std::map<uint64_t, uint64_t> key_frame_requests;  // named member -> entries forwarded
  uint64_t open_failures = 0;
  uint64_t framing_drops = 0;
  uint64_t unknown_senders = 0;
  uint64_t queue_drops = 0;
  uint64_t stale_media_drops = 0;
  bool stale_media_drop = true;  // setStaleMediaDrop
  uint64_t last_stale_drop_ms = 0;  // SteadyMs; 0: none yet
  uint64_t held_raises = 0;         // loss pushes held back while dropping
  // stallForTesting: the next stall's length and the stalls begun.
  uint32_t stall_request_ms = 0;
  uint64_t stalls_started = 0;
  std::map<std::tuple<uint64_t, uint64_t, uint8_t>, uint64_t> relayed;
  std::map<std::tuple<uint64_t, uint64_t, uint8_t>, uint64_t> relayed_copies;
  struct BigVideoCount {
    bool any = false;
    uint32_t last_stamp = 0;
    TestRoom::VideoFrameCounts counts;
    std::deque<std::pair<uint32_t, bool>> stamps;  // at most kMaxStamps
    static constexpr size_t kMaxStamps = 100000;
  };
  std::map<uint64_t, BigVideoCount> big_video_from;  // by sender
  uint64_t relayed_total = 0;
  uint64_t media_dwell_us = 0, media_dwell_count = 0;  // see takeMediaDwellMs
  // Latest opened request body per (command, sender) and per command
  // (sender 0); bounded like the counters.
  std::map<std::pair<uint32_t, uint64_t>, Bytes> last_bodies;
  void KeepRequestBody(uint32_t cmd, uint64_t tiny_id, const uint8_t* body, size_t size);
  // Decoded 0x2011 reports (status_reports.cc).
  StatusReportLog status_reports;
  // False (and counted) when malformed; else kept and copied to *report.
  bool KeepStatusReport(uint64_t tiny_id, const PbMessage& body, StatusReport* report);

  // Wake-ups of waitFor().
  mutable std::mutex event_mu;
  mutable std::condition_variable event_cv;
  uint64_t events = 0;
  void NotifyEvent();
};

// The video streams an ability record (`JQ_AbilityOption`) announces, by
// type; *out is left alone when the record has no specific parameters.
void ReadDeclaredVideo(const PbMessage& ability, std::map<uint8_t, DeclaredVideo>* out);

std::string AddressText(const sockaddr_in& address);
uint64_t LinkOf(const sockaddr_in& address);
// Tokens read "v1.<tag length>.<tiny id, 16 hex>.<32 hex random>"; the text
// carries what a stateless key derivation needs.
bool ParseToken(const std::string& token, uint32_t* tag_length, uint64_t* tiny_id);

}  // namespace testroom
