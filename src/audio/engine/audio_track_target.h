// ExternalAudioTrackTarget: where a producer of PCM tracks (external audio
// frames, background music) attaches them for mixing: the local stream
// mixes into what is published, the remote stream into local playout. The
// audio engine is the target in the product; tests record the calls.
// Implementations must be callable from any thread.
#pragma once

#include <memory>

namespace zvmorvik::audio {

class AudioTrackInterface;

class ExternalAudioTrackTarget {
 public:
  virtual ~ExternalAudioTrackTarget() = default;
  // Adding a track whose id is already attached replaces it.
  virtual void AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface> track) = 0;
  virtual void DelTrackerFromLocalStream(int track_id) = 0;
  virtual void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface> track) = 0;
  virtual void DelTrackerFromRemoteStream(int track_id) = 0;
};

}  // namespace zvmorvik::audio
