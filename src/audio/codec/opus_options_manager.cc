/*
 * Turns rate, channel count, in-band FEC and encode mode into a set of Opus settings, without
 * touching an encoder. FEC is decided first and bypasses the encode mode; otherwise the mode picks
 * signal, application and bandwidth cap. A last step then adjusts the application for stereo,
 * whichever branch chose it.
 */
#include "audio/codec/opus_options_manager.h"

#include <opus/opus.h>

#include "audio/codec/codec_log.h"

namespace zvmorvik::audio {

OpusEncodeOptions OpusOptionsManager::ConfigEncodeOptions(const AudioEncoderParams& params) {
  OpusEncodeOptions o;
  o.params = params;
  o.vbr = 0;
  o.complexity = 1;
  const bool stereo48k = params.sample_rate == 48000 && params.channels == 2;
  // For 48 kHz stereo, -1 leaves the channel choice to the library; other inputs are pinned to
  // their own count.
  o.force_channels = stereo48k ? -1 : params.channels;

  if (params.inband_fec) {
    o.signal = stereo48k ? OPUS_SIGNAL_MUSIC : -1;
    o.application = OPUS_APPLICATION_VOIP;
    o.max_bandwidth = params.sample_rate >= 48000 ? OPUS_BANDWIDTH_SUPERWIDEBAND : -1;
  } else {
    switch (params.encode_mode) {
      case kZVEAudioEncodeModeMusic:
        o.signal = OPUS_SIGNAL_MUSIC;
        o.application = OPUS_APPLICATION_AUDIO;
        o.max_bandwidth = OPUS_BANDWIDTH_FULLBAND;
        break;
      case kZVEAudioEncodeModeSpeech:
        o.signal = OPUS_SIGNAL_VOICE;
        o.application = OPUS_APPLICATION_VOIP;
        o.max_bandwidth = OPUS_BANDWIDTH_SUPERWIDEBAND;
        break;
      case kZVEAudioEncodeModeDefault:
        if (stereo48k) {
          o.signal = OPUS_SIGNAL_MUSIC;
          o.application = OPUS_APPLICATION_AUDIO;
          o.max_bandwidth = OPUS_BANDWIDTH_FULLBAND;
        } else if (params.sample_rate > 47999) {
          o.application = OPUS_APPLICATION_VOIP;
          o.max_bandwidth =
              params.channels == 1 ? OPUS_BANDWIDTH_SUPERWIDEBAND : OPUS_BANDWIDTH_FULLBAND;
        } else {
          o.application = OPUS_APPLICATION_VOIP;
        }
        break;
      // An unknown mode leaves signal, application and bandwidth at -1, so the stereo step below
      // does not apply either.
      default:
        break;
    }
  }
  // Only the application changes here: stereo in speech mode keeps the voice signal and the
  // super-wideband cap.
  if (params.channels == 2 && o.application == OPUS_APPLICATION_VOIP) {
    CODEC_LOG(kLevelWarn,
              "OpusOptionsManager::ConfigEncodeOptions set opus_application_type with "
              "OPUS_APPLICATION_AUDIO while channels == 2");
    o.application = OPUS_APPLICATION_AUDIO;
  }
  return o;
}

}  // namespace zvmorvik::audio
