/*
 * Decides for each frame whether its reference is available: it is passed to the callback, stashed
 * until the reference turns up, or dropped. checkRefFrame is the entry; checkRefFrameGeneric gives
 * the verdict, and each frame passed on triggers another look at the stash. A reference counts as
 * available only after getRpsAckInfo has been called with its id, as nothing else fills decoded_.
 * Without that call, dependent frames stay in the stash and key frame requests follow.
 */
#include "transport/kivo_ref_finder.h"

#include <string>

#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"

#define REF_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

bool IsRpsProfile(int32_t profile) { return profile >= 11 && profile <= 13; }
// Intra frames need no other frame, so they must carry a reference distance of 0.
bool IsIntra(int32_t frameType) { return frameType == 0 || frameType == 8; }
constexpr int32_t kFrameTypeIdr = 0;
constexpr int32_t kFrameTypeNoOrderCheck = 6;

}  // namespace

KIVORefFinder::KIVORefFinder(OnRefFinderCallback* callback) : callback_(callback) {}

bool KIVORefFinder::requestKeyFrame() {
  // One request per interval: a key frame needs a round trip and its own
  // transfer to arrive, and every frame in between would ask again; each
  // request the sender honours costs a key frame.
  const uint64_t now = zvf_gettickcount();
  // Zero means no request was made yet. reset() does not clear this time, so repeated resets
  // cannot get round the interval.
  if (last_key_request_ms_ != 0 && now - last_key_request_ms_ < kKeyFrameRequestIntervalMs) return false;
  last_key_request_ms_ = now;
  if (callback_) callback_->onRequestKeyFrame();
  return true;
}

// Counts frames since the last one passed on and asks for a key frame when there are too many.
void KIVORefFinder::checkRefFrame(const ZVSVideoFrame& frame) {
  const int32_t before = frames_without_output_++;
  if (before >= kKeyFrameRequestAfter && requestKeyFrame()) {
    REF_LOG(kLevelError, "RPS[E] play: cache too many frame without output. request key frame now, tinyid[%llu]",
            static_cast<unsigned long long>(tiny_id_));
    // Halved rather than cleared, so if output stays away the next request needs fewer frames than
    // the first.
    frames_without_output_ /= 2;
  }
  // The check writes the unwrapped id into the frame, so it works on a copy.
  ZVSVideoFrame copy = frame;
  const int result = checkRefFrameGeneric(&copy, false);
  if (result == kDecodable) {
    frames_without_output_ = 0;
    // The frame goes out before the stash is retried, so that its id can be recorded by then;
    // otherwise frames that refer to it would not be released in this pass.
    if (callback_) callback_->OnCompleteFrame(copy);
    retryStashedFrames();
  } else if (result == kStash) {
    // New frames enter at the front, so a full stash gives up the one that has waited longest.
    if (stash_.size() >= kMaxStash) stash_.pop_back();
    stash_.push_front(std::move(copy));
  }
}

// Joins the GOP index and the low 8 bits of the frame index into one number, 3 and 5 giving 773,
// and unwraps it so that ids keep growing when the GOP index starts over. It changes the
// unwrapper's state, so it should run once per frame.
uint64_t KIVORefFinder::UnwrapFrameId(const ZVSVideoFrame& frame) {
  const uint64_t value = static_cast<uint64_t>(frame.gop_frame_index & 0xFF) + 256 * uint64_t{frame.gop_index};
  const uint64_t id = id_offset_ + unwrapper_.Unwrap(value);
  last_unwrapped_ = id;
  return id;
}

// With retry set, the checks on profile, first IDR and order are skipped, since they follow the
// arrival of new frames and would misjudge an old one.
int KIVORefFinder::checkRefFrameGeneric(ZVSVideoFrame* frame, bool retry) {
  if (!retry) {
    const bool rps = IsRpsProfile(frame->profile_type);
    if (rps != rps_enabled_) {
      REF_LOG(kLevelInfo, "RPS[I] play: enableRPS = %d -> %d", rps_enabled_ ? 1 : 0, rps ? 1 : 0);
      rps_enabled_ = rps;
      reset();
    }
    if (rps_enabled_) {
      const uint64_t now = zvf_gettickcount();
      // Zero marks a fresh start; the clock then runs from this frame, not from time 0, which
      // would raise the warning at once.
      if (last_ack_time_ == 0) last_ack_time_ = now;
      if (now - last_ack_time_ >= kAckSlowMs) {
        REF_LOG(kLevelWarn,
                "RPS[W] play: rps ack send too slowly! lasAckTime=%llu, curTime=%llu, lastAckFrameIndex=%llu, "
                "curGopIndex=%u, curFrameIndex=%lld",
                static_cast<unsigned long long>(last_ack_time_), static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(last_ack_id_), frame->gop_index,
                static_cast<long long>(frame->gop_frame_index));
      }
    }
    if (!first_idr_seen_) {
      if (frame->frame_type != kFrameTypeIdr) {
        // The frame is not rejected here: it still goes through the checks below, and one without
        // a reference distance can pass.
        requestKeyFrame();
      } else {
        first_idr_seen_ = true;
        REF_LOG(kLevelInfo, "RPS[I] play: get first IDR frame, tinyid = %llu",
                static_cast<unsigned long long>(tiny_id_));
        // reset() clears first_idr_seen_ but not this flag, so the first key frame is reported
        // once even if a profile change starts the search again.
        if (!first_idr_reported_) {
          first_idr_reported_ = true;
          const std::string user = std::to_string(tiny_id_);
          const auto stream = static_cast<KivoStreamType>(frame->stream_type);
          ZVCEventRecorder::getInstance()->addEventMsg(user, static_cast<ZVEEventID>(5006), ZVCEventRecorder::kNoParam,
                                                       ZVCEventRecorder::kNoParam, "", stream);
          ZVCKeyPointReportModule::getInstance()->setRemoteQuality(user, 40028, 0, stream);
          if (frame->stream_type == 2) ZVCKeyPointReportModule::getInstance()->tagKeyPointVideo(user, 32002);
        }
      }
    }
  }
  if (frame->gop_index == 0) {
    REF_LOG(kLevelError, "RPS[E] play: gopIndex can not be zero!");
    return kDrop;
  }
  const uint64_t distance = RefDistance(*frame);
  if (IsIntra(frame->frame_type) && distance != 0) {
    REF_LOG(kLevelError, "RPS[E] play: recv I frame with error reference!!! frameIndex = %u-%llu, gap = %llu",
            frame->gop_index, static_cast<unsigned long long>(frame->gop_frame_index),
            static_cast<unsigned long long>(distance));
    return kDrop;
  }
  // A stashed frame keeps the id it was given on its first check.
  if (!retry || frame->pid == 0) frame->pid = UnwrapFrameId(*frame);
  const uint64_t id = frame->pid;
  // Otherwise id - distance would wrap in the lookup below.
  if (id < distance) {
    REF_LOG(kLevelError, "RPS[E] play: Data exception: Reference frame overflow");
    return kDrop;
  }
  // Id and pts must move the same way. After id 600 with pts 9000, id 601 with pts 8000 means the
  // sequence has started over, so all state is cleared and the frame dropped. A late frame with
  // both values lower passes, and last_frame_id_ is 0 until a frame is accepted after a reset.
  if (!retry && frame->frame_type != kFrameTypeNoOrderCheck && last_frame_id_ != 0) {
    const bool id_up = id > last_frame_id_;
    const bool id_down = id < last_frame_id_;
    const bool pts_up = frame->pts > last_pts_;
    const bool pts_down = frame->pts < last_pts_;
    if ((id_up && pts_down) || (id_down && pts_up)) {
      REF_LOG(kLevelError, "RPS[E] play: frameId revert! reset. lastPID[%llu], curPID[%llu], lastPTS[%llu], curPTS[%u]",
              static_cast<unsigned long long>(last_frame_id_), static_cast<unsigned long long>(id),
              static_cast<unsigned long long>(last_pts_), frame->pts);
      reset();
      return kDrop;
    }
  }
  // Keeps the highest id and its pts, so late or retried frames do not move the comparison point
  // back.
  if (id > last_frame_id_) {
    last_frame_id_ = id;
    last_pts_ = frame->pts;
  }
  // Frame 605 with distance 2 needs id 603 in decoded_.
  if (distance == 0 || decoded_.count(id - distance) != 0) {
    frames_without_reference_ = 0;
    return kDecodable;
  }
  if (retry) return kStash;
  if (++frames_without_reference_ >= kNoReferenceLogEvery) {
    frames_without_reference_ = 0;
    REF_LOG(kLevelError, "RPS[E] play: recv frame without reference: frameIndex=%llu, refIndex=%llu, tinyid=%llu",
            static_cast<unsigned long long>(frame->gop_frame_index),
            static_cast<unsigned long long>(frame->ref_frame_index), static_cast<unsigned long long>(tiny_id_));
  }
  return kStash;
}

// Repeats until a pass releases nothing, because a released frame may be the reference of one
// already passed over. With 12 ahead of 11 in the stash and 12 depending on 11, the first pass
// frees 11 and the second 12, provided the callback leads to 11 being recorded.
void KIVORefFinder::retryStashedFrames() {
  bool progressed = true;
  while (progressed) {
    progressed = false;
    for (auto it = stash_.begin(); it != stash_.end();) {
      const int result = checkRefFrameGeneric(&*it, true);
      if (result == kDecodable) {
        ZVSVideoFrame frame = std::move(*it);
        it = stash_.erase(it);
        progressed = true;
        if (callback_) callback_->OnCompleteFrame(frame);
      } else if (result == kDrop) {
        it = stash_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Gives up stashed frames up to and including frameId and adds them to the drop count.
void KIVORefFinder::clearTo(uint64_t frameId) {
  uint32_t removed = 0;
  for (auto it = stash_.begin(); it != stash_.end();) {
    if (it->pid <= frameId) {
      it = stash_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed != 0) {
    dropped_frames_.fetch_add(removed);
    REF_LOG(kLevelWarn, "RPS[W] play: drop frame count without pop = %d, tinyid = %llu", static_cast<int>(removed),
            static_cast<unsigned long long>(tiny_id_));
  }
}

// Records frameId as decoded and fills in the acknowledgement for it, so this call is also what
// lets frames that depend on it pass.
bool KIVORefFinder::getRpsAckInfo(uint64_t frameId, uint32_t& gopIndex, uint32_t& frameIndex, uint32_t& count,
                                  uint16_t& bitmap) {
  while (decoded_.size() > kMaxDecodedIds - 1) decoded_.erase(decoded_.begin());
  decoded_.insert(frameId);
  // Adding 256 keeps the GOP index at 1 or more, as 0 is refused on receipt. For an id of 517,
  // below kIdCycle, v is 773, which is GOP 3, frame 5.
  const uint64_t v = frameId % kIdCycle + 256;
  gopIndex = static_cast<uint32_t>(v / 256);
  frameIndex = static_cast<uint32_t>(v % 256);
  count = 1;
  bitmap = 0;
  // Bit 15 stands for frameId itself and each lower bit for the id before it: with 517, 516 and
  // 514 recorded, the result is 0xD000. The second condition stops frameId - i from going below
  // zero.
  for (uint64_t i = 0; i < 16 && i <= frameId; ++i) {
    if (decoded_.count(frameId - i) != 0) bitmap = static_cast<uint16_t>(bitmap | (1u << (15 - i)));
  }
  if (rps_enabled_) {
    // Restarts the clock behind the slow acknowledgement warning in checkRefFrameGeneric.
    last_ack_time_ = zvf_gettickcount();
    last_ack_id_ = frameId;
  }
  return true;
}

// Forgets stash, references and order state, so frames that depend on earlier ones wait for new
// references. The drop count and last_unwrapped_ survive; the latter is needed for the offset
// below.
void KIVORefFinder::reset() {
  REF_LOG(kLevelInfo, "reset");
  stash_.clear();
  decoded_.clear();
  first_idr_seen_ = false;
  last_ack_time_ = 0;
  frames_without_output_ = 0;
  last_frame_id_ = 0;
  last_pts_ = 0;
  // The next id starts in the cycle after the one of the last id, so ids
  // keep growing across the reset.
  if (last_unwrapped_ != 0) id_offset_ = (last_unwrapped_ / kIdCycle) * kIdCycle;
  unwrapper_.Reset();
}

}  // namespace zvmorvik
