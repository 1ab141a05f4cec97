// The inference runtime's log hook and log call, as the signal-processing
// library's callers of the runtime see them. They are defined once, in the
// runtime.
#pragma once

#include "dsp/obra/obra_api.h"
