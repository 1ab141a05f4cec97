// The log call of the codec files (a literal format; outside text as "%s").
#pragma once

#include "base/log/zvc_log.h"

#define CODEC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
