// Process-wide record of the live handles the runtime has handed out
// (type 0 contexts, type 1 model engines). Any thread: each call takes the
// monitor's mutex for its whole run.
#pragma once

namespace obra {

// Records `handle` under `type`; an unknown type is logged and ignored, a
// second registration changes nothing.
void RegistHandle(int type, const void* handle);
// Forgets `handle`; an unknown type is logged.
void UnRegistHandle(int type, const void* handle);
// True when `handle` is recorded under `type`; false (with an error line) for
// an unknown type or an address that is not recorded.
bool IsLegalHandle(int type, const void* handle);

}  // namespace obra
