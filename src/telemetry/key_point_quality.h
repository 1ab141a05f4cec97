// The key-point module's quality tables: running averages, maxima of
// windowed averages and a table of ticks, counters and flags, each keyed by
// an id (a tiny id, or 0 for local state) and a key (quality type x 100 +
// variant). Plain data, not synchronised: the key-point module uses it under
// its mutex only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace zvmorvik {

// Quality types (fixed numbers producers pass in).
enum class ZVEQualityType : int32_t {
  VideoFps = 40001,
  VideoWidth = 40002,
  VideoHeight = 40003,
  VideoBitrate = 40004,
  VideoBlockTime = 40005,
  VideoPlayTime = 40006,
  AudioQuality = 40007,
  AudioBlockTime = 40008,
  AudioPlayTime = 40009,
  AudioPlayDb = 40010,
  VideoQuality = 40011,
  AudioCache = 40015,
  VideoCache = 40016,
  Rtt = 40017,
  Memory = 40018,
  UpLoss = 40019,
  DownLoss = 40020,
  VideoRequest = 40021,
  VideoRenderFirst = 40022,
  EchoTime = 40023,
  CaptureDb = 40024,
  CaptureCost = 40025,
  DecoderType = 40026,
  VideoRecvFirst = 40027,
  VideoCombineFirst = 40028,
  VideoDecodeFirst = 40029,
  AudioBitrate = 40031,
  PlayCost = 40032,
  VolumeType = 40033,
  CaptureFps = 40034,
  EncodeBitrate = 40035,
  EncoderType = 40036,
  EncoderRes = 40037,
  StreamAnswer = 40038,
  NetworkType = 40039,
  AudioBlockCount = 40041,
  VideoCapture = 40046,
  AudioCapture = 40050,
  AudioRecvBitrate = 40051,
  Jitter = 40055,
  GatewayRtt = 40056,
  InbandFec = 40057,
  InbandFecRecover = 40058,
  AudioSmallBlockCount = 40059,
  AudioMediumBlockCount = 40060,
  AudioBigBlockCount = 40061,
  AudioSmallBlockTime = 40062,
  AudioMediumBlockTime = 40063,
  AudioBigBlockTime = 40064,
  VideoFeelingBlock = 40065,
  CaptureEnergy = 40066,
  PlayEnergy = 40067,
  CaptureEnergyAfter3A = 40068,
  CaptureMute = 40069,
  CaptureVolume = 40070,
  CaptureBoost = 40071,
  PlayMute = 40072,
  PlayVolume = 40073,
  CaptureLowEnergyTime = 40074,
  CaptureSilentTime = 40075,
  DeviceDetections = 40076,
  DeviceLongSilences = 40077,
  DeviceOverloads = 40078,
  DeviceLostSamples = 40079,
  AudioNetDelay = 40088,
  VideoNetDelay = 40089,
  P2PDelay = 40090,
  AudioBlock5s = 40091,
};

struct qualityItem {
  uint64_t sum = 0;
  uint32_t count = 0;
};

struct qualityItemList {
  uint64_t sum = 0;
  uint64_t max_sum = 0;
  uint32_t count = 0;
  uint32_t index = 0;
  uint32_t window = 0;
  std::vector<uint32_t> samples;
};

// The number of a quality type, for switches over plain values.
constexpr int32_t QT(ZVEQualityType t) { return static_cast<int32_t>(t); }

class KeyPointQualityTables {
 public:
  // Adds `value` to the running average and returns sum / count.
  uint64_t setAndGetAvgValue(uint64_t id, uint32_t key, uint32_t value);
  // Adds `value` to the window of `window` samples (a key always keeps the
  // window it was made with) and returns the largest window sum seen over
  // the samples held; 0 for a window of 0.
  uint64_t setAndGetMaxAvgValue(uint64_t id, uint32_t key, uint32_t value, uint32_t window);
  // 0 for an absent item.
  uint64_t getAvgValue(uint64_t id, uint32_t key) const;
  uint64_t getMaxAvgValue(uint64_t id, uint32_t key) const;

  // State values: ticks, counters and flags. A missing value reads 0.
  uint64_t state(uint64_t id, uint32_t key) const;
  void setState(uint64_t id, uint32_t key, uint64_t value);
  bool hasStates(uint64_t id) const { return state_.count(id) != 0; }

  // End of a stay: everything goes but the three local capture states.
  void clearKeepingCaptureStates();
  void clearAll();

 private:
  std::map<uint64_t, std::map<uint32_t, qualityItem>> avg_;
  std::map<uint64_t, std::map<uint32_t, qualityItemList>> window_;
  std::map<uint64_t, std::map<uint32_t, uint64_t>> state_;
};

// Local state keys that outlive a stay (under id 0).
inline constexpr uint32_t kStateAudioCaptureRunning = 4005001;
inline constexpr uint32_t kStateMainVideoCaptureRunning = 4004602;
inline constexpr uint32_t kStateSubVideoCaptureRunning = 4004607;

}  // namespace zvmorvik
