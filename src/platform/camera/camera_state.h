// The virtual camera's process-wide state, shared by the devices, the
// sessions and the controls (VirtualCamera). Internal to this folder.
// Every function may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/camera/capture_device.h"
#include "platform/camera/capture_session.h"

namespace kivo::platform {

class AVCaptureSession;
class CameraPictureSource;

namespace camera_state {

std::vector<std::shared_ptr<AVCaptureDevice>> Devices();
AVAuthorizationStatus AuthorizationStatus();
void SetAuthorizationStatus(AVAuthorizationStatus status);
bool PromptAnswer();
bool ConfigurationLockRefused();
bool InputFailure();
std::shared_ptr<CameraPictureSource> Source();
// Steady-clock ms before which no picture is made.
int64_t StallUntilMs();

// Sessions register while they run (held weakly) so that interruptions and
// faces reach them.
void RegisterSession(const std::shared_ptr<AVCaptureSession>& session);
void UnregisterSession(const AVCaptureSession* session);
std::vector<std::shared_ptr<AVCaptureSession>> RunningSessions();

int64_t SteadyMs();

}  // namespace camera_state
}  // namespace kivo::platform
