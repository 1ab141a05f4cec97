/*
 * Keeps a per-thread flag, initially false, that needs no lock because each thread touches only
 * its own copy.
 */
#include "audio/engine/inline_pass_thread.h"

namespace zvmorvik::audio {
namespace {
thread_local bool t_inline_pass_allowed = false;
}  // namespace

void AllowInlineCapturePassOnThisThread() { t_inline_pass_allowed = true; }

bool InlineCapturePassAllowedOnThisThread() { return t_inline_pass_allowed; }

}  // namespace zvmorvik::audio
