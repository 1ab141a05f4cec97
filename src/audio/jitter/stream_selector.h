// StreamSelector: the process-wide judge of which remote streams play when
// only the loudest few may. Each real-time jitter buffer registers its user,
// reports the energy of every received raw packet and asks whether its user
// is selected. A maximum of 0 (the initial value) selects everyone.
// Thread-safe: energy reports come from every user's receive thread,
// IsStreamSelected from the audio I/O thread, the rest from control threads.
// The registry and the selected set each have their own lock, never held
// together; a StreamInfo has a small lock of its own, taken by its writer
// and, inside the selected set's lock, by another stream's challenge.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zvmorvik::audio {

class StreamSelector {
 public:
  static constexpr uint32_t kHistorySize = 50;
  static constexpr uint32_t kChallengeUpdates = 5;

  struct StreamInfo {
    uint32_t write_index = 0;
    uint32_t updates_since_challenge = 0;
    uint16_t max_energy_since_challenge = 0;
    uint16_t energy_history[kHistorySize] = {};
    int32_t level_history[kHistorySize] = {};
    std::mutex mutex;  // guards the fields above
  };

  // The process's selector, created on first use.
  static StreamSelector* GetInstance();

  // A separate selector (tests); the engine uses GetInstance().
  StreamSelector();
  StreamSelector(const StreamSelector&) = delete;
  StreamSelector& operator=(const StreamSelector&) = delete;

  void AddStream(const std::string& id);
  void RemoveStream(const std::string& id);
  // Applied only while no stream is registered (else once the registry is
  // empty again, or at the next AddStream into an empty registry).
  void SetMaxSelectedStreams(int n);
  bool IsStreamSelected(const std::string& id);
  // Records the energy of one raw packet; returns whether id is selected
  // (after a challenge when the set is full).
  bool SetCurrentStreamEnergy(const std::string& id, uint16_t energy);
  std::shared_ptr<StreamInfo> GetStreamInfo(const std::string& id);
  void RefreshStreamInfo(const std::shared_ptr<StreamInfo>& info, uint16_t energy);

  static float ComputeVoiceDB(uint32_t energy);
  static int CalculateVolume(uint32_t energy);

  int applied_max_selected_streams() const;
  size_t NumSelected();

 private:
  void ApplyRequestedMax();
  bool Challenge(const std::string& id, const std::shared_ptr<StreamInfo>& info);

  mutable std::mutex selected_mutex_;
  std::map<std::string, std::shared_ptr<StreamInfo>> selected_;
  mutable std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<StreamInfo>> registered_;
  // Both guarded by registry_mutex_; the applied value is also read under
  // selected_mutex_ through an atomic snapshot.
  int requested_max_ = 0;
  std::atomic<int> applied_max_{0};
};

}  // namespace zvmorvik::audio
