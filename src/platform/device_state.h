// Settable device state the video paths read from the platform: the
// device's physical orientation, the interface (status-bar) orientation and
// the main screen's bounds. The host (or a test) sets them; a Linux machine
// has no sensor, so they stay at portrait and a 1920x1080 screen until set.
// Every function may be called from any thread.
#pragma once

#include <cstdint>

#include "platform/ui_geometry.h"

namespace kivo::platform {

// The platform's numbering. Device: 0 unknown, 1 portrait, 2 upside down,
// 3 landscape left, 4 landscape right, 5 face up, 6 face down. Interface:
// 0 unknown, 1 portrait, 2 upside down, 3 landscape right, 4 landscape left.
using UIDeviceOrientation = int64_t;
using UIInterfaceOrientation = int64_t;

// Posted on the main queue when the status-bar orientation changes.
extern const char* const kApplicationDidChangeStatusBarOrientationNotification;

UIDeviceOrientation CurrentDeviceOrientation();
// Values outside 0..6 are refused with a log line.
bool SetDeviceOrientation(UIDeviceOrientation orientation);

UIInterfaceOrientation StatusBarOrientation();
// Values outside 0..4 are refused with a log line. A change posts the
// notification above on the main queue (nothing for an unchanged value).
bool SetStatusBarOrientation(UIInterfaceOrientation orientation);

CGRect MainScreenBounds();
// Empty or negative sizes are refused with a log line.
bool SetMainScreenBounds(const CGRect& bounds);

}  // namespace kivo::platform
