/*
 * Turns the status reports that clients send into plain structs and keeps the latest ones.
 * KeepStatusReport() stamps the sender and time, extracts the report from the request body and
 * runs DecodeStatusReport(), which works down through the user, device, up-stream, down-stream and
 * event records. A malformed record anywhere rejects the whole report, which is then counted and
 * not stored. Accepted reports go into a bounded log that statusReports() copies out under the
 * service mutex.
 */
#include "room-service/status_reports.h"

#include <utility>

#include "room-service/test_room_impl.h"

namespace testroom {

namespace {

constexpr uint32_t kBodyStatusReport = 16;  // field of the request body

// Length-delimited fields are left out, so strings such as the device name have to be read
// separately from the same record. A repeated number overwrites the earlier value.
PbNumbers Numbers(const PbMessage& record) {
  PbNumbers out;
  for (const PbField& f : record.fields()) {
    if (f.wire_type != 2) out[f.number] = f.varint;
  }
  return out;
}

// Field `number` of `parent` as a nested record: absent is fine (false in
// *present), malformed is not.
bool Nested(const PbMessage& parent, uint32_t number, PbMessage* out, bool* present) {
  *present = parent.Has(number);
  return !*present || parent.Message(number, out);
}

// An absent user is not an error: `present` turns false and the other fields are read from an
// empty record.
bool DecodeUser(const PbMessage& parent, uint32_t number, ReportUser* out) {
  PbMessage user;
  if (!Nested(parent, number, &user, &out->present)) return false;
  out->identifier = user.Bytes(1);
  out->tiny_id = user.Varint(2);
  return true;
}

// Appends one map per repeated record, in wire order; no records at all is a success that adds
// nothing.
bool DecodeList(const PbMessage& parent, uint32_t number, std::vector<PbNumbers>* out) {
  std::vector<PbMessage> records;
  if (!parent.Messages(number, &records)) return false;
  for (const PbMessage& r : records) out->push_back(Numbers(r));
  return true;
}

// Up-stream part: 1 audio, 2 video (repeated), 3 network, 4 QoS (repeated).
// Down-stream part: 1 user, 2 audio, 3 video (repeated), 4 network.
bool DecodeStreams(const PbMessage& part, bool up, ReportStreams* out) {
  // A down-stream part begins with its user, which moves each later field up by one: audio is
  // field 1 going up and 2 coming down.
  const uint32_t audio_field = up ? 1 : 2;
  const uint32_t video_field = up ? 2 : 3;
  const uint32_t network_field = up ? 3 : 4;
  if (!up && !DecodeUser(part, 1, &out->user)) return false;
  PbMessage audio, network;
  if (!Nested(part, audio_field, &audio, &out->has_audio)) return false;
  if (out->has_audio) out->audio = Numbers(audio);
  if (!Nested(part, network_field, &network, &out->has_network)) return false;
  if (out->has_network) out->network = Numbers(network);
  if (!DecodeList(part, video_field, &out->video)) return false;
  // Field 4 is QoS only in an up-stream part; in a down-stream part the same number is the network
  // record read above.
  return !up || DecodeList(part, 4, &out->qos);
}

}  // namespace

// Fills `out` while it reads, so after a false return it may hold the fields decoded before the
// malformed one.
bool DecodeStatusReport(const PbMessage& record, StatusReport* out) {
  out->sdk_version = record.Bytes(1);
  out->room_num = static_cast<uint32_t>(record.Varint(2));
  out->datetime = record.Varint(3);
  if (!DecodeUser(record, 4, &out->user)) return false;
  PbMessage device;
  if (!Nested(record, 5, &device, &out->has_device)) return false;
  if (out->has_device) {
    out->device = Numbers(device);
    out->device_name = device.Bytes(2);
    out->os_version = device.Bytes(3);
  }
  PbMessage up;
  if (!Nested(record, 6, &up, &out->has_up)) return false;
  if (out->has_up && !DecodeStreams(up, true, &out->up)) return false;
  std::vector<PbMessage> parts;
  if (!record.Messages(7, &parts)) return false;
  for (const PbMessage& part : parts) {
    ReportStreams streams;
    // The part is built in a local and appended only once it has decoded in full.
    if (!DecodeStreams(part, false, &streams)) return false;
    out->down.push_back(std::move(streams));
  }
  std::vector<PbMessage> events;
  if (!record.Messages(8, &events)) return false;
  for (const PbMessage& e : events) {
    ReportEvent event;
    event.event_id = static_cast<uint32_t>(e.Varint(1));
    event.timestamp = e.Varint(2);
    event.identifier = e.Bytes(3);
    event.stream_type = static_cast<uint32_t>(e.Varint(4));
    event.param1 = static_cast<uint32_t>(e.Varint(5));
    event.param2 = static_cast<uint32_t>(e.Varint(6));
    event.json = e.Bytes(7);
    out->events.push_back(std::move(event));
  }
  out->acc_ip = record.Bytes(9);
  out->client_ip = record.Bytes(10);
  out->string_room_num = record.Bytes(11);
  return true;
}

// Once 64 reports are held, the 65th pushes out the first.
void StatusReportLog::Add(StatusReport report) {
  reports_.push_back(std::move(report));
  while (reports_.size() > kKept) reports_.pop_front();
}

// `report` is the caller's copy of what was decoded; its sender and receive time are set even when
// the result is false.
bool TestRoom::Impl::KeepStatusReport(uint64_t tiny_id, const PbMessage& body, StatusReport* report) {
  PbMessage record;
  report->sender = tiny_id;
  report->received_ms = SteadyMs();
  // Unlike the optional records inside a report, the report itself must be there: a body without
  // it counts as malformed too.
  if (!body.Has(kBodyStatusReport) || !body.Message(kBodyStatusReport, &record) ||
      !DecodeStatusReport(record, report)) {
    status_reports.CountMalformed();
    Log("malformed status report from %llu", static_cast<unsigned long long>(tiny_id));
    return false;
  }
  // Stores a copy, so the caller can go on using `*report`.
  status_reports.Add(*report);
  return true;
}

std::vector<StatusReport> TestRoom::statusReports() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status_reports.Snapshot();
}

}  // namespace testroom
