// The log call of the signaling packet layer.
#pragma once

#include "base/log/zvc_log.h"

#define SIG_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
