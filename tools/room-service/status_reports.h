// The service's side of the periodic status reports (command 0x2011): each
// request body's field 16 decoded with the service's own protobuf reader,
// and the latest reports kept for tests to read back. Numeric sub-records
// (device, audio, video, network, QoS) are kept as field-number -> value
// maps, so a test names the fields it checks and the decoder never drops
// a field the client added.
//
// Values and a bounded log only: no threads. TestRoom keeps its log under
// the service mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "room-service/pb_message.h"

namespace testroom {

// Every varint field of a record by number (the last occurrence wins).
using PbNumbers = std::map<uint32_t, uint64_t>;

struct ReportUser {
  bool present = false;
  std::string identifier;  // field 1
  uint64_t tiny_id = 0;    // field 2
};

struct ReportEvent {
  uint32_t event_id = 0;   // field 1
  uint64_t timestamp = 0;  // field 2
  std::string identifier;  // field 3
  uint32_t stream_type = 0;  // field 4
  uint32_t param1 = 0;     // field 5
  uint32_t param2 = 0;     // field 6
  std::string json;        // field 7
};

// The local part of an up-stream report (user empty) or one remote user's
// part of a down-stream report.
struct ReportStreams {
  ReportUser user;
  bool has_audio = false;
  PbNumbers audio;  // 3 codec bit rate, 4 total bit rate (bit/s), ...
  std::vector<PbNumbers> video;  // 1 stream type, 5 width, 6 height, ...
  bool has_network = false;
  PbNumbers network;  // 1 bit rate, 2 rtt, 3 lost, 5 gateway rtt, 6 jitter
  std::vector<PbNumbers> qos;  // up-stream only
};

struct StatusReport {
  uint64_t sender = 0;       // tiny id of the member that sent it
  uint64_t received_ms = 0;  // the service's steady clock
  std::string sdk_version;   // field 1
  uint32_t room_num = 0;     // field 2
  uint64_t datetime = 0;     // field 3
  ReportUser user;           // field 4
  bool has_device = false;
  PbNumbers device;          // field 5's numbers (1 terminal type, 10 task cost, ...)
  std::string device_name, os_version;
  bool has_up = false;       // field 6 present: an up-stream report
  ReportStreams up;
  std::vector<ReportStreams> down;  // field 7
  std::vector<ReportEvent> events;  // field 8
  std::string acc_ip, client_ip, string_room_num;  // fields 9, 10, 11
};

// Decodes a `JQ_StatusReport` record; false when it or a nested record is
// malformed (nothing of it should then be believed).
bool DecodeStatusReport(const PbMessage& record, StatusReport* out);

// The latest kKept reports, oldest first.
class StatusReportLog {
 public:
  static constexpr size_t kKept = 64;
  void Add(StatusReport report);
  std::vector<StatusReport> Snapshot() const { return {reports_.begin(), reports_.end()}; }
  uint64_t malformed() const { return malformed_; }
  void CountMalformed() { ++malformed_; }

 private:
  std::deque<StatusReport> reports_;
  uint64_t malformed_ = 0;
};

}  // namespace testroom
