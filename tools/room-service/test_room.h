// TestRoom: a loopback room service for tests and the demo. It answers the
// access/token query, lets clients enter a room, keeps them by heartbeat,
// pushes member lists and relays media between members, with seeded
// impairment. One service thread owns the sockets; every public method may
// be called from any thread (state is guarded by one mutex). Binds only
// 127.0.0.0/8, stops by itself after its lifetime, never logs keys, tokens
// or signatures. Log lines go to stderr and start with "TestRoom:".
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "room-service/status_reports.h"
#include "room-service/room_qos.h"

namespace testroom {

class SpeedTestEndpoint;

struct TestRoomOptions {
  std::string address = "127.0.0.1";  // must lie in 127.0.0.0/8
  uint16_t access_port = 18000;        // 0: chosen by the system
  uint16_t info_ports[3] = {8000, 8080, 16285};
  uint16_t config_port = 9000;
  uint32_t lifetime_s = 600;
  // Folder of the persisted secrets (private key, token secret), created
  // at first start with mode 0600; empty keeps fresh secrets in memory.
  std::string data_dir;
  uint32_t tag_length = 16;  // 8 or 16, issued with each token
  bool nocrypt = false;
  uint32_t heartbeat_timeout_ms = 10000;
};

enum class Direction { kUplink, kDownlink };  // uplink: client to service

struct Impairment {
  double loss = 0;         // probability 0..1 that a datagram is lost
  uint32_t delay_ms = 0;   // fixed delay
  uint32_t jitter_ms = 0;  // uniform extra delay 0..jitter
  double reorder = 0;      // probability that a datagram is held back
  uint32_t reorder_gap_ms = 30;
  double duplicate = 0;    // probability that a datagram is sent twice
  uint32_t rate_kbps = 0;  // per member link; 0: unlimited
  bool media = true;       // applies to UDT packets
  bool signaling = false;  // applies to signaling on the access socket
  uint64_t seed = 1;  // the random source restarts from it at each setImpairment
};

struct MemberInfo {
  uint64_t tiny_id = 0;
  std::string user_id;
  uint32_t role = 0;
  uint32_t state_bits = 0;
  uint32_t roomnum = 0;
  sockaddr_in address{};
};

// Optional fields of heartbeat answers, for tests that steer the client:
// field 7 (bandwidth estimate, bit/s) and field 8 (download ability).
struct HeartbeatExtras {
  bool has_bandwidth_est = false;
  uint32_t bandwidth_est = 0;
  bool has_download_ability = false;
  uint32_t download_ability = 0;
};

// The 0x3004 answer: four groups (log upload, play, video and audio
// configuration), each present or left out, each with its varint fields by
// number. Default() is what the service answers until a test sets another.
struct ConfigAnswer {
  struct Group {
    bool present = true;
    std::map<uint32_t, uint64_t> fields;
  };
  Group log_upload;  // body field 1
  Group play;        // body field 2
  Group video;       // body field 3
  Group audio;       // body field 4
  // Log upload off (field 1) with the online log on (field 6); the full play
  // configuration (fields 3 to 14: frame counts 8/6, blocks 250/600 ms,
  // equaliser 1500/30/10/950, anchor 300/1600 ms, audience 700/2500 ms);
  // video and audio settings all 0.
  static ConfigAnswer Default();
};

struct CommandCounters {
  uint64_t received = 0;
  uint64_t answered = 0;
  uint64_t dropped = 0;
};

class TestRoom {
 public:
  explicit TestRoom(TestRoomOptions options = {});
  ~TestRoom();
  TestRoom(const TestRoom&) = delete;
  TestRoom& operator=(const TestRoom&) = delete;

  // Loads or makes the secrets, binds the sockets and starts the service
  // thread; false (and logged) when the address is not loopback, a socket
  // cannot be bound or the secrets cannot be read or written.
  bool start();
  // Stops the thread and closes the sockets; idempotent.
  void stop();
  bool running() const;

  const std::string& address() const;
  sockaddr_in accessAddress() const;
  uint16_t accessPort() const;
  // 66 hexadecimal characters of the compressed P-256 public key.
  std::string publicKeyHex() const;
  // The client's environment override (JSON text) pointing at this service.
  // The event-report server it names is this service's address, where a test
  // may run its own collector; without `eventReportServer` it names none
  // (the service itself takes no event reports).
  std::string envOverrideJson(bool eventReportServer = true) const;

  // Controls. Tag length and nocrypt apply to tokens issued afterwards.
  void setNoCrypt(bool nocrypt);
  void setTagLength(uint32_t tag_length);
  // The next `count` requests of `cmd` are answered with `code` (and, on
  // the info server, retry-after seconds); no state changes.
  void failCommand(uint32_t cmd, int32_t code, uint32_t retry_after_s = 0, int count = 1);
  // The next `count` requests of `cmd` are dropped unanswered.
  void dropCommand(uint32_t cmd, int count = 1);
  // Answers to `cmd` leave `ms` later (0 clears).
  void delayCommand(uint32_t cmd, uint32_t ms);
  // Datagrams arriving on the socket of `port` are ignored.
  void silencePort(uint16_t port, bool silent = true);
  // Heartbeats of the member are ignored (not answered, not refreshing).
  void freezeHeartbeats(uint64_t tiny_id, bool frozen = true);
  // Benchmarks: makes `tiny_id` a member of room `groupid` (made when
  // missing) at `address`, as if it had entered with receive mode 1, its
  // datagrams sealed with the 16-byte `key` and a 16-byte tag. False when
  // the room or member table is full.
  bool addMemberForTesting(uint32_t groupid, uint64_t tiny_id, const sockaddr_in& address, const uint8_t* key);
  // The service thread sleeps `ms` from its next turn on, its sockets
  // unread, as a service stopped by the system would; returns once the
  // sleep has begun.
  void stallForTesting(uint32_t ms);
  // Pushes 0x210A to the member and removes it; false when unknown.
  bool kickOut(uint64_t tiny_id, uint32_t code, const std::string& reason);
  // Pushes QoS settings (0x2100) to the member; false when unknown. Its
  // answers count as received 0x2101 in counters().
  bool pushQos(uint64_t tiny_id, const QosAudioControl& audio, const std::vector<QosVideoControl>& video);
  // Loss-driven QoS (on by default): the loss receivers report of a
  // sender's video and audio steers its redundancy and resend ceiling by
  // pushes (see room_qos.h). Off: only pushQos pushes.
  void setLossDrivenQos(bool enabled);
  // QoS pushes the loss-driven steering sent: for video, and for audio.
  uint64_t lossDrivenPushes() const;
  uint64_t audioLossDrivenPushes() const;
  // Loss-driven pushes that would have raised a redundancy or resend
  // ceiling, held back because the service itself was dropping media.
  uint64_t heldLossRaises() const;
  // Loss readings set aside because they spanned an outage of the sender or
  // the receiver (nothing heard of it for 1.5 s or more): see room_qos.h.
  uint64_t outageLossReadings() const;
  // Pushes a ping request (0x210E) to the member; false when unknown.
  bool pushPing(uint64_t tiny_id);
  void setImpairment(Direction direction, const Impairment& impairment);
  // Heartbeat answers carry these fields from now on (all cleared: none).
  void setHeartbeatExtras(const HeartbeatExtras& extras);
  // Status-report answers (0x2012) carry field 16 with this report interval
  // from now on; by default they carry field 1 only.
  void setReportInterval(uint32_t seconds);
  // Configuration answers (0x3004) carry `answer` from now on.
  void setConfigAnswer(const ConfigAnswer& answer);
  // When set, the user signature of a key-agreement query must equal the
  // table's entry for its user id; by default any non-empty text passes.
  void setUserSigTable(std::map<std::string, std::string> table);

  // Later enter answers (0x2002) carry field 8 = 1, which routes the
  // members' cloud mix over the signaling (0x2025/0x2027, answered with the
  // generic answer); by default the field is absent.
  void setCloudMix(bool enabled);

  // Hostile mode: the next `count` successful answers to requests of `cmd`
  // carry `body` in place of their record, sealed as usual (the request is
  // handled as ever). For tests of a client facing a corrupt service.
  void replaceAnswerBody(uint32_t cmd, const std::vector<uint8_t>& body, int count = 1);
  // Hostile mode: each of the next `count` requests of `cmd` is first
  // answered with `copies` unsealed error answers carrying `code` (empty
  // body, text "spoofed"), sent from the socket it came to, as an attacker
  // who sniffs the request and spoofs the service's address would; the
  // request is then handled as ever.
  void spoofUnsealedErrors(uint32_t cmd, int32_t code, int copies, int count = 1);
  // Hostile mode: while on, the relay keeps the last kKeptSealedMedia media
  // datagrams it sealed for each receiver and stream type (oldest first in
  // sealedMedia); sendRawTo sends bytes as they are from the access socket
  // to a member, as an attacker who captured datagrams and replays them
  // later under the service's address would.
  static constexpr size_t kKeptSealedMedia = 512;
  void keepSealedMedia(bool keep);
  std::vector<uint8_t> lastSealedMedia(uint64_t to, uint8_t stream_type) const;
  std::vector<std::vector<uint8_t>> sealedMedia(uint64_t to, uint8_t stream_type) const;
  bool sendRawTo(uint64_t to, const std::vector<uint8_t>& bytes);

  // Answers to custom JSON commands (0x201C) carry this result text from
  // now on (default "{}").
  void setJsonCommandAnswer(const std::string& text);

  // Observations.
  // Custom-message channel packets of members that repeated an earlier
  // nonce under their key with other content (dropped).
  uint64_t nonceReuses() const;
  // Media datagrams of members (UDT, opened) whose (key, nonce) pair an
  // earlier datagram under that key already used with other sealed bytes,
  // while watchMediaNonces is on (each key's pairs from the moment it is
  // switched on; switching it off forgets them).
  void watchMediaNonces(bool watch);
  uint64_t mediaNonceReuses() const;
  uint64_t mediaNoncesSeen() const;
  CommandCounters counters(uint32_t cmd) const;
  uint64_t pushesSent(uint32_t cmd) const;
  // Key-frame requests (0x200B type 1 entries) forwarded to `named`.
  uint64_t keyFrameRequestsTo(uint64_t named) const;
  // Big-video pictures that reached the service from `sender`, counted by
  // their time stamps (copies and late repairs of older pictures not
  // again), and of them the key pictures (IDR or I).
  struct VideoFrameCounts {
    uint64_t pictures = 0;
    uint64_t keys = 0;
  };
  VideoFrameCounts bigVideoFramesFrom(uint64_t sender) const;
  // Their time stamps (the sender's media ms) and whether each was a key
  // picture, oldest first (at most the last 100,000).
  std::vector<std::pair<uint32_t, bool>> bigVideoFrameStampsFrom(uint64_t sender) const;
  uint64_t openFailures() const;
  uint64_t framingDrops() const;  // malformed or unknown datagrams
  uint64_t unknownSenders() const;
  // Media packets dropped unrelayed because they waited in the receive
  // queue longer than half a second (the service could not keep up).
  uint64_t staleMediaDrops() const;
  // The stale-media drop above (on by default). Off, a backlog is relayed
  // whole however late: for tests whose own modelled loss must be the only
  // loss, on a machine that may stall the service's thread.
  void setStaleMediaDrop(bool enabled);
  uint64_t relayed(uint64_t from, uint64_t to, uint8_t stream_type) const;
  // Of those, the retransmitted copies of packets sent before.
  uint64_t relayedCopies(uint64_t from, uint64_t to, uint8_t stream_type) const;
  // relayed() less relayedCopies(), read at one instant: the two read one
  // after the other race copies relayed between them.
  uint64_t relayedNew(uint64_t from, uint64_t to, uint8_t stream_type) const;
  uint64_t relayedTotal() const;
  // The mean time (ms) a media datagram spent in the service, from the
  // kernel's arrival to the end of relaying it, since the last call; -1
  // when none was relayed.
  double takeMediaDwellMs();
  // The opened body of the latest request of `cmd` (from `tiny_id`, or from
  // anyone when 0), as the client wrote it; empty when none came.
  std::vector<uint8_t> lastRequestBody(uint32_t cmd, uint64_t tiny_id = 0) const;
  // The latest status reports (0x2011) of all members, decoded, oldest
  // first (at most StatusReportLog::kKept).
  std::vector<StatusReport> statusReports() const;
  // What the relay forwards from `sender` to `receiver` (0x8 audio, 0x1 big,
  // 0x2 small, 0x4 sub video); 0 when the receiver is not a member.
  uint32_t forwardMask(uint64_t receiver, uint64_t sender) const;
  std::vector<MemberInfo> members(uint32_t groupid) const;
  // The numeric room id given to a text room id (0 when unknown).
  uint32_t groupIdForText(const std::string& room) const;
  // The tiny id the service gives (or would give) to a user id.
  uint64_t tinyIdFor(const std::string& user_id) const;
  // Waits until `predicate` holds, re-checking after every handled event;
  // the predicate may call the observations.
  bool waitFor(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Starts the speed-test endpoint (HTTPS list and UDP access point, see
  // room_speed_test.h) once; envOverrideJson names it from then on, so call
  // this before taking the override. False when it cannot be made.
  bool startSpeedTest();
  // The endpoint once started, else null.
  const SpeedTestEndpoint* speedTest() const { return speed_test_.get(); }

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<SpeedTestEndpoint> speed_test_;
};

}  // namespace testroom
