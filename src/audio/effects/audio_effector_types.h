// The numbers that select the effects of the capture and music effect chain.
// Plain 32-bit integers that pass unchanged from the public API to the chain;
// distinct types so that the factory's overloads tell them apart.
#pragma once

#include <cstdint>

// Sample rate in Hz and channel count as the engine's setters take them.
using _ZVESampleRate = uint32_t;
using _ZVEChannelsPerSample = uint32_t;

namespace zvmorvik {

// 0: no reverb (the slot is emptied); 1..6 and 7..10: presets; any other
// value makes a reverb effector that lets frames through unchanged.
enum ReverbType : int32_t {};

// 0: no voice changer (the slot is emptied); every other value makes one.
enum AudioChangerType : int32_t {};

}  // namespace zvmorvik
