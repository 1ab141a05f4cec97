// Voice changer engine: turns a captured voice into a character voice. One
// engine processes interleaved 16-bit PCM of one format (8000 to 48000 Hz,
// mono or stereo) in frames of 10 to 20 ms. Each frame passes noise
// suppression (at 8, 16 or 32 kHz; other rates through 32 kHz), a pitch and
// tempo stage chosen by the voice kind, reframing back to the caller's frame
// length, and an effect chain chosen by the environment (reverb, echo,
// modulator, LPC formant shift, voice-activity gate).
//
// C API over an opaque handle: Create, Reset, Calcu (repeatable), Run per
// frame, Free. No locks and no threads: one engine belongs to one audio
// thread and calls on a handle must not overlap. Everything is allocated by
// Create and Reset; Run allocates nothing itself (SoundTouch re-allocates its
// anti-alias filter when an automatic or note-sheet shift moves by a cent or
// more). Every entry point returns -1 for a null handle.
#pragma once

#include <cstdint>

extern "C" {

// Samples (all channels) a Run may write: whole input-length chunks, at most
// this many chunks per call (more output waits for the next call).
#define VC_MAX_CHUNKS_PER_RUN 4

// Packs (pitch offset pair[0] in semitones, tempo change pair[1] in percent)
// into a kind code; flag 1 asks for automatic pitch (kind 1111).
int32_t encodevoice(const float pair[2], int32_t flag);
// -1 for a plain (unpacked) code; else out = (pitch offset, tempo) and 1 when
// the code asks for automatic pitch, 0 for a fixed one.
int32_t decodevoice(float out[2], int32_t word);

// Allocates and constructs an engine; 0, or -1 for a null out pointer.
int32_t MORVIK_libVoiceChangerCreate_API(void** handle);
// Destroys it; 0.
int32_t MORVIK_libVoiceChangerFree_API(void* handle);
// Clears every history and FIFO and makes new noise suppressors; must precede
// the first Run. 0, or -1 when a suppressor cannot be made.
int32_t MORVIK_libVoiceChangerReset_API(void* handle);
// Configures rate (8000..48000 Hz), channels (1, 2), voice kind (plain or
// packed code; kinds -1..15, 40, 1111) and environment (-1..55); 0, or -1
// (nothing changed) for values outside those.
int32_t MORVIK_libVoiceChangerCalcu_API(void* handle, int32_t rate, int32_t channels, int32_t kind,
                                        int32_t environment);
// Mode 2: the kind code becomes encodevoice((b, a), auto_flag); any other
// mode: as MORVIK_libVoiceChangerCalcu_API with `kind`.
int32_t MORVIK_libVoiceChangerCalcu_API2(void* handle, int32_t rate, int32_t channels, int32_t auto_flag,
                                         int32_t kind, int32_t environment, int32_t mode, float a, float b);
// One frame of len samples (all channels): 0.01·rate <= len/channels <=
// 0.02·rate. `in` is replaced by its noise-suppressed form; `out` receives a
// whole number of len-sample chunks (up to VC_MAX_CHUNKS_PER_RUN, so it must
// hold that many) and *outLen their sample count. Returns the tracked pitch
// lag for the automatic-pitch kinds, -1 for kind -1, else 0; -1 with nothing
// written (*outLen 0) for a frame outside the range, before Reset and Calcu,
// or for null buffers.
int32_t MORVIK_libVoiceChangerRun_API(void* handle, int16_t* in, int32_t len, int16_t* out, int32_t* outLen);
// Stored outputs of the automatic pitch controller, index 1..6 = o1, o2, o3,
// og, o5, o6. 0, or -1 for an index outside 1..6 or a null pointer.
int32_t MORVIK_libVoiceChangerGetMEMpitch(void* handle, float* out, int32_t index);
int32_t MORVIK_libVoiceChangerSetMEMpitch(void* handle, int32_t index, float value);
// The configured sample rate.
int32_t MORVIK_libVoiceChangerGetSamplerate(void* handle);

}  // extern "C"
