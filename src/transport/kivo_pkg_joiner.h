// KIVOPkgJoiner: turns the video packets of one remote stream into frames.
// Packets are sorted into UdtPkgGroup objects (one per slice of a frame),
// each complete frame (all its slices) goes to the callback, the packet
// sequences FEC rebuilt are reported, delivered frames are remembered for
// 5 s so late packets of them are dropped, and incomplete groups are aged
// out after 5 s. At most 512 groups are open: a new one beyond that evicts
// the oldest.
// Threads: packet intake and ageing run on the down stream's loop only;
// GetFECRatio and GetVideoFPS may also be called from the statistics
// refresh (their fields are atomic; each FpsReader has one calling thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <tuple>

#include "transport/kivo_down_stream_callback.h"
#include "transport/udt_pkg_group.h"

namespace zvmorvik {

// The control head of a received video packet.
struct tagContrlPkgHead {
  uint32_t timestamp = 0;
  uint8_t stream_type = 0;
  uint8_t frame_type = 0;
};

class KIVOPkgJoiner {
 public:
  static constexpr int kRtpHeadBytes = 6;
  static constexpr uint64_t kKeepMs = 5000;
  static constexpr size_t kMaxOpenGroups = 512;
  static constexpr uint32_t kDefaultFps = 15;

  struct VideoFrameInfo {
    int32_t slice_count = 0;
    int32_t slice_index = 0;
    int32_t gop_index = 0;
    int32_t frame_index = 0;
    uint64_t pts = 0;
    bool operator<(const VideoFrameInfo& o) const {
      return std::tie(pts, gop_index, frame_index, slice_index, slice_count) <
             std::tie(o.pts, o.gop_index, o.frame_index, o.slice_index, o.slice_count);
    }
  };

  KIVOPkgJoiner();
  ~KIVOPkgJoiner();
  KIVOPkgJoiner(const KIVOPkgJoiner&) = delete;
  KIVOPkgJoiner& operator=(const KIVOPkgJoiner&) = delete;

  void SetCallback(std::weak_ptr<IKIVOPkgJoinerCallback> callback) { callback_ = std::move(callback); }
  void SetTinyId(uint64_t tinyId) { tiny_id_ = tinyId; }
  uint64_t GetTinyId() const { return tiny_id_; }

  // One video packet: `seq` is its packet sequence, `body` the bytes after
  // the control head.
  void ReceiveUdtPkg(uint64_t receiveMs, bool isVersion3, uint64_t seq, const tagContrlPkgHead* head,
                     const uint8_t* body, int length);
  uint32_t GetFECRatio() const { return fec_ratio_.load(); }
  // Who reads the delivered-frame rate. Each reader has its own window, so
  // one reading never shortens another's: the statistics read once per
  // refresh; the resend check reads on every resend request and gets the
  // rate of whole windows of at least a second.
  enum class FpsReader { kStatistics = 0, kArq = 1 };
  // Frames delivered per second in the reader's window ending now; starts
  // the reader's next window (kDefaultFps on a reader's first call or when
  // no time passed).
  uint32_t GetVideoFPS(FpsReader reader = FpsReader::kStatistics);
  // Drops groups and delivered-frame records older than 5 s.
  void ClearLocalCache();

  size_t OpenGroups() const { return groups_.size(); }
  size_t DeliveredFrames() const { return delivered_.size(); }
  size_t HeldBytes() const;

 private:
  void DeleteGroupsOf(const UdtPkgGroup& group);

  std::weak_ptr<IKIVOPkgJoinerCallback> callback_;
  std::list<std::unique_ptr<UdtPkgGroup>> groups_;  // creation order
  std::map<VideoFrameInfo, uint64_t> delivered_;
  uint64_t tiny_id_ = 0;
  std::atomic<uint32_t> fec_ratio_{0};
  std::atomic<uint64_t> delivered_count_{0};  // frames delivered so far
  struct FpsWindow {
    std::atomic<uint64_t> start_ms{0};
    std::atomic<uint64_t> start_count{0};
    std::atomic<uint32_t> fps{kDefaultFps};  // the last whole window's rate
  };
  FpsWindow fps_windows_[2];  // by FpsReader
};

}  // namespace zvmorvik
