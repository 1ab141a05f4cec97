/*
 * Turns the session's port names into device types and picks the wanted play route from three
 * slots in order of priority. A port name is classified by AudioPortType, wrapped in a Hardware
 * and handed to PriorityPlayRoute, which works out the route again after a system or application
 * choice. A route without ports becomes the unknown port and then type none, which leaves the
 * slots alone.
 */
#include "audio/device/play_route.h"

namespace zvmorvik {

namespace audio {

std::string Hardware::ToString(int32_t type) {
  switch (type) {
    case kDeviceEarPhone: return "kDeviceEarPhone";
    case kDeviceSpeakerPhone: return "kDeviceSpeakerPhone";
    case kDeviceWiredHeadSet: return "kDeviceWiredHeadSet";
    case kDeviceBluetoothHeadSet: return "kDeviceBluetoothHeadSet";
    default: return "kDeviceNote";
  }
}

void PriorityPlayRoute::Reset() {
  priorities_[0] = kDeviceNone;
  priorities_[1] = kDeviceSpeakerPhone;
  priorities_[2] = kDeviceNone;
  current_route_ = kDeviceSpeakerPhone;
}

void PriorityPlayRoute::SelectRouteBySystem(const Hardware& hardware) {
  // An output list that is empty for a moment must not erase a headset already recorded.
  if (hardware.type == kDeviceNone) return;
  if (hardware.type == kDeviceWiredHeadSet || hardware.type == kDeviceBluetoothHeadSet) {
    priorities_[0] = hardware.type;
    priorities_[2] = kDeviceNone;
  } else {
    priorities_[0] = kDeviceNone;
    priorities_[2] = hardware.type;
  }
  Recompute();
}

void PriorityPlayRoute::SelectRouteByApp(int32_t route) {
  if (route == kAudioDevicePlayRouteEarpiece) {
    priorities_[1] = kDeviceEarPhone;
  } else if (route == kAudioDevicePlayRouteSpeaker) {
    priorities_[1] = kDeviceSpeakerPhone;
  }
  Recompute();
}

// Array order is the priority. Slots 4, 1, 0 give Bluetooth; after the speaker is reported they
// are 0, 1, 2 and the earpiece choice beats it.
void PriorityPlayRoute::Recompute() {
  for (int32_t slot : priorities_) {
    if (slot != kDeviceNone) {
      current_route_ = slot;
      return;
    }
  }
}

}  // namespace audio

namespace {
namespace P = kivo::platform;
}

std::string AudioPortType::getOutputPortType(const P::AVAudioSessionRouteDescription& route) {
  // Only the first output counts, even if the route lists several.
  return route.outputs.empty() ? unknownPortType() : route.outputs.front().portType;
}

std::string AudioPortType::getInputPortType(const P::AVAudioSessionRouteDescription& route) {
  return route.inputs.empty() ? unknownPortType() : route.inputs.front().portType;
}

std::string AudioPortType::getInUseOutputPortType() {
  return getOutputPortType(P::VirtualAudioSession::sharedInstance().currentRoute());
}

int32_t AudioPortType::getOutputDeviceType(const std::string& t) {
  if (t == unknownPortType()) return audio::kDeviceNone;
  if (t == P::AVAudioSessionPortBuiltInSpeaker) return audio::kDeviceSpeakerPhone;
  if (t == P::AVAudioSessionPortBuiltInReceiver) return audio::kDeviceEarPhone;
  if (t == P::AVAudioSessionPortBluetoothA2DP || t == P::AVAudioSessionPortBluetoothLE ||
      t == P::AVAudioSessionPortBluetoothHFP) {
    return audio::kDeviceBluetoothHeadSet;
  }
  // Reached by elimination, so an HDMI output fills the headset slot and outranks the
  // application's choice.
  return audio::kDeviceWiredHeadSet;
}

int32_t AudioPortType::getInputDeviceType(const std::string& t) {
  if (t == unknownPortType()) return audio::kDeviceNone;
  // There is no type for a microphone, so the built-in one borrows the speaker's; for
  // isInputHeadset it only matters that this is not a headset.
  if (t == P::AVAudioSessionPortBuiltInMic) return audio::kDeviceSpeakerPhone;
  // A2DP carries no microphone, so it is not tested for inputs.
  if (t == P::AVAudioSessionPortBluetoothHFP) return audio::kDeviceBluetoothHeadSet;
  return audio::kDeviceWiredHeadSet;
}

bool AudioPortType::isOutputHeadset(const std::string& port_type) {
  const int32_t t = getOutputDeviceType(port_type);
  return t == audio::kDeviceWiredHeadSet || t == audio::kDeviceBluetoothHeadSet;
}

bool AudioPortType::isInputHeadset(const std::string& port_type) {
  const int32_t t = getInputDeviceType(port_type);
  return t == audio::kDeviceWiredHeadSet || t == audio::kDeviceBluetoothHeadSet;
}

int32_t AudioPortType::getInUsetPlayDeviceType() { return getOutputDeviceType(getInUseOutputPortType()); }

}  // namespace zvmorvik
