/*
 * Parses video packets, gathers them into one group per frame slice and passes a frame on once its
 * last slice is complete. Each packet makes the whole trip inside ReceiveUdtPkg: head, extension
 * items, group lookup, then a try at getting the frame out. A finished slice is noted in
 * delivered_ at once, but its group stays in groups_ until the other slices arrive or it is
 * evicted or aged out. ClearLocalCache has to be called regularly, since nothing else here removes
 * old delivered_ records.
 */
#include "transport/kivo_pkg_joiner.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "video/codec/zvs_video_frame.h"

#define JOIN_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr uint8_t kExtSlice = 1;
constexpr uint8_t kExtFecMatrix = 4;
// The count byte carries the number of items plus this base: 12 means two items. Values below 10
// or above 20 are read as no items, and the payload then starts right after the fixed head.
constexpr int kExtCountBase = 10;
constexpr int kMaxExtItems = 10;

}  // namespace

KIVOPkgJoiner::KIVOPkgJoiner() = default;
KIVOPkgJoiner::~KIVOPkgJoiner() = default;

// The six head bytes are packet index, raw count, FEC count, extension count, frame index and GOP
// index. At most one frame comes out per call, and the callback runs inside it.
void KIVOPkgJoiner::ReceiveUdtPkg(uint64_t receiveMs, bool isVersion3, uint64_t seq, const tagContrlPkgHead* head,
                                  const uint8_t* body, int length) {
  if (body == nullptr || length <= 0) {
    JOIN_LOG(kLevelWarn, "invalid params");
    return;
  }
  if (head == nullptr) {
    JOIN_LOG(kLevelWarn, "invalid pContrlPkgHead");
    return;
  }
  const uint64_t pts = head->timestamp;
  if (seq == 0 || pts == 0) {
    JOIN_LOG(kLevelInfo, " frame error! pts %lu, origin:%lu, seq:%lu, udtv3:%d", static_cast<unsigned long>(pts),
             static_cast<unsigned long>(head->timestamp), static_cast<unsigned long>(seq), isVersion3 ? 1 : 0);
  }
  // The head is read up to body[5], so at least six bytes are needed.
  if (length <= 5) {
    JOIN_LOG(kLevelWarn, "invalid pkg size, before parse RtpPackHead");
    return;
  }
  const int index = body[0];
  const int raw_count = body[1];
  const int fec_count = body[2];
  const int ext_count = body[3];
  const int frame_index = body[4];
  const int gop_index = body[5];
  if (raw_count > UdtPkgGroup::kMaxRawPkgs || fec_count > UdtPkgGroup::kMaxFecPkgs) {
    JOIN_LOG(kLevelWarn, "invalid udt pkg, nRawPkgCnt[%d], nFecPkgCnt[%d]!!!!!!!!", raw_count, fec_count);
    return;
  }
  // A raw count of zero would divide by zero, so the last ratio stays. Ten raw and two FEC packets
  // give 20.
  if (raw_count != 0) {
    fec_ratio_ = static_cast<uint32_t>(static_cast<float>(fec_count) * 100.0f / static_cast<float>(raw_count));
  }
  int at = kRtpHeadBytes;
  if (at >= length) {
    JOIN_LOG(kLevelWarn, "invalid pkg size, after parse RtpPackHead!!!");
    return;
  }
  // Raw packets are numbered first and FEC packets follow: with 8 raw packets, index 9 is FEC
  // packet 1.
  const int kind = index < raw_count ? UdtPkgGroup::kRaw : UdtPkgGroup::kFec;
  const int number = index < raw_count ? index : index - raw_count;

  int slice_count = 1;
  int slice_index = 0;
  int fec_flag = 0;
  const int items = ext_count - kExtCountBase;
  if (items >= 0 && items <= kMaxExtItems) {
    for (int i = 0; i < items; ++i) {
      // Each item: [length of the whole item][type][values].
      const int item_len = at < length ? body[at] : 0;
      // An item needs at least its length and type bytes and must end inside the packet. A length
      // of 0 would leave the offset where it is and read the same byte again.
      if (item_len < 2 || at + item_len > length) {
        JOIN_LOG(kLevelWarn, "invalid pkg ext item, itemLen[%d] offset[%d] pkgLen[%d]", item_len, at, length);
        return;
      }
      const uint8_t type = body[at + 1];
      if (type == kExtSlice && item_len >= 4) {
        slice_count = body[at + 2];
        slice_index = body[at + 3];
      } else if (type == kExtFecMatrix && item_len >= 3) {
        fec_flag = body[at + 2];
      }
      // Advancing by the stated length also skips types not handled above.
      at += item_len;
    }
  }
  // The items may end exactly at the end of the packet, which leaves no payload to add.
  if (at >= length) {
    JOIN_LOG(kLevelWarn, "invalid pkg size, after parse PkgExtHead!!!");
    return;
  }
  const uint8_t* payload = body + at;
  const int payload_len = length - at;

  const VideoFrameInfo info{slice_count, slice_index, gop_index, frame_index, pts};
  // The key includes the slice index, so this also stops extra packets of a finished slice while
  // other slices are still open.
  if (delivered_.count(info) != 0) return;  // a late packet of a delivered frame

  UdtPkgGroup* group = nullptr;
  for (auto& g : groups_) {
    if (g->Compare(slice_count, slice_index, frame_index, gop_index, pts)) {
      group = g.get();
      break;
    }
  }
  if (group == nullptr) {
    if (groups_.size() >= kMaxOpenGroups) {
      JOIN_LOG(kLevelWarn, "too many open frame groups[%d], drop the oldest: %s", static_cast<int>(groups_.size()),
               groups_.front()->GetUdtPkgGroupInfo().c_str());
      groups_.pop_front();
    }
    groups_.push_back(std::make_unique<UdtPkgGroup>(receiveMs, payload_len, slice_count, slice_index, fec_flag == 1,
                                                    pts, head->stream_type, head->frame_type, frame_index, gop_index,
                                                    raw_count, fec_count));
    group = groups_.back().get();
  }
  group->AddUdtPkg(kind, seq, number, payload, payload_len, isVersion3);

  ZVSVideoFrame frame;
  if (!group->GetVideoFrame(&frame)) return;
  const uint64_t now = zvf_gettickcount();
  // Recorded before the slices are joined, so a spare packet of this slice cannot start the join
  // again.
  delivered_[info] = now;
  auto callback = callback_.lock();
  std::vector<uint64_t> rebuilt;
  group->GetUdtPkgSeqsRecoveredByFEC(rebuilt);
  if (!rebuilt.empty() && callback) callback->OnNotifyUdtPkgSeqsRecoveredByFEC(rebuilt);

  // Only the slice finished last finds all the others complete. Of three slices with 0 and 2 done,
  // each of those calls returns early; the packet that completes slice 1 then collects both. The
  // map keeps them in slice order for joining.
  if (slice_count >= 2) {
    std::map<int, ZVSVideoFrame> slices;
    if (slice_index < slice_count) slices[slice_index] = frame;
    for (int i = 0; i < slice_count; ++i) {
      if (i == slice_index) continue;
      for (auto& g : groups_) {
        if (g.get() != group && g->complete() && g->Compare(slice_count, i, frame_index, gop_index, pts)) {
          ZVSVideoFrame part;
          if (g->GetVideoFrame(&part)) slices[i] = std::move(part);
          break;
        }
      }
    }
    if (static_cast<int>(slices.size()) < slice_count) return;  // the last slice completes it
    size_t total = 0;
    // The joined frame takes the earliest receive time among its slices.
    int64_t earliest = frame.receive_time_ms;
    for (const auto& s : slices) {
      total += s.second.data.size();
      if (s.second.receive_time_ms < earliest) earliest = s.second.receive_time_ms;
    }
    ZVCopyOnWriteBuffer joined(size_t{0}, total);
    for (const auto& s : slices) joined.AppendData(s.second.data);
    frame.data = std::move(joined);
    frame.receive_time_ms = earliest;
  }

  delivered_count_.fetch_add(1);
  // The callback may run anything: drop this frame's groups first.
  DeleteGroupsOf(*group);
  if (callback) callback->OnNetworkReceiveVideoFrame(frame);
}

// The values are copied first because the group passed in is itself an element of groups_:
// remove_if destroys it partway, and reading through the reference afterwards would touch freed
// memory. The slice index is left out of the comparison, so all slices of the frame go.
void KIVOPkgJoiner::DeleteGroupsOf(const UdtPkgGroup& group) {
  const int count = group.slice_count();
  const int frame_index = group.frame_index();
  const int gop_index = group.gop_index();
  const uint64_t pts = group.pts();
  groups_.remove_if([&](const std::unique_ptr<UdtPkgGroup>& g) {
    return g->Compare(count, frame_index, gop_index, pts);
  });
}

// Divides the frames delivered since the window began by its length: 50 frames in 2000 ms give 25.
uint32_t KIVOPkgJoiner::GetVideoFPS(FpsReader reader) {
  // The resend check reads many times a second; a window that short would
  // count one frame as hundreds per second.
  const uint64_t min_window_ms = reader == FpsReader::kArq ? 1000 : 0;
  FpsWindow& w = fps_windows_[reader == FpsReader::kArq ? 1 : 0];
  const uint64_t now = zvf_gettickcount();
  const uint64_t count = delivered_count_.load();
  const uint64_t start = w.start_ms.load();
  if (start == 0 || now < start) {
    w.start_ms.store(now);
    w.start_count.store(count);
    return kDefaultFps;
  }
  if (now == start) return kDefaultFps;
  // The window is left open, so a reader that asks often still ends up measuring a full second.
  if (now - start < min_window_ms) return w.fps.load();
  // The exchange makes the count used here the start of the next window, so no frame is skipped or
  // counted twice.
  const uint64_t frames = count - w.start_count.exchange(count);
  w.start_ms.store(now);
  const auto fps = static_cast<uint32_t>(std::min<uint64_t>(frames * 1000 / (now - start), UINT32_MAX));
  w.fps.store(fps);
  return fps;
}

// Once a delivered_ record is gone, a still later packet of that frame would open a new group, so
// the keep time is also the limit for recognising late packets.
void KIVOPkgJoiner::ClearLocalCache() {
  const uint64_t now = zvf_gettickcount();
  groups_.remove_if([&](const std::unique_ptr<UdtPkgGroup>& g) { return now - g->GetCreateTime() > kKeepMs; });
  for (auto it = delivered_.begin(); it != delivered_.end();) {
    it = now - it->second > kKeepMs ? delivered_.erase(it) : std::next(it);
  }
}

size_t KIVOPkgJoiner::HeldBytes() const {
  size_t bytes = 0;
  for (const auto& g : groups_) bytes += g->HeldBytes();
  return bytes;
}

}  // namespace zvmorvik
