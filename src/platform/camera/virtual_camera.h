// Controls of the virtual camera, for tests and the host: the picture
// source (a moving test pattern, a .y4m file or a raw NV12 file), the
// devices, the authorisation status and the faults a real camera shows
// (stalls, a source resolution change, interruptions, runtime errors, a
// failing camera input, a refused configuration lock).
//
// The command-line host selects a .y4m file with the environment variable
// KIVO_CAMERA_Y4M, read the first time the camera is used.
//
// Threading: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera/capture_device.h"
#include "platform/camera/capture_session.h"
#include "platform/media/core_video.h"

namespace kivo::platform {

// Largest picture the virtual camera delivers.
inline constexpr int kVirtualCameraMaxWidth = 3840;
inline constexpr int kVirtualCameraMaxHeight = 2160;

// True for a size the camera can deliver as NV12: both sides even, above 0
// and at most 3840x2160 (in either orientation). Logs the refusal.
bool VirtualCameraSizeValid(int width, int height);

// One picture source; Next() fills an NV12 ('420f') buffer of its size.
class CameraPictureSource {
 public:
  virtual ~CameraPictureSource() = default;
  // Picture size; 0x0 means "the session preset's size".
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Writes the next picture into `buffer` (its size); false on a read error.
  virtual bool Next(const CVPixelBufferRef& buffer, uint64_t index) = 0;
};

// The moving test pattern: luma ramps that move by 4 pixels a picture and a
// bright square crossing the picture; chroma varies across the picture.
// 0x0 follows the session preset's size.
std::unique_ptr<CameraPictureSource> MakeTestPatternSource(int width = 0, int height = 0);
// A .y4m file with 4:2:0 pictures, replayed in a loop; null (logged) on an
// unreadable file, another chroma layout or a size VirtualCameraSizeValid
// refuses.
std::unique_ptr<CameraPictureSource> MakeY4mSource(const std::string& path);
// A raw NV12 file of pictures of the given size, replayed in a loop; null
// (logged) as above or when the file holds no whole picture.
std::unique_ptr<CameraPictureSource> MakeNv12FileSource(const std::string& path, int width, int height);

class VirtualCamera {
 public:
  // Back to the initial state: test pattern, both devices, status 3 with
  // prompts granted, no faults.
  static void Reset();

  static void UseTestPattern();
  static bool UseY4mFile(const std::string& path);
  static bool UseNv12File(const std::string& path, int width, int height);
  // Test pattern at a fixed size instead of the preset's (a change of the
  // source's resolution); 0x0 follows the preset again. False (nothing
  // changes) for a size VirtualCameraSizeValid refuses.
  static bool SetPatternSize(int width, int height);
  // The current source (the session reads it for every picture).
  static std::shared_ptr<CameraPictureSource> Source();

  static void SetDevices(std::vector<AVCaptureDeviceProfile> profiles);

  static void SetAuthorizationStatus(AVAuthorizationStatus status);
  static AVAuthorizationStatus AuthorizationStatus();
  // What the user answers when asked (default: granted).
  static void SetPromptAnswer(bool granted);
  static bool PromptAnswer();

  // No pictures for `ms` from now (running sessions resume after it).
  static void Stall(int64_t ms);
  static bool IsStalled();

  static void SetInputFailure(bool fail);
  static bool InputFailure();
  static void SetConfigurationLockRefused(bool refused);
  static bool ConfigurationLockRefused();

  // Interruption of every running session (no pictures until it ends) and
  // the runtime-error notice, as the platform posts them.
  static void BeginInterruption(int64_t reason);
  static void EndInterruption();
  static void PostRuntimeError(const std::string& description);

  // Hands face rectangles to the metadata outputs of every running session.
  static void InjectFaces(const std::vector<CGRect>& faces);
};

}  // namespace kivo::platform
