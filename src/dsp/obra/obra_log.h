// The inference runtime's log hook and log call, as the signal-processing
// library's callers of the runtime see them. They are defined once, in the
// runtime (which includes nothing of this library).
#pragma once

#include "nn/runtime/obra_api.h"
