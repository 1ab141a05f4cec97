// The public surface host_example names (public_surface.cc).
#pragma once

namespace host_example {

// Stores the address of every public method a host may call, so that the
// program builds only while each of them compiles and links from libkivo.so.
// Runs nothing of the library; any thread.
void TouchPublicSurface();

}  // namespace host_example
