// Codec numbering shared by frames, factories and encoder parameters. Plain
// values, no state.
#pragma once

// Codec format of frames, factories and the local stream.
enum _ZVEAudioCodecFormat {
  kZVEAudioCodecFormatMP3 = 2,    // a decode request for MP3 (software decoder)
  kZVEAudioCodecFormatAAC = 10,
  kZVEAudioCodecFormatOpus = 11,
  kZVEAudioCodecFormatPCM = 99,   // publishing without encoding
};

// Encoder frame length in ms; 21 stands for AAC's 1024-sample frames.
enum _ZVEAudioFrameLenMs {
  kZVEAudioFrameLen20Ms = 20,
  kZVEAudioFrameLenAAC = 21,
  kZVEAudioFrameLen40Ms = 40,
  kZVEAudioFrameLen60Ms = 60,
};

// Opus tuning chosen by the quality settings.
enum _ZVEAudioEncodeMode {
  kZVEAudioEncodeModeDefault = 0,
  kZVEAudioEncodeModeMusic = 1,
  kZVEAudioEncodeModeSpeech = 2,
};
