// _KIVOCommonPlayConfigParam: the play configuration of a room, one per room
// core, handed to every remote stream's SetCommonPlayConfig (which copies
// it). A plain record: whoever owns an instance guards it.
#pragma once

#include <cstdint>

namespace zvmorvik {

struct _KIVOCommonPlayConfigParam {
  uint32_t audio_min_cache = 300;   // ms; also the video minimum cache duration
  uint32_t audio_max_cache = 1600;  // ms
  uint32_t audio_anchor_min_cache = 300;
  uint32_t audio_anchor_max_cache = 1600;
  uint32_t audio_audience_min_cache = 700;
  uint32_t audio_audience_max_cache = 2500;
  uint32_t cache_frame_count_high = 8;  // video frames, before the factors
  uint32_t cache_frame_count_low = 6;
  uint32_t audio_block = 250;  // ms
  uint32_t video_block = 600;  // ms
  uint32_t app_id = 0;
  uint32_t terminal_type = 0;
  uint32_t scene_class = 2;
  uint32_t switch_factor_by_number = 1;  // 3 with five or more remote streams
  uint32_t switch_factor_by_cpu = 1;
  uint32_t expired_duration = 0xFFFFFFFFu;  // network equaliser, ms
  uint32_t peak_factor = 0xFFFFFFFFu;       // tenths
  uint32_t keep_factor = 0xFFFFFFFFu;       // tenths
  uint32_t limit_probability = 0xFFFFFFFFu; // thousandths
  uint8_t low_latency = 0;  // audio packets are processed on the receiving thread

  // Loads the built-in defaults of `role` (21 audience, anything else
  // anchor). No application has defaults of its own, so every one takes the
  // common rows; the equaliser values, factors and ids stay as they are.
  void config(uint32_t role) {
    if (role == 21) {
      audio_min_cache = audio_audience_min_cache = 700;
      audio_max_cache = audio_audience_max_cache = 2500;
    } else {
      audio_min_cache = audio_anchor_min_cache = 300;
      audio_max_cache = audio_anchor_max_cache = 1600;
    }
    cache_frame_count_high = 8;
    cache_frame_count_low = 6;
    audio_block = 250;
    video_block = 600;
  }
};

}  // namespace zvmorvik
