/*
 * Builds the room's status reports by combining caller-supplied identity, a stored device
 * description, figures read from the status store, and events that the recorder pushes in through
 * onEventMsg. Starting and adding remote users register this object as a listener, and the events
 * that arrive then wait in a bounded queue until an up-stream report takes them. Both report kinds
 * share the header, device and address steps, but only the up-stream one drains events and works
 * out the task cost. A single mutex covers the queue, the user tables, the device description and
 * the encoding buffer, and calls to the event recorder are made outside it.
 */
#include "telemetry/data_report_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/log/zvc_log.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"
#include "telemetry/status_collectors.h"

#define REPORT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// The bits combine in one mask per user: 9 means audio plus big video, and 6 means sub plus small
// video.
constexpr uint32_t kMaskAudio = 8;
constexpr uint32_t kMaskSubVideo = 4;
constexpr uint32_t kMaskSmallVideo = 2;
constexpr uint32_t kMaskBigVideo = 1;

// The video streams of a mask, in report order.
constexpr struct {
  uint32_t bit;
  KivoStreamType type;
} kVideoBits[] = {
    {kMaskSubVideo, KivoStreamTypeSubVideo},
    {kMaskSmallVideo, KivoStreamTypeSmallVideo},
    {kMaskBigVideo, KivoStreamTypeBigVideo},
};

// A decimal tiny id; 0 for text that is not one.
uint64_t ParseTinyId(const std::string& text) {
  // The digit check comes first because strtoull alone would accept leading blanks, a sign, or a
  // number followed by other text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // strtoull sets errno on overflow but never clears it, so a stale value would reject a good id.
  // 18446744073709551616, one above the 64-bit maximum, ends as 0.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 ? v : 0;
}

}  // namespace

// The empty deleter matters because self_ is a member of the object it points to: a normal one
// would delete the manager from inside its own destruction.
KivoDataReportManager::KivoDataReportManager()
    : self_(this, [](KivoDataReportManager*) {}) {}

KivoDataReportManager* KivoDataReportManager::getInstance() {
  static KivoDataReportManager* instance = new KivoDataReportManager();
  return instance;
}

void KivoDataReportManager::start() {
  REPORT_LOG(kLevelInfo, "KivoDataReportManager start");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first start of a run empties the queue; a nested start must keep the events already
    // waiting for the next report.
    if (starts_ < 1) events_.clear();
    ++starts_;
  }
  // Registered after the count was raised, so an event delivered at once is already accepted by
  // onEventMsg.
  ZVCEventRecorder::getInstance()->addEventListener(kZVCStatusLocalID, listener());
}

void KivoDataReportManager::stop() {
  REPORT_LOG(kLevelInfo, "KivoDataReportManager stop");
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After three starts, two stops only lower the count to 1 and the third does the cleanup. A
    // stop without a start also runs the cleanup and leaves the count at 0, never below.
    if (starts_ >= 2) {
      --starts_;
      return;
    }
    starts_ = 0;
    // The keys are copied out because names_ is emptied here, while the listeners can be removed
    // only after the mutex is released.
    for (const auto& entry : names_) keys.push_back(entry.first);
    names_.clear();
    counts_.clear();
    events_.clear();
  }
  auto* recorder = ZVCEventRecorder::getInstance();
  recorder->removeEventListener(kZVCStatusLocalID, listener());
  for (const auto& key : keys) recorder->removeEventListener(key, listener());
}

void KivoDataReportManager::addRemoteUserInfo(const std::string& userId, uint64_t tinyId) {
  // The decimal text is the shared key: the recorder registers it, names_ is indexed by it, and
  // the mask maps and event identifiers are matched against it.
  const std::string key = std::to_string(tinyId);
  ZVCEventRecorder::getInstance()->addEventListener(key, listener());
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding the same tiny id again replaces its user id, while the count keeps track of how many
  // removes are needed.
  names_[key] = userId;
  ++counts_[tinyId];
}

void KivoDataReportManager::removeRemoteUserInfo(uint64_t tinyId) {
  const std::string key = std::to_string(tinyId);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After two adds the first remove leaves 1 and returns, and the second reaches 0 and cleans
    // up. For an unknown id the lookup creates an entry that drops to -1, which the erase below
    // takes away again.
    if (--counts_[tinyId] >= 1) return;
    counts_.erase(tinyId);
    names_.erase(key);
  }
  ZVCEventRecorder::getInstance()->removeEventListener(key, listener());
}

void KivoDataReportManager::setDeviceInfo(uint32_t terminalType, const std::string& deviceName,
                                          const std::string& osVersion, uint32_t appId,
                                          const std::string& sdkVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaced as a whole under the mutex, so a report never mixes old and new device fields.
  device_info_ = DeviceInfo{terminalType, deviceName, osVersion, appId, sdkVersion};
}

void KivoDataReportManager::onEventMsg(ZVCEventMsg msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An event can still arrive between the moment stop resets the count and the moment it removes
  // the listener; it is dropped here.
  if (starts_ < 1) return;
  events_.push_back(std::move(msg));
  if (events_.size() >= kEventQueueLimit) events_.pop_front();
}

// ---- Report building ----

JQ_StatusReport KivoDataReportManager::reportHeader(uint32_t roomNum, const std::string& roomId,
                                                    const std::string& userId, uint64_t tinyId) {
  // The user set here is the one who sends the report. In a down-stream report the remote users
  // are named inside their own parts.
  JQ_StatusReport report;
  report.set_sdk_version(device_info_.sdkVersion);
  report.set_room_num(roomNum);
  report.set_string_room_num(roomId);
  report.set_datetime(zvf_getReportTs());
  JQ_UserInfo user;
  user.set_identifier(userId);
  user.set_tinyid(tinyId);
  report.set_user_info(user);
  return report;
}

void KivoDataReportManager::setAddresses(JQ_StatusReport& report) {
  auto* store = ZVCStatusRecorder::sharedInstance();
  const std::string acc = store->getStrValue(kZVCStatusLocalID, 10001);
  // An empty stored value leaves the field unset instead of sending an empty address.
  if (!acc.empty()) report.set_acc_ip(acc);
  const std::string client = store->getStrValue(kZVCStatusLocalID, 10002);
  if (!client.empty()) report.set_client_ip(client);
}

JQ_StatusReport KivoDataReportManager::collectUpStreamStatusReport(const std::map<std::string, uint32_t>& masks,
                                                                   uint32_t roomNum, const std::string& roomId,
                                                                   const std::string& userId, uint64_t tinyId) {
  // Held for the whole build, because the helpers below use the event queue, the user names and
  // the encoding buffer without locking themselves. An event raised meanwhile waits in onEventMsg.
  std::lock_guard<std::mutex> lock(mutex_);
  recordForTesting(true, masks);
  JQ_StatusReport report = reportHeader(roomNum, roomId, userId, tinyId);
  JQ_DeviceInfo device;
  collectDeviceInfo(device);
  JQ_UpStreamInfo up;
  collectUpStreamInfo(up, masks);
  report.set_device_info(device);
  report.set_up_stream_info(up);
  setAddresses(report);
  // The events get what the rest of the report leaves of the body.
  const size_t base = encodedSize(report);
  // Measured once all other parts are set. A base of 1500 bytes leaves 2032 - 1500 = 532 for
  // events; a base that does not fit comes back as SIZE_MAX and leaves 0, so no event is taken.
  const size_t budget = base <= kMaxReportBytes ? kMaxReportBytes - base : 0;
  report.event_msg = collectEventMsgs(masks, userId, tinyId, budget);
  collectTaskCost(masks);
  return report;
}

// Finds the size by really encoding into scratch_, whose fixed length doubles as the limit. The
// buffer is a member so that measuring many events reuses one allocation, which also means the
// mutex must be held.
template <class T>
size_t KivoDataReportManager::encodedSize(const T& record) {
  scratch_.resize(kMaxReportBytes);
  zv_pb_buffer_t buf{scratch_.data(), static_cast<uint32_t>(scratch_.size()), 0};
  return record.CodeStruct(&buf) ? buf.position : SIZE_MAX;
}

JQ_StatusReport KivoDataReportManager::collectDownStreamStatusReport(const std::map<std::string, uint32_t>& masks,
                                                                     uint32_t roomNum, const std::string& roomId,
                                                                     const std::string& userId, uint64_t tinyId,
                                                                     size_t* downStreams) {
  // Counts users with at least one stream, not parts of the report: masks of 8, 0 and 1 give 2
  // here, yet the report gets three parts. It needs no lock, since it reads only the caller's map.
  if (downStreams) {
    *downStreams = static_cast<size_t>(
        std::count_if(masks.begin(), masks.end(), [](const auto& entry) { return entry.second != 0; }));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  recordForTesting(false, masks);
  JQ_StatusReport report = reportHeader(roomNum, roomId, userId, tinyId);
  JQ_DeviceInfo device;
  collectDeviceInfo(device);
  report.set_device_info(device);
  collectDownStreamInfos(report, masks);
  setAddresses(report);
  return report;
}

void KivoDataReportManager::collectDeviceInfo(JQ_DeviceInfo& out) {
  const std::string local(kZVCStatusLocalID);
  out.set_terminal_type(device_info_.terminalType);
  out.set_device_name(device_info_.deviceName);
  out.set_os_version(device_info_.osVersion);
  out.set_net_type(collectors::ReadU32(local, 11006));
  out.set_app_cpu(collectors::ReadU32(local, 11001));
  out.set_system_cpu(collectors::ReadU32(local, 11002));
  const uint32_t memory = collectors::ReadU32(local, 11003);
  out.set_app_memory(collectors::Times1000(memory));
  // The key-point report gets the memory figure as read, while the status report above gets it
  // passed through Times1000.
  ZVCKeyPointReportModule::getInstance()->setLocalQuality(40018, memory, KivoStreamTypeNone);
  out.set_background(collectors::ReadU32(local, 11004));
  // This is the value that collectTaskCost stored at the end of an earlier up-stream report, so it
  // has to be read before that step runs again.
  out.set_task_cost(collectors::ReadU32(local, 11007));
  // A zero cost leaves the optional field unset, here and for the capture cost below.
  if (const uint32_t play = collectors::ReadU32(local, 18029)) out.set_audio_play_cost(play);
  if (const uint32_t capture = collectors::ReadU32(local, 14018)) out.set_audio_capture_cost(capture);
}

void KivoDataReportManager::collectUpStreamInfo(JQ_UpStreamInfo& out, const std::map<std::string, uint32_t>& masks) {
  const std::string local(kZVCStatusLocalID);
  auto it = masks.find(local);
  // Without an entry for the local status id the whole part stays empty. An entry with mask 0
  // still gets its network figures at the end.
  if (it == masks.end()) return;
  const uint32_t mask = it->second;
  if (mask & kMaskAudio) {
    out.set_audio_stat(collectAudioStatByUserId(local, true));
    // Has to follow the call above, which puts the engine's figures into the store where this one
    // reads them.
    collectAudioStatForKeyPoint(local, true);
  }
  // A mask of 13 (8 + 4 + 1) gives the audio part above, then sub video and big video in that
  // order.
  for (const auto& video : kVideoBits) {
    if (!(mask & video.bit)) continue;
    JQ_VideoStatus status;
    collectVideoStatByUserId(status, local, video.type, true);
    out.add_video_stat(status);
    JQ_QOS qos;
    // A stream without a QoS decision adds no entry, so the QoS list can be shorter than the video
    // list and the two must not be paired by index.
    if (collectQos(qos, video.type)) out.add_qos(qos);
  }
  out.set_network_stat(collectNetworkStatByUserId(local, true));
}

std::vector<JQ_Event_Msg> KivoDataReportManager::collectEventMsgs(const std::map<std::string, uint32_t>& masks,
                                                                  const std::string& userId, uint64_t tinyId,
                                                                  size_t budget) {
  std::vector<JQ_Event_Msg> result;
  for (auto it = events_.begin(); it != events_.end();) {
    // Events without an identifier, or of users outside this report, keep their place in the queue
    // and do not end the scan.
    if (!it->has_str_identifier() || masks.count(it->str_identifier()) == 0) {
      ++it;
      continue;
    }
    // The identity is rewritten on a copy: an event that does not fit stays
    // queued as it came.
    ZVCEventMsg msg = *it;
    const std::string id = msg.str_identifier();
    // An event can name the local user by the status id or by the real user id; both leave with
    // the real id and tiny id. A remote event is looked up by its tiny id text, and one with no
    // known name keeps its identity.
    if (id == kZVCStatusLocalID || id == userId) {
      msg.set_str_identifier(userId);
      msg.set_tinyid(tinyId);
    } else if (auto name = names_.find(id); name != names_.end()) {
      msg.set_str_identifier(name->second);
      msg.set_tinyid(ParseTinyId(id));
    }
    JQ_Event_Msg out;
    out.set_event_msg(msg);
    // At most 2032 bytes come back, so a two-byte length varint, good up to 16383, is enough.
    // Content of 300 bytes counts as 1 + 2 + 300 = 303. SIZE_MAX is passed on unchanged because
    // adding to it would wrap round to a small number.
    const size_t content = encodedSize(out);
    // As field 8 of the report: a one-byte tag, the length's varint, the content.
    const size_t size = content == SIZE_MAX ? SIZE_MAX : 1 + (content < 128 ? 1 : 2) + content;
    if (size > kMaxEventBytes) {
      REPORT_LOG(kLevelError, "KivoDataReportManager: event %u of %zu bytes can never be reported, dropped",
                 static_cast<unsigned>(msg.event_id()), content == SIZE_MAX ? kMaxReportBytes : content);
      it = events_.erase(it);
      continue;
    }
    // Stopping instead of skipping keeps the events in order. With 500 bytes left and events of
    // 303, 250 and 50, the first is taken, the second does not fit in 197, and the third waits
    // behind it.
    if (size > budget) break;
    budget -= size;
    result.push_back(std::move(out));
    it = events_.erase(it);
  }
  return result;
}

void KivoDataReportManager::collectTaskCost(const std::map<std::string, uint32_t>& masks) {
  auto* store = ZVCStatusRecorder::sharedInstance();
  uint32_t cost = 0;
  // Keeps the largest cost, not the sum, and zeroes the stored value so that the next round sees
  // only costs recorded after this one. Costs of 12, 30 and 7 give 30.
  auto take = [&](const std::string& id, int key) {
    cost = std::max(cost, collectors::ReadU32(id, key));
    store->setValue(id.c_str(), key, 0LL);
  };
  const std::string local(kZVCStatusLocalID);
  take(local, ZVCStatusRecorder::MakeKey(8001, KivoStreamTypeBigVideo));
  take(local, ZVCStatusRecorder::MakeKey(8002, KivoStreamTypeBigVideo));
  take(local, 8005);
  for (const auto& entry : masks) {
    // The local user's costs were already taken above under keys of their own.
    if (entry.first == local) continue;
    for (int key : {8003, 8004}) {
      take(entry.first, ZVCStatusRecorder::MakeKey(key, KivoStreamTypeBigVideo));
      take(entry.first, ZVCStatusRecorder::MakeKey(key, KivoStreamTypeSubVideo));
    }
  }
  // Stored rather than put into the current report, whose device part is already built;
  // collectDeviceInfo picks it up next time.
  store->setValue(kZVCStatusLocalID, 11007, static_cast<long long>(cost));
  ZVCKeyPointReportModule::getInstance()->setBasicInfo(50004, static_cast<int>(cost));
}

void KivoDataReportManager::collectDownStreamInfos(JQ_StatusReport& report,
                                                   const std::map<std::string, uint32_t>& masks) {
  bool audio = false;
  for (const auto& entry : masks) {
    // Every entry gets a part, even with mask 0, which then holds only the user and network
    // figures.
    report.add_down_stream_info(collectDownStreamInfoByUserId(entry.first, masks));
    audio = audio || (entry.second & kMaskAudio) != 0;
  }
  // Sent once per report, however many of the users have audio.
  if (audio) {
    ZVCKeyPointReportModule::getInstance()->setLocalQuality(
        40032, collectors::ReadU32(kZVCStatusLocalID, 18029), KivoStreamTypeAudio);
  }
}

JQ_DownStreamInfo KivoDataReportManager::collectDownStreamInfoByUserId(const std::string& key,
                                                                       const std::map<std::string, uint32_t>& masks) {
  JQ_DownStreamInfo info;
  info.set_user_info(collectRemoteUserInfoByUserId(key));
  auto it = masks.find(key);
  const uint32_t mask = it == masks.end() ? 0 : it->second;
  if (mask & kMaskAudio) {
    info.set_audio_stat(collectAudioStatByUserId(key, false));
    collectAudioStatForKeyPoint(key, false);
  }
  for (const auto& video : kVideoBits) {
    if (!(mask & video.bit)) continue;
    JQ_VideoStatus status;
    collectVideoStatByUserId(status, key, video.type, false);
    info.add_video_stat(status);
  }
  info.set_network_stat(collectNetworkStatByUserId(key, false));
  return info;
}

JQ_UserInfo KivoDataReportManager::collectRemoteUserInfoByUserId(const std::string& key) {
  JQ_UserInfo user;
  auto it = names_.find(key);
  // A key that was never added, or was already removed, gives an empty user; its part stays in the
  // report all the same.
  if (it != names_.end()) {
    user.set_identifier(it->second);
    user.set_tinyid(ParseTinyId(key));
  }
  return user;
}

// ---- Test hooks ----

void KivoDataReportManager::recordForTesting(bool up, const std::map<std::string, uint32_t>& masks) {
  // Making room before the append keeps the list at 256 entries at most.
  if (collected_.size() >= 256) collected_.erase(collected_.begin());
  collected_.push_back({up, masks});
}

std::vector<KivoDataReportManager::CollectedReport> KivoDataReportManager::takeCollectedReportsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CollectedReport> out;
  // The swap hands over the stored list and leaves the member empty in one step.
  out.swap(collected_);
  return out;
}

KivoDataReportManager::DeviceInfo KivoDataReportManager::deviceInfoForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_info_;
}

int KivoDataReportManager::startCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

std::map<uint64_t, std::string> KivoDataReportManager::remoteUsersForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint64_t, std::string> out;
  for (const auto& entry : names_) out[ParseTinyId(entry.first)] = entry.second;
  return out;
}

size_t KivoDataReportManager::queuedEventsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

}  // namespace zvmorvik
