// getSizeAlign16: a video size whose sides are multiples of 16, close to the
// given aspect ratio (codecs and GL textures want 16-pixel blocks). Pure
// function, callable from any thread.
#pragma once

#include <cstdint>

namespace zvmorvik {

// Writes the aligned size to out_width and out_height. A side that is a
// multiple of 16 stays unless the other must move; 640x360 and 360x640 map
// to 640x368 and 368x640 (the common stream sizes keep their long side).
void getSizeAlign16(int64_t width, int64_t height, int64_t& out_width, int64_t& out_height);

}  // namespace zvmorvik
