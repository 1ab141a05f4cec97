// KivoStreamType: which stream of a user a figure or event is about. Plain
// values shared by every layer; 0 means "no stream".
#pragma once

#include <cstdint>

enum KivoStreamType : int32_t {
  KivoStreamTypeNone = 0,
  KivoStreamTypeAudio = 1,
  KivoStreamTypeBigVideo = 2,
  KivoStreamTypeSmallVideo = 3,
  KivoStreamTypeSubVideo = 7,
};
