// Info and warning lines of the audio device's control side (never used on
// the per-frame I/O path).
#pragma once

#include "base/log/zvc_log.h"

#define KIVO_DEVICE_LOG(...) zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define KIVO_DEVICE_WARN(...) zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, __VA_ARGS__)
