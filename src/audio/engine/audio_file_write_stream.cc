#include "audio/engine/audio_file_write_stream.h"

#include "audio/codec/audio_encoder_base.h"
#include "audio/engine/audio_track.h"
#include "base/loop/message_loop.h"
#include "base/loop/task_timer.h"

namespace zvmorvik::audio {

AudioFileWriteStream::AudioFileWriteStream() = default;
AudioFileWriteStream::~AudioFileWriteStream() = default;
void AudioFileWriteStream::Init() {}
void AudioFileWriteStream::UnInit() {}
int AudioFileWriteStream::Config(const AudioFileWriteConfig&) { return -3; }
int AudioFileWriteStream::Start() { return -1; }
bool AudioFileWriteStream::IsStarted() { return false; }
void AudioFileWriteStream::Stop() {}
void AudioFileWriteStream::Flush() {}
void AudioFileWriteStream::SetCallback(std::weak_ptr<LocalAudioFileWriteCallback>) {}
void AudioFileWriteStream::AddAudioTracker(std::weak_ptr<AudioTrackInterface>) {}
void AudioFileWriteStream::DelAudioTracker(int) {}
void AudioFileWriteStream::EnableMixAudioTrackers(bool) {}
void AudioFileWriteStream::OnCaptureData(AudioFrame*) {}
void AudioFileWriteStream::OnPlayoutData(AudioFrame*) {}
void AudioFileWriteStream::GetWAVHeader(int, int, int, uint32_t, uint8_t*) {}
int AudioFileWriteStream::DoProcess() { return kProcessNoOutput; }
void AudioFileWriteStream::SetWriteHookForTesting(WriteHook) {}
bool AudioFileWriteStream::WaitIdleForTesting(int) { return true; }

}  // namespace zvmorvik::audio
