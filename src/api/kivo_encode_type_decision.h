// KIVOEncodeTypeDecision: whether the local video is encoded in H.265, and
// which codec capabilities the room object announces. It combines the
// enter-room scene, the server's permission, the host's private switch and
// the absence of H.265 decode failures with the device's codec support, and
// remembers across launches whether the last live-scene enter enabled H.265.
//
// Threading: the room object calls it on its engine queue. The three
// switches are written under the object's mutex and read with atomics, so a
// reader on another thread sees each switch whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kivo::api {

class KIVOEncodeTypeDecision {
 public:
  // Sources of setEnableH265Encode.
  static constexpr int32_t kSourcePrivateAPI = 0;
  static constexpr int32_t kSourceServer = 1;
  static constexpr int32_t kSourceDecodeFail = 2;

  KIVOEncodeTypeDecision() = default;
  KIVOEncodeTypeDecision(const KIVOEncodeTypeDecision&) = delete;
  KIVOEncodeTypeDecision& operator=(const KIVOEncodeTypeDecision&) = delete;

  // 0 video call, 1 live, 2 audio call, 3 voice chat room.
  void setAppScene(int64_t scene) { scene_.store(scene); }
  int64_t scene() const { return scene_.load(); }

  void setEnableH265EncodeByPrivateAPI(bool enable) { setEnableH265Encode(enable, kSourcePrivateAPI); }
  void setEnableH265EncodeByServer(bool enable) { setEnableH265Encode(enable, kSourceServer); }
  void setEnableH265EncodeByH265DecodeFail(bool enable) { setEnableH265Encode(enable, kSourceDecodeFail); }
  // Any other source changes nothing.
  void setEnableH265Encode(bool enable, int32_t source);

  bool qosEnableEncH265() const { return qosEnableEncH265_.load(); }
  bool enableEncH265ByPrivateAPI() const { return enableEncH265ByPrivateAPI_.load(); }
  bool enableH265ByNoDecodeFailed() const { return enableH265ByNoDecodeFailed_.load(); }

  // The device encodes H.265 and all three switches are on.
  bool enableH265Encode() const;
  // 1 (H.265) only in scene 1 when the device encodes H.265, the host asked
  // for it and no decode failure was seen; else 0. The server's permission
  // is not consulted.
  uint32_t getExpectVideoCodecType() const;
  uint32_t getExpectVideoCodecTypeValue() const { return getExpectVideoCodecType(); }
  // H.265 is expected and the last live-scene enter enabled it.
  bool enterRoomEnableH265Encode() const;
  // Whether the stored last enter-room encode type is H.265 (stored 1).
  bool getLastEnterRoomEncodeType() const;
  // Scene 1 only: stores the enter-room configuration's H.265 flag (0 or 1).
  void saveLatestEnterRoomEncodeType(int64_t type) const;
  // The device's capability bits; bit 3 (8) added when the host gave an
  // H.265 decoder factory, and cleared after a decode failure.
  uint64_t supportVideoCodecOption() const;
  bool isSupportEncodeH265() const;

 private:
  std::mutex mutex_;  // serialises the writers of the three switches
  std::atomic<bool> qosEnableEncH265_{false};
  std::atomic<bool> enableEncH265ByPrivateAPI_{false};
  std::atomic<bool> enableH265ByNoDecodeFailed_{true};
  std::atomic<int64_t> scene_{0};
};

}  // namespace kivo::api
