// The cloud-mix records: one output configuration with its ordered list of
// inputs, as the API layer hands them to the room session and as the mix
// templates expand them. Plain values: copy freely; whoever holds one
// guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvmorvik {

// One input of a cloud mix.
struct KIVOMixUserInternal {
  std::string userId;  // a preset layout may hold a placeholder here
  std::string roomId;  // empty: the local room
  int32_t x = 0;       // position and size in the output picture, pixels
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t zOrder = 0;      // layer; larger is on top
  uint8_t pureAudio = 0;   // only the audio is mixed; the rectangle is ignored
  int32_t inputType = 0;   // 0 undefined, 1, 2, 3 (see GetMixUserInputType)
  int32_t streamType = 0;  // 0 big, 1 small, 2 sub (screen) video
  std::string streamId;    // explicit input stream id (transcoding service)
};

// A cloud-mix configuration. A default record has every number 0, every
// text empty and no mix users.
struct KIVOTranscodingConfigInternal {
  // 0 or 1: the caller's own layout; 2 pure-audio, 3 preset-layout,
  // 4 screen-sharing template.
  int32_t mode = 0;
  int32_t appId = 0;
  int32_t bizId = 0;
  int32_t videoWidth = 0;  // 0 x 0: audio-only output
  int32_t videoHeight = 0;
  int32_t videoBitrate = 0;  // kbps
  int32_t videoFramerate = 0;
  int32_t videoGOP = 0;
  int32_t backgroundColor = 0;  // 0xRRGGBB
  std::string backgroundImage;
  int32_t audioSampleRate = 0;
  int32_t audioBitrate = 0;  // kbps
  int32_t audioChannels = 0;
  std::string streamId;  // empty: the mix replaces the local user's own stream
  std::string backgroundImageUrl;
  std::string mixExtraInfo;
  std::vector<KIVOMixUserInternal> mixUsers;

  // The record for logs: the output part, then each user numbered from 1
  // (each piece at most 259 characters).
  std::string to_string() const;
};

// The transcoding service's input type of a user: inputType 1 → 0, 2 → 5,
// 3 → 4; otherwise 4 for pure audio, 5 for sub video, else 0.
int GetMixUserInputType(const KIVOMixUserInternal& user);

}  // namespace zvmorvik
