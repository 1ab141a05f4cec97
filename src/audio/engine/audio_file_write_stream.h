// AudioFileWriteStream: records what the engine captures and plays into one
// file, raw 16-bit PCM, WAV or AAC frames behind ADTS headers, the kind
// chosen by the file name's three-letter extension (any letter case).
//
// Threading: OnCaptureData and OnPlayoutData run on the capture and audio
// I/O threads and only copy PCM into two 102400-byte tracks (no file access,
// no allocation once the formats are stable, no log). Every 200 ms a timer on
// the stream's own loop "AudioFileWriteStreamThread" mixes what arrived,
// encodes it for AAC files and writes it. File, encoder, staging ring and
// work frames belong to that loop (Config before Start and Flush touch them
// from the caller's thread, which must then be the only user). Config, Start,
// Stop, SetCallback and the tracker calls may come from any thread. Tasks on
// the loop hold the stream weakly: make instances with std::make_shared.
// Audio still buffered when Stop is called is not written. After every pass
// the file on disk is complete (a WAV header states what it holds), so a
// recording whose process stops without Stop is readable up to that pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik {
class MessageLoop;
class TaskTimer;
struct ZVCWebRtc_RingBuffer;
}  // namespace zvmorvik

namespace zvmorvik::audio {

class AudioEncoderBase;
class AudioTrackBase;
class AudioTrackInterface;

struct AudioFileWriteConfig {
  float sample_rate = 48000.0f;  // Hz, the file's format
  int32_t channels = 1;
  int32_t bits_per_channel = 16;
  // Which sources the engine attaches: 0 effect-processed capture and
  // playout (trackers mixed), 1 the local published mix only (no trackers),
  // 2 the playout only (trackers mixed).
  int32_t recording_content = 0;
  std::string file_path;  // full path; its extension selects the kind
};

// Told each time a write put nothing into the file, and once when a
// recording ended without writing anything. Called on the stream's loop.
class LocalAudioFileWriteCallback {
 public:
  virtual ~LocalAudioFileWriteCallback() = default;
  virtual void OnLocalAudioWriteFail() {}
};

class AudioFileWriteStream : public AudioCaptureDataCallback,
                             public AudioPlayoutDataCallback,
                             public std::enable_shared_from_this<AudioFileWriteStream> {
 public:
  enum State : int32_t { kStateIdle = 0, kStateStarted = 1, kStateStopped = 3 };
  enum FileKind : int32_t { kFileNone = 0, kFilePcm = 1, kFileWav = 2, kFileAac = 3 };
  // Results of DoProcess.
  enum ProcessResult : int { kProcessNotWorking = 1, kProcessDone = 3, kProcessNoOutput = 4 };

  // Test hook of the file writes: runs on the writing thread just before each
  // write with the byte count (a slow disk is simulated by sleeping in it).
  using WriteHook = std::function<void(size_t bytes)>;

  AudioFileWriteStream();
  ~AudioFileWriteStream() override;
  AudioFileWriteStream(const AudioFileWriteStream&) = delete;
  AudioFileWriteStream& operator=(const AudioFileWriteStream&) = delete;

  void Init();
  // Stops the tick, waits (up to 5 s) until the loop has run what was
  // posted before (a pending Stop included), then asks it to quit; later
  // posted work is dropped. After UnInit no task holds the stream, so the
  // owner's release destroys it on the owner's thread.
  void UnInit();
  // 0; -2 empty path, missing directory that cannot be made, old file that
  // cannot be removed or a file that cannot be opened; -3 an extension other
  // than wav/pcm/aac or no AAC encoder. Creates the file (truncated).
  int Config(const AudioFileWriteConfig& config);
  // 0, or -1 when already started. Resets the byte count and starts the tick.
  int Start();
  bool IsStarted();
  // Posts the finishing task: WAV header, close, deletion of an empty file.
  void Stop();
  // Runs one processing pass on the caller's thread.
  void Flush();
  void SetCallback(std::weak_ptr<LocalAudioFileWriteCallback> callback);
  void AddAudioTracker(std::weak_ptr<AudioTrackInterface> tracker);
  void DelAudioTracker(int track_id);
  void EnableMixAudioTrackers(bool enable);

  void OnCaptureData(AudioFrame* frame) override;
  void OnPlayoutData(AudioFrame* frame) override;

  static int GetWAVHeaderLength() { return 44; }
  // Fills 44 bytes at `out` (little-endian RIFF/WAVE header of PCM).
  static void GetWAVHeader(int sample_rate, int channels, int bits, uint32_t data_length,
                           uint8_t* out);

  // Audio bytes (PCM, ADTS headers, AAC frames) given to the file since Start.
  uint32_t bytes_written() const { return bytes_written_.load(std::memory_order_acquire); }
  // One processing pass; see ProcessResult.
  int DoProcess();
  void SetWriteHookForTesting(WriteHook hook);
  // Lowers the most PCM bytes a WAV file takes (the 4 GB a WAV header can
  // state) for a test; takes effect at the next write.
  void SetWavDataLimitForTesting(uint64_t bytes);
  // Waits until every task posted to the loop before the call has run; false
  // after `timeout_ms` or when the loop has quit.
  bool WaitIdleForTesting(int timeout_ms);

 private:
  // The Locked helpers need file_mutex_.
  int OpenFileLocked(const AudioFileWriteConfig& config);
  int OpenFailedLocked(int result);
  int DoProcessLocked();
  void CreateRingBufferLocked(int size);
  void FreeRingBufferLocked();
  void StartWorkThread();
  // The finishing task of the recording `generation` (skipped when Config
  // has moved on to a new file).
  void FinishTask(uint64_t generation);
  void FinishFileLocked();
  // Fills mix_frame_ with the next 20 ms; returns its yield in bytes.
  int NextMixFrameLocked();
  void WriteMixFrameLocked();
  // After a pass that wrote: flushes the file and, for WAV, patches the
  // header's sizes to what was written.
  void EndPassLocked();
  // Writes `size` bytes and counts them; a write that put nothing in counts
  // a failure for the listener.
  size_t WriteToFileLocked(const uint8_t* bytes, size_t size);
  // Tells the listener `count` times; called with no lock held.
  void DeliverWriteFails(int count);

  std::unique_ptr<AudioTrackBase> capture_track_;
  std::unique_ptr<AudioTrackBase> playout_track_;
  std::map<int, std::weak_ptr<AudioTrackInterface>> trackers_;  // guarded by tracker_mutex_
  std::mutex tracker_mutex_;
  bool mix_trackers_ = true;  // guarded by tracker_mutex_
  // Guards the configuration, the file side (kind, file, encoder, work
  // frames, staging ring), the path copy and the write hook.
  std::mutex file_mutex_;
  AudioFileWriteConfig config_;
  bool encode_ = false;
  int32_t raw_sample_rate_ = 48000;
  int32_t raw_channels_ = 1;
  int32_t raw_bits_ = 16;
  std::shared_ptr<TaskTimer> timer_;
  std::shared_ptr<MessageLoop> loop_;
  std::mutex state_mutex_;
  int32_t state_ = kStateIdle;  // guarded by state_mutex_
  std::atomic<uint64_t> file_generation_{0};  // files Config opened; written under file_mutex_
  int32_t file_kind_ = kFileNone;
  FILE* file_ = nullptr;
  std::unique_ptr<AudioEncoderBase> encoder_;
  AudioFrame scratch_frame_;
  AudioFrame mix_frame_;
  AudioFrame encoder_in_frame_;
  AudioFrame encoder_out_frame_;
  ZVCWebRtc_RingBuffer* ring_ = nullptr;
  int32_t encoder_frame_bytes_ = 0;
  int pending_write_fails_ = 0;  // failures not yet told to the listener
  std::mutex callback_mutex_;
  std::weak_ptr<LocalAudioFileWriteCallback> callback_;  // guarded by callback_mutex_
  int32_t capture_lead_limit_ms_ = 200;
  int32_t buffer_size_ = 102400;
  int32_t timer_period_ms_ = 200;
  std::atomic<uint32_t> bytes_written_{0};
  std::string file_path_;
  WriteHook write_hook_;  // guarded by file_mutex_
  uint64_t wav_data_limit_;  // guarded by file_mutex_
};

}  // namespace zvmorvik::audio
