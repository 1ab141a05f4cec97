/*
 * Gathers the times, result codes and user facts of one room stay into a report body that is
 * created on first need. The public calls take the mutex and pass key points to internal start and
 * end handlers, which may call each other or sendEndReport with the lock still held. An enter
 * start opens the stay, the enter request steps count only while it is open, and its end time lets
 * the reenter steps through. A failed enter or an answered exit request sends the report. Remote
 * milestones are matched to users noted at entry, so those users have to be added first; video
 * milestones that come too early are parked in the state table. The static proxy at the end
 * forwards to the single instance.
 */
#include "telemetry/key_point_report.h"

#include <algorithm>

#include "base/buffer/zvc_buffer.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_records_envelope.h"

// A macro rather than a function, so that file, line and function name are those of the caller.
#define KP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

using Lock = std::lock_guard<ZVCMutex>;

constexpr size_t kMaxErrorCodes = 10;
constexpr size_t kMaxFinishedReenters = 10;
// How long after a user was added the main video request may start for its first render still to
// count.
constexpr uint64_t kRenderStartSlackMs = 1500;
// State keys the video milestones read (see key_point_quality.cc).
constexpr uint32_t kMainRequestTick = 4002102;
constexpr uint32_t kMainRenderVoid = 4008702;

// The decimal tiny id a remote user is keyed by; false for anything else.
bool ParseTinyId(const std::string& text, uint64_t* tinyId) {
  // UINT64_MAX has 20 digits, so a longer text cannot be a plain 64-bit number. The output is
  // written only on success.
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit 5 passes
    // and gives exactly UINT64_MAX, while for a 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *tinyId = value;
  return true;
}

// The comma expression is evaluated for its side effect: initializing this constant builds the
// instance while the library's static initializers run.
[[maybe_unused]] const bool g_made_at_load = (ZVCKeyPointReportModule::getInstance(), true);

}  // namespace

ZVCKeyPointReportModule* ZVCKeyPointReportModule::getInstance() {
  // Initialization of a function-local static is thread-safe, and the object lives on the heap, so
  // no destructor runs at process exit while another thread may still be calling in.
  static ZVCKeyPointReportModule* instance = new ZVCKeyPointReportModule();
  return instance;
}

ZVCKeyPointReportModule::ZVCKeyPointReportModule() = default;

// The caller must hold mutex_. A full record loses its oldest call first, which shifts the whole
// vector, a cost met on each further call once 4096 are kept.
void ZVCKeyPointReportModule::Record(Call call) {
  if (calls_.size() >= kKeptCalls) calls_.erase(calls_.begin());
  calls_.push_back(call);
}

// The caller must hold mutex_, and the reference is good only as long as body_ is not reset or
// replaced.
KeyPointReqBody& ZVCKeyPointReportModule::EnsureBody() {
  if (!body_) body_ = std::make_shared<KeyPointReqBody>();
  return *body_;
}

// The start time is tested as well as the path flag because InitAudio and InitCamera mark the
// enter path as present before any enter has started.
bool ZVCKeyPointReportModule::EnterStarted() const {
  return body_ && body_->has_msg_path_enter_room &&
         body_->msg_path_enter_room.has_uint64_start_time;
}

// Decided by the end time alone; the result code is not looked at. The reenter steps use this as
// their gate.
bool ZVCKeyPointReportModule::Entered() const {
  return EnterStarted() && body_->msg_path_enter_room.has_uint64_end_time;
}

user_info ZVCKeyPointReportModule::RemoteUserInfo(uint64_t tinyId) const {
  user_info info;
  info.set_tinyid(tinyId);
  // The role stored is the local user's own. FindOrAddPath compares it too, so after a role switch
  // the same remote user gets a second path record.
  info.set_role(local_role_);
  auto it = all_users_.find(std::to_string(tinyId));
  if (it != all_users_.end()) info.set_identifier(it->second.identifier);
  return info;
}

void ZVCKeyPointReportModule::init(const std::string& path) {
  Lock lock(mutex_);
  init_path_ = path;
  Record({Call::kInit, 0, 0});
  // The path and the call are noted even when a cache is already open, but its packets must not be
  // queued a second time.
  if (cache_.is_open()) return;
  if (!zvf_open_mmap_file(path.c_str(), 512, cache_)) {
    KP_LOG(kLevelError, "SSO REPORT: cache file unusable, reports are kept in memory only");
    return;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(cache_.data());
  const size_t size = cache_.size();
  // The file is a run of packets, each behind a 4-byte length. With lengths 100 and 50 the first
  // packet fills bytes 4 to 103, the next length stands at 104, its packet fills 108 to 157, and
  // reading goes on at 158.
  size_t offset = 0;
  while (offset + 4 <= size) {
    const uint32_t count = ZVCBuffer::bytes_to_uint32(data + offset);
    // A zero length marks the end, as the unused part of a new file is zero. The loop condition
    // keeps size - offset - 4 from going below zero, and comparing this way round avoids an
    // overflow with a huge length. A cut-off last packet ends the loading; those before it are
    // kept.
    if (count == 0 || count > size - offset - 4) break;
    pending_.emplace_back(data + offset + 4, count);
    offset += 4 + count;
  }
  KP_LOG(kLevelInfo, "SSO REPORT: %d cached report(s) loaded", static_cast<int>(pending_.size()));
}

std::string ZVCKeyPointReportModule::initPathForTesting() {
  Lock lock(mutex_);
  return init_path_;
}

void ZVCKeyPointReportModule::tagKeyPointStart(int32_t id, int64_t time) {
  Lock lock(mutex_);
  // Resolved before Record, so the test record shows the actual time and not -1.
  if (time == -1) time = static_cast<int64_t>(zvf_gettickcount());
  Record({Call::kStart, id, time});
  tagKeyPointStartInternal(id, time);
}

// Runs with mutex_ held. Only EnterRoom uses the timestamp passed in; the other steps take the
// current tick.
void ZVCKeyPointReportModule::tagKeyPointStartInternal(int32_t kp, int64_t timestamp) {
  // The previous stay is closed before the body reference is taken below, since a reference taken
  // earlier could outlive the body it points to.
  if (kp == KP(ZVEKeyPoint::EnterRoom)) sendEndReport();
  KeyPointReqBody& body = EnsureBody();
  const uint64_t now = zvf_gettickcount();
  path_enter_room& enter = body.msg_path_enter_room;
  // True between the start and the end of an enter. The token, address and enter-room requests are
  // tied to it, so requests made later in the stay do not alter the enter figures.
  const bool enterOpen = EnterStarted() && !enter.has_uint64_end_time;
  auto ensureEnter = [&] { body.has_msg_path_enter_room = true; };
  auto ensureExit = [&] { body.has_msg_path_exit_room = true; };
  path_exit_room& exit = body.msg_path_exit_room;
  switch (kp) {
    case KP(ZVEKeyPoint::EnterRoom):
      ensureEnter();
      // The first start wins here and in the other enter and exit steps, so a repeated call does
      // not shorten the measured time.
      if (!enter.has_uint64_start_time) enter.set_uint64_start_time(static_cast<uint64_t>(timestamp));
      break;
    case KP(ZVEKeyPoint::InitAudio):
      ensureEnter();
      if (!enter.has_uint64_init_audio_start_time) enter.set_uint64_init_audio_start_time(now);
      break;
    case KP(ZVEKeyPoint::InitCamera):
      ensureEnter();
      if (!enter.has_uint64_init_camera_start_time) enter.set_uint64_init_camera_start_time(now);
      break;
    case KP(ZVEKeyPoint::RequestToken):
      if (enterOpen && !enter.has_uint64_send_request_token_cmd_start_time) {
        enter.set_uint64_send_request_token_cmd_start_time(now);
      }
      break;
    case KP(ZVEKeyPoint::RequestAccIp):
      if (enterOpen && !enter.has_uint64_send_request_acc_ip_cmd_start_time) {
        enter.set_uint64_send_request_acc_ip_cmd_start_time(now);
      }
      break;
    case KP(ZVEKeyPoint::RequestEnterRoom):
      if (enterOpen && !enter.has_uint64_send_request_enter_room_cmd_start_time) {
        enter.set_uint64_send_request_enter_room_cmd_start_time(now);
      }
      break;
    case KP(ZVEKeyPoint::FirstVideoSent):
      ensureEnter();
      // Needs a started enter but not an open one, because the first frame may well be sent after
      // the enter has ended.
      if (enter.has_uint64_start_time && !enter.has_uint64_send_first_video_frame_time) {
        enter.set_uint64_send_first_video_frame_time(now);
      }
      break;
    case KP(ZVEKeyPoint::FirstUserList):
      ensureEnter();
      if (enter.has_uint64_start_time && !enter.has_uint64_recv_userlist_time) {
        enter.set_uint64_recv_userlist_time(now);
      }
      break;
    case KP(ZVEKeyPoint::ExitRoom):
      ensureExit();
      if (!exit.has_uint64_start_time && enter.has_uint64_start_time) {
        exit.set_uint64_start_time(now);
        // Runs from the enter start to the exit start. Unsigned 32-bit subtraction stays right
        // when the low half of the tick wraps: a start of 4294967290 and a now of 4294967310,
        // whose low half is 14, give 20. Spans of 2^32 ms, about 49.7 days, or more cannot be told
        // apart from shorter ones.
        joining_duration_ = static_cast<uint32_t>(now) - static_cast<uint32_t>(enter.uint64_start_time);
      }
      break;
    case KP(ZVEKeyPoint::RequestExitRoom):
      ensureExit();
      if (!exit.has_uint64_send_request_exit_room_cmd_start_time && enter.has_uint64_start_time) {
        exit.set_uint64_send_request_exit_room_cmd_start_time(now);
      }
      break;
    case KP(ZVEKeyPoint::UninitAudio):
      ensureExit();
      if (!exit.has_uint64_uninit_audio_start_time) exit.set_uint64_uninit_audio_start_time(now);
      break;
    case KP(ZVEKeyPoint::UninitVideo):
      ensureExit();
      if (!exit.has_uint64_uninit_video_start_time) exit.set_uint64_uninit_video_start_time(now);
      break;
    case KP(ZVEKeyPoint::ReenterRoom):
      // A reenter that was never ended is filed without an end time instead of being lost when the
      // new one takes its place.
      if (reenter_) addPathReenterRoom(reenter_);
      reenter_ = std::make_shared<PathReenterRoom>();
      reenter_->set_uint64_start_time(now);
      break;
    case KP(ZVEKeyPoint::ReenterAccIp):
      // Unlike the enter steps this has no first-wins check, so a retry within the same reenter
      // overwrites the start time.
      if (Entered() && reenter_) reenter_->set_uint64_send_request_acc_ip_cmd_start_time(now);
      break;
    case KP(ZVEKeyPoint::ReenterEnterRoom):
      if (Entered() && reenter_) reenter_->set_uint64_send_request_enter_room_cmd_start_time(now);
      break;
    default:
      break;
  }
}

void ZVCKeyPointReportModule::tagKeyPointEnd(int32_t id, int32_t code) {
  Lock lock(mutex_);
  Record({Call::kEnd, id, code});
  tagKeyPointEndInternal(id, code);
}

// Runs with mutex_ held and may call itself for the reenter steps. Those inner calls bypass
// tagKeyPointEnd, so the test record holds only what callers sent.
void ZVCKeyPointReportModule::tagKeyPointEndInternal(int32_t kp, int32_t code) {
  KeyPointReqBody& body = EnsureBody();
  const uint64_t now = zvf_gettickcount();
  path_enter_room& enter = body.msg_path_enter_room;
  path_exit_room& exit = body.msg_path_exit_room;
  const bool enterOpen = EnterStarted() && !enter.has_uint64_end_time;
  switch (kp) {
    case KP(ZVEKeyPoint::EnterRoom): {
      // An end without a start, or a second end, changes nothing.
      if (!enterOpen) return;
      enter.set_uint64_end_time(now);
      enter.set_int32_end_ret(code);
      // After a successful enter the body stays open to collect the rest of the stay; a failed one
      // is reported at once below.
      if (code == 0) return;
      // The code of the request that failed replaces the general one, the earlier request first.
      // With code 1, an address result of 0 and an enter-room result of -5, the stored result is
      // -5. If neither request failed, the caller's code stays.
      if (enter.has_int32_send_request_acc_ip_cmd_ret && enter.int32_send_request_acc_ip_cmd_ret != 0) {
        enter.set_int32_end_ret(enter.int32_send_request_acc_ip_cmd_ret);
      } else if (enter.has_int32_send_request_enter_room_cmd_ret &&
                 enter.int32_send_request_enter_room_cmd_ret != 0) {
        enter.set_int32_end_ret(enter.int32_send_request_enter_room_cmd_ret);
      }
      sendEndReport();
      return;
    }
    case KP(ZVEKeyPoint::InitAudio):
      body.has_msg_path_enter_room = true;
      if (!enter.has_uint64_init_audio_end_time) {
        enter.set_uint64_init_audio_end_time(now);
        enter.set_int32_init_audio_ret(code);
      }
      return;
    case KP(ZVEKeyPoint::InitCamera):
      body.has_msg_path_enter_room = true;
      if (!enter.has_uint64_init_camera_end_time) {
        enter.set_uint64_init_camera_end_time(now);
        enter.set_int32_init_camera_ret(code);
      }
      return;
    case KP(ZVEKeyPoint::RequestToken):
      // An end counts only after its start. A repeated end overwrites the earlier one while the
      // enter is still open.
      if (enterOpen && enter.has_uint64_send_request_token_cmd_start_time) {
        enter.set_uint64_send_request_token_cmd_end_time(now);
        enter.set_int32_send_request_token_cmd_ret(code);
      }
      return;
    case KP(ZVEKeyPoint::RequestAccIp):
      if (enterOpen && enter.has_uint64_send_request_acc_ip_cmd_start_time) {
        enter.set_uint64_send_request_acc_ip_cmd_end_time(now);
        enter.set_int32_send_request_acc_ip_cmd_ret(code);
      }
      return;
    case KP(ZVEKeyPoint::RequestEnterRoom):
      if (enterOpen && enter.has_uint64_send_request_enter_room_cmd_start_time) {
        enter.set_uint64_send_request_enter_room_cmd_end_time(now);
        enter.set_int32_send_request_enter_room_cmd_ret(code);
      }
      return;
    case KP(ZVEKeyPoint::RequestExitRoom):
      body.has_msg_path_exit_room = true;
      // Only the first answer counts, and only for a stay that has a start time, so a late
      // duplicate cannot send a second report from the same body.
      if (exit.has_uint64_send_request_exit_room_cmd_end_time || !enter.has_uint64_start_time) return;
      exit.set_uint64_send_request_exit_room_cmd_end_time(now);
      exit.set_int32_send_request_exit_room_cmd_ret(code);
      exit.set_uint64_end_time(now);
      // The overall result is reduced to 0 or 1; the exact code is kept in the request's own
      // result above.
      exit.set_int32_end_ret(code != 0 ? 1 : 0);
      // Sent last, once the times and results of the exit are all in the body.
      sendEndReport();
      return;
    case KP(ZVEKeyPoint::UninitAudio):
      body.has_msg_path_exit_room = true;
      if (!exit.has_uint64_uninit_audio_end_time) {
        exit.set_uint64_uninit_audio_end_time(now);
        exit.set_int32_uninit_audio_ret(code);
      }
      return;
    case KP(ZVEKeyPoint::UninitVideo):
      body.has_msg_path_exit_room = true;
      if (!exit.has_uint64_uninit_video_end_time) {
        exit.set_uint64_uninit_video_end_time(now);
        exit.set_int32_uninit_video_ret(code);
      }
      return;
    case KP(ZVEKeyPoint::ReenterRoom):
      if (!Entered() || !reenter_) return;
      reenter_->set_uint64_end_time(now);
      reenter_->set_int32_end_ret(code);
      addPathReenterRoom(reenter_);
      // With the record filed and the pointer cleared, a second end finds no running reenter and
      // returns early.
      reenter_.reset();
      return;
    case KP(ZVEKeyPoint::ReenterAccIp):
      if (!Entered() || !reenter_) return;
      reenter_->set_uint64_send_request_acc_ip_cmd_end_time(now);
      reenter_->set_int32_send_request_acc_ip_cmd_ret(code);
      // A failed address request ends the whole reenter with its code. On success the record stays
      // open for the enter-room request.
      if (code != 0) tagKeyPointEndInternal(KP(ZVEKeyPoint::ReenterRoom), code);
      return;
    case KP(ZVEKeyPoint::ReenterEnterRoom):
      if (!Entered() || !reenter_) return;
      reenter_->set_uint64_send_request_enter_room_cmd_end_time(now);
      reenter_->set_int32_send_request_enter_room_cmd_ret(code);
      // The enter-room answer is the last step, so it ends the reenter whether it succeeded or
      // failed.
      tagKeyPointEndInternal(KP(ZVEKeyPoint::ReenterRoom), code);
      return;
    default:
      return;
  }
}

void ZVCKeyPointReportModule::addPathReenterRoom(std::shared_ptr<PathReenterRoom> record) {
  if (!record) return;
  // The first ten records are kept; a later one is only written to the log.
  if (finished_reenters_.size() >= kMaxFinishedReenters) {
    KP_LOG(kLevelInfo, "Abandom Reenter Path: %s", record->toString().c_str());
    return;
  }
  finished_reenters_.push_back(std::move(record));
}

bool ZVCKeyPointReportModule::isReenteringRoom() {
  Lock lock(mutex_);
  return Entered() && reenter_ != nullptr;
}

void ZVCKeyPointReportModule::setBasicInfo(int32_t type, int value) {
  Lock lock(mutex_);
  Record({Call::kBasicInfo, type, value});
  KeyPointReqBody& body = EnsureBody();
  body.has_msg_basic_info = true;
  switch (type) {
    case static_cast<int32_t>(ZVEBasicInfoType::Background):
      in_background_ = value != 0;
      // The tick is not cleared on return to the foreground, so the first-render check can still
      // tell that the app went to the background during the wait.
      if (value == 1) background_tick_ = zvf_gettickcount();
      break;
    case static_cast<int32_t>(ZVEBasicInfoType::ClientIp):
      body.set_uint32_client_ip(static_cast<uint32_t>(value));
      // The address goes into the stay and also into a running reenter, which has its own copy.
      if (Entered() && reenter_) reenter_->set_uint32_client_ip(static_cast<uint32_t>(value));
      break;
    case static_cast<int32_t>(ZVEBasicInfoType::InfoClientIp):
      body.set_uint32_info_client_ip(static_cast<uint32_t>(value));
      break;
    case static_cast<int32_t>(ZVEBasicInfoType::TaskCost):
      // The report gets the value handed back by the table, not the raw cost just passed in.
      body.msg_basic_info.set_avg_task_cost(static_cast<uint32_t>(
          tables_.setAndGetAvgValue(local_tiny_id_, 5000400, static_cast<uint32_t>(value))));
      break;
    default:
      break;
  }
}

void ZVCKeyPointReportModule::setErrorCode(int32_t code) {
  Lock lock(mutex_);
  Record({Call::kErrorCode, 0, code});
  // A full set takes no further codes, but the two flags below are still raised, so a hardware
  // codec failure is noticed even after ten other codes.
  if (error_codes_.size() < kMaxErrorCodes) error_codes_.insert(code);
  if (code == 1103) hw_encode_failed_ = true;
  if (code == 2106) hw_decode_failed_ = true;
}

void ZVCKeyPointReportModule::tagKeyPoint(uint32_t seq, int32_t id, int32_t phase, uint64_t time,
                                          int32_t code) {
  Lock lock(mutex_);
  Record({Call::kSequenced, id, phase});
  std::vector<publish_cdn_info>& steps = EnsureBody().msg_path_publish_cdn.publish_cdn_info;
  auto it = std::find_if(steps.begin(), steps.end(),
                         [seq](const publish_cdn_info& s) { return s.uint32_seq == seq; });
  if (it == steps.end()) {
    publish_cdn_info step;
    step.set_uint32_seq(seq);
    steps.push_back(step);
    // push_back may move the elements and invalidate the iterator, so it is taken anew.
    it = steps.end() - 1;
  }
  if (id != KP(ZVEKeyPoint::StartPublishCdn) && id != KP(ZVEKeyPoint::StopPublishCdn)) return;
  // Phase 1 is the start; any other phase counts as the end and carries the result code.
  if (phase == 1) {
    it->set_uint64_start_time(time);
  } else {
    it->set_uint64_end_time(time);
    it->set_int32_end_ret(code);
  }
  it->set_uint32_optype(id == KP(ZVEKeyPoint::StartPublishCdn) ? 1 : 2);
}

namespace {

// The path record of (tinyId, role) in `paths`, appended when missing.
template <class Path>
Path& FindOrAddPath(std::vector<Path>& paths, const user_info& who) {
  // The returned reference points into the vector and is good only until the next append, so
  // callers must not hold it across another call.
  for (Path& path : paths) {
    if (path.msg_user_info.tinyid == who.tinyid && path.msg_user_info.role == who.role) return path;
  }
  Path path;
  path.set_msg_user_info(who);
  paths.push_back(path);
  return paths.back();
}

}  // namespace

void ZVCKeyPointReportModule::tagKeyPointVideo(const std::string& tinyIdText, int32_t id) {
  uint64_t tiny = 0;
  // Parsed before the lock is taken, so a refused text leaves no trace in the test record either.
  if (!ParseTinyId(tinyIdText, &tiny)) return;
  Lock lock(mutex_);
  Record({Call::kRemoteVideo, id, static_cast<int64_t>(tiny)});
  const uint64_t now = zvf_gettickcount();
  auto entry = entry_users_.find(tinyIdText);
  if (entry == entry_users_.end()) {
    // The user is not known as present at entry, so the tick is parked under a key made from the
    // key point: 32001 gives 3200102 and 32002 gives 3200202, the keys the frame and decode cases
    // below read back.
    tables_.setState(tiny, static_cast<uint32_t>(id) * 100 + 2, now);
    return;
  }
  // Bit 1 is the main video; without it no video path is kept for the user.
  if ((entry->second.videoState & 1) == 0) return;
  path_recv_video& path = FindOrAddPath(EnsureBody().path_recv_video, RemoteUserInfo(tiny));
  switch (id) {
    case KP(ZVEKeyPoint::VideoFirstPacket):
      if (!path.has_uint64_recv_first_udt_pkg_time) {
        path.set_uint64_recv_first_udt_pkg_time(now);
      } else if (!path.has_uint64_render_first_frame_time) {
        // The zero leaves the field marked as set, so the fallbacks below do not refill it, and
        // their tests for a nonzero packet time keep the later steps from being stamped.
        path.set_uint64_recv_first_udt_pkg_time(0);  // repeated before a render: void
      }
      break;
    case KP(ZVEKeyPoint::VideoFirstFrame):
      if (!path.has_uint64_recv_first_udt_pkg_time) {
        // Picks up a packet tick parked before the user was known. If that is 0, the packet time
        // counts as void and this step is not stamped.
        path.set_uint64_recv_first_udt_pkg_time(tables_.state(tiny, 3200102));
      }
      if (!path.has_uint64_reassemble_first_frame_time && path.uint64_recv_first_udt_pkg_time != 0) {
        path.set_uint64_reassemble_first_frame_time(now);
      }
      break;
    case KP(ZVEKeyPoint::VideoFirstDecode):
      if (!path.has_uint64_recv_first_udt_pkg_time) {
        path.set_uint64_recv_first_udt_pkg_time(tables_.state(tiny, 3200102));
      }
      if (!path.has_uint64_reassemble_first_frame_time) {
        path.set_uint64_reassemble_first_frame_time(tables_.state(tiny, 3200202));
      }
      if (!path.has_uint64_decode_first_frame_time && path.uint64_recv_first_udt_pkg_time != 0) {
        path.set_uint64_decode_first_frame_time(now);
      }
      break;
    case KP(ZVEKeyPoint::VideoFirstRender): {
      const uint64_t start = tables_.state(tiny, kMainRequestTick);
      const uint64_t voided = tables_.state(tiny, kMainRenderVoid);
      auto user = all_users_.find(tinyIdText);
      // The full user list is preferred because adding a user again outside the enter answer
      // refreshes the tick there only.
      const uint64_t addTick = user != all_users_.end() ? user->second.addTick : entry->second.addTick;
      // The render counts if a request tick is known, nothing voided it, the app did not go to the
      // background between request and render, and the request came soon enough after the user was
      // added. Added at 10000 and rendered at 12000, a request at 11400 passes, one at 11600
      // exceeds 11500 and fails, and a background tick of 11500 spoils the request at 11400.
      const bool valid = start != 0 && voided == 0 &&
                         (background_tick_ <= start || background_tick_ >= now) &&
                         start <= addTick + kRenderStartSlackMs;
      if (valid) {
        if (!path.has_uint64_render_first_frame_time && path.uint64_recv_first_udt_pkg_time != 0) {
          path.set_uint64_render_first_frame_time(now);
        }
      } else {
        // The mark is kept in the state table, so later renders fail the check above for as long
        // as it stays there. Clearing the three flags takes the partial times out of the path.
        tables_.setState(tiny, kMainRenderVoid, 1);
        path.has_uint64_recv_first_udt_pkg_time = false;
        path.has_uint64_reassemble_first_frame_time = false;
        path.has_uint64_decode_first_frame_time = false;
      }
      break;
    }
    default:
      break;
  }
}

void ZVCKeyPointReportModule::tagKeyPointAudio(const std::string& tinyIdText, int32_t id) {
  uint64_t tiny = 0;
  if (!ParseTinyId(tinyIdText, &tiny)) return;
  Lock lock(mutex_);
  Record({Call::kRemoteAudio, id, static_cast<int64_t>(tiny)});
  auto entry = entry_users_.find(tinyIdText);
  // Bit 8 is audio. Unlike the video milestones, an audio one for a user not noted at entry is
  // dropped and not parked.
  if (entry == entry_users_.end() || (entry->second.videoState & 8) == 0) return;
  const uint64_t now = zvf_gettickcount();
  path_recv_audio& path = FindOrAddPath(EnsureBody().path_recv_audio, RemoteUserInfo(tiny));
  if (id == KP(ZVEKeyPoint::AudioFirstPlay)) {
    if (!path.has_uint64_play_first_frame_time && path.uint64_recv_first_udt_pkg_time != 0) {
      path.set_uint64_play_first_frame_time(now);
    }
  } else if (id == KP(ZVEKeyPoint::AudioFirstPacket)) {
    if (!path.has_uint64_recv_first_udt_pkg_time) {
      path.set_uint64_recv_first_udt_pkg_time(now);
    } else if (!path.has_uint64_play_first_frame_time) {
      // As for video, a packet repeated before the first play voids the time, and the nonzero test
      // above then keeps the play from being stamped.
      path.set_uint64_recv_first_udt_pkg_time(0);
    }
  }
}

void ZVCKeyPointReportModule::setReenterRoomReason(uint32_t reason) {
  Lock lock(mutex_);
  fields_.reenterReason = reason;
  if (Entered() && reenter_) reenter_->set_uint32_reenter_reason(reason);
}

void ZVCKeyPointReportModule::setLocalUserInfo(const std::string& userId, uint64_t tinyId) {
  Lock lock(mutex_);
  fields_.localUserId = userId;
  fields_.localTinyId = tinyId;
  local_user_id_ = userId;
  local_tiny_id_ = tinyId;
}

void ZVCKeyPointReportModule::setLocalUserRole(uint32_t role) {
  Lock lock(mutex_);
  fields_.localRole = role;
  // Runs before the new role is stored, so the check still sees the old one. The first assignment,
  // from 0, is no switch and triggers nothing.
  if (local_role_ != 0 && role != local_role_) checkBlackScreenAndSilent(false);
  local_role_ = role;
}

void ZVCKeyPointReportModule::setAccServerIP(uint32_t ip, uint32_t port) {
  Lock lock(mutex_);
  fields_.accIp = ip;
  fields_.accPort = port;
  acc_ip_ = ip;
  acc_port_ = port;
  if (Entered() && reenter_) {
    reenter_->set_uint32_acc_ip(ip);
    reenter_->set_uint32_acc_port(port);
  }
}

void ZVCKeyPointReportModule::setRoomInfo(const std::string& roomId) {
  Lock lock(mutex_);
  fields_.roomId = roomId;
  room_id_ = roomId;
}

void ZVCKeyPointReportModule::addRemoteUserInfo(const std::string& userId, uint64_t tinyId,
                                                uint32_t videoState, bool inEnterAnswer) {
  Lock lock(mutex_);
  fields_.remoteUsers[tinyId] = userId;
  if (inEnterAnswer) fields_.entryUsers.insert(tinyId);
  // The item takes the current tick, so adding a known user again restarts the time its first
  // render is judged by.
  const remoteUserItem item{userId, videoState, zvf_gettickcount()};
  const std::string key = std::to_string(tinyId);
  all_users_[key] = item;
  // A user who joins later is left out of entry_users_, and the first-media paths are kept only
  // for users in it.
  if (inEnterAnswer) entry_users_[key] = item;
}

void ZVCKeyPointReportModule::removeRemoteUserInfo(uint64_t tinyId) {
  Lock lock(mutex_);
  fields_.remoteUsers.erase(tinyId);
  fields_.entryUsers.erase(tinyId);
  const std::string key = std::to_string(tinyId);
  all_users_.erase(key);
  // Once removed here, a user has its video milestones parked again and its audio ones dropped
  // until an enter answer lists it anew.
  entry_users_.erase(key);
}

void ZVCKeyPointReportModule::setCpu(uint32_t appCpu, uint32_t sysCpu) {
  Lock lock(mutex_);
  fields_.appCpu = appCpu;
  fields_.sysCpu = sysCpu;
  // Filed under the local tiny id of the moment, so loads reported before setLocalUserInfo go
  // under the earlier id, 0 at first.
  tables_.setAndGetAvgValue(local_tiny_id_, 40001200, appCpu);
  tables_.setAndGetAvgValue(local_tiny_id_, 40001300, sysCpu);
}

void ZVCKeyPointReportModule::setDeviceInfo(const KIVOBasicInfo& info) {
  Lock lock(mutex_);
  device_info_ = info;
  // The single members repeat parts of the description, so a field added to one side needs adding
  // to the other; device_info_ keeps the whole for the test getter.
  os_type_ = info.osType;
  sdk_app_id_ = info.appId;
  device_name_ = info.deviceName;
  os_version_ = info.osVersion;
  sdk_version_ = info.sdkVersion;
  package_name_ = info.packageName;
  framework_ = info.frameworkType;
  scene_ = info.scene;
}

KIVOBasicInfo ZVCKeyPointReportModule::deviceInfoForTesting() {
  Lock lock(mutex_);
  return device_info_;
}

ZVCKeyPointReportModule::Fields ZVCKeyPointReportModule::fieldsForTesting() {
  Lock lock(mutex_);
  return fields_;
}

std::vector<ZVCKeyPointReportModule::Call> ZVCKeyPointReportModule::callsForTesting() {
  Lock lock(mutex_);
  return calls_;
}

std::vector<int32_t> ZVCKeyPointReportModule::errorCodesForTesting() {
  Lock lock(mutex_);
  return {error_codes_.begin(), error_codes_.end()};
}

// Device facts, room id, packet sequence number and the open cache file handle keep their values,
// so a test that depends on them has to set them itself.
void ZVCKeyPointReportModule::clearForTesting() {
  Lock lock(mutex_);
  calls_.clear();
  fields_ = Fields();
  error_codes_.clear();
  tables_.clearAll();
  body_.reset();
  reenter_.reset();
  finished_reenters_.clear();
  all_users_.clear();
  entry_users_.clear();
  local_tiny_id_ = 0;
  local_role_ = 0;
  local_user_id_.clear();
  acc_ip_ = acc_port_ = 0;
  joining_duration_ = 0;
  hw_decode_failed_ = hw_encode_failed_ = false;
  background_tick_ = 0;
  in_background_ = false;
  pending_.clear();
  in_flight_.Clear();
  has_in_flight_ = false;
  send_busy_ = false;
  send_tick_ = 0;
  ++request_id_;  // an answer still on its way is stale now
  hold_sending_ = false;
  // Comes after the queue has been emptied, so the write works from the cleared state.
  writeEventsToFile();
}

bool ZVCKeyPointReportModule::bodyForTesting(KeyPointReqBody* out) {
  Lock lock(mutex_);
  if (!body_) return false;
  *out = *body_;
  return true;
}

std::vector<ZVCopyOnWriteBuffer> ZVCKeyPointReportModule::pendingPacketsForTesting() {
  Lock lock(mutex_);
  return {pending_.begin(), pending_.end()};
}

bool ZVCKeyPointReportModule::sendBusyForTesting() {
  Lock lock(mutex_);
  return send_busy_;
}

uint64_t ZVCKeyPointReportModule::stateForTesting(uint64_t id, uint32_t key) {
  Lock lock(mutex_);
  return tables_.state(id, key);
}

size_t ZVCKeyPointReportModule::finishedReentersForTesting() {
  Lock lock(mutex_);
  return finished_reenters_.size();
}

KeyPointQualityTables ZVCKeyPointReportModule::qualityTablesForTesting() {
  Lock lock(mutex_);
  return tables_;
}

void ZVCKeyPointReportModule::closeCacheForTesting() {
  Lock lock(mutex_);
  // The queue is left alone, so a following init appends the packets it loads behind those still
  // waiting.
  zvf_close_mmap_file(cache_);
}

void ZVCKeyPointReportProxy::tagKeyPointStart(int32_t kp) {
  // The -1 is replaced by the current tick inside the module.
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(kp, -1);
}

void ZVCKeyPointReportProxy::tagKeyPointStart(int32_t kp, int64_t timestamp) {
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(kp, timestamp);
}

void ZVCKeyPointReportProxy::tagKeyPointEnd(int32_t kp, int32_t errCode) {
  ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kp, errCode);
}

void ZVCKeyPointReportProxy::tagKeyPointVideo(const char* tinyId, int32_t kp) {
  // Building a std::string from a null pointer is undefined behaviour, so the check has to come
  // before the implicit conversion in the call below.
  if (tinyId == nullptr) return;
  ZVCKeyPointReportModule::getInstance()->tagKeyPointVideo(tinyId, kp);
}

void ZVCKeyPointReportProxy::setRemoteQuality(const char* tinyId, int32_t type, uint64_t value,
                                              uint32_t streamType) {
  if (tinyId == nullptr) return;
  ZVCKeyPointReportModule::getInstance()->setRemoteQuality(tinyId, type, value,
                                                           static_cast<KivoStreamType>(streamType));
}

void ZVCKeyPointReportProxy::setErrorCode(int32_t code) {
  ZVCKeyPointReportModule::getInstance()->setErrorCode(code);
}

void ZVCKeyPointReportProxy::setLocalQuality(int32_t type, uint32_t value, uint32_t streamType) {
  ZVCKeyPointReportModule::getInstance()->setLocalQuality(type, value,
                                                          static_cast<KivoStreamType>(streamType));
}

}  // namespace zvmorvik
