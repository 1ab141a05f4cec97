/*
 * Turns a cloud-mix record into log text and picks the service's input type for one of its users;
 * neither function changes the record.
 */
#include "room/com/kivo_transcoding_config.h"

#include <cstdio>

namespace zvmorvik {

std::string KIVOTranscodingConfigInternal::to_string() const {
  char piece[260];
  // streamId is printed last, so an overlong backgroundImage pushes it out first. snprintf still
  // ends the cut text with a null.
  snprintf(piece, sizeof(piece),
           "mode:%d, appId:%d, bizId:%d, width:%d, height:%d, bitrate:%d, fps:%d, gop:%d, "
           "backgroundColor:%d, backgroundImage:%s, audio_samplerate:%d, audio_bitrate:%d, "
           "audio_channel:%d, streamId:%s",
           mode, appId, bizId, videoWidth, videoHeight, videoBitrate, videoFramerate, videoGOP, backgroundColor,
           backgroundImage.c_str(), audioSampleRate, audioBitrate, audioChannels, streamId.c_str());
  std::string text = piece;
  int index = 1;
  for (const KIVOMixUserInternal& user : mixUsers) {
    snprintf(piece, sizeof(piece),
             " mixUser%d:[userId:%s, roomId:%s, rect:(x:%d-y:%d-w:%d-h:%d), zOrder:%d, pureAudio:%d, "
             "streamType:%d]",
             index++, user.userId.c_str(), user.roomId.c_str(), user.x, user.y, user.width, user.height,
             user.zOrder, user.pureAudio, user.streamType);
    text += piece;
  }
  return text;
}

int GetMixUserInputType(const KIVOMixUserInternal& user) {
  switch (user.inputType) {
    case 1: return 0;
    case 2: return 5;
    case 3: return 4;
    default: break;
  }
  // Reached for 0 and for unlisted values. pureAudio is tested before streamType, so a pure-audio
  // user with streamType 2 gives 4, not 5.
  if (user.pureAudio) return 4;
  return user.streamType == 2 ? 5 : 0;
}

}  // namespace zvmorvik
