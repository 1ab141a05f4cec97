// Play routes and ports: the device types of the system's audio ports
// (AudioPortType), one device in use (Hardware) and the play route wanted
// from the headset, the application's choice and the built-in output
// (PriorityPlayRoute). Value types and stateless functions; PriorityPlayRoute
// is used on the audio device's control loop only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/virtual_audio_session.h"

namespace zvmorvik {

// The application's choice of play route.
enum AudioDevicePlayRoute : int32_t {
  kAudioDevicePlayRouteSpeaker = 0,
  kAudioDevicePlayRouteEarpiece = 1,
};

namespace audio {

// Device types: 0 none, 1 earpiece, 2 built-in speaker, 3 wired or other
// headset, 4 Bluetooth headset.
enum : int32_t {
  kDeviceNone = 0,
  kDeviceEarPhone = 1,
  kDeviceSpeakerPhone = 2,
  kDeviceWiredHeadSet = 3,
  kDeviceBluetoothHeadSet = 4,
};

class Hardware {
 public:
  Hardware() = default;
  explicit Hardware(int32_t type) : type(type) {}
  virtual ~Hardware() = default;
  Hardware(const Hardware&) = default;
  Hardware& operator=(const Hardware&) = default;

  // The name of `type` ("kDeviceNote" for 0 and for an unknown value).
  static std::string ToString(int32_t type);
  std::string ToString() const { return ToString(type); }

  int32_t type = kDeviceNone;
};

class PriorityPlayRoute {
 public:
  PriorityPlayRoute() { Reset(); }
  virtual ~PriorityPlayRoute() = default;
  PriorityPlayRoute(const PriorityPlayRoute&) = default;
  PriorityPlayRoute& operator=(const PriorityPlayRoute&) = default;

  // Slots 0 (no headset), 2 (speaker), 0; the route is the speaker.
  void Reset();
  // Type 0 is ignored; 3 or 4 fill the headset slot and clear the system
  // slot; any other type clears the headset slot and fills the system slot.
  void SelectRouteBySystem(const Hardware& hardware);
  // 1 earpiece, 0 speaker; any other value changes nothing.
  void SelectRouteByApp(int32_t route);

  int32_t current_route() const { return current_route_; }
  int32_t headset_slot() const { return priorities_[0]; }
  int32_t app_slot() const { return priorities_[1]; }

 private:
  // The first non-zero slot; all zero keeps the route.
  void Recompute();

  int32_t current_route_ = kDeviceSpeakerPhone;
  int32_t priorities_[3] = {0, kDeviceSpeakerPhone, 0};
};

}  // namespace audio

// Classification of the session's port types. Stateless; the methods
// without an argument read the platform session.
class AudioPortType {
 public:
  static std::string unknownPortType() { return "unknown"; }
  static std::string getOutputPortType(const kivo::platform::AVAudioSessionRouteDescription& route);
  static std::string getInputPortType(const kivo::platform::AVAudioSessionRouteDescription& route);
  static std::string getInUseOutputPortType();
  // "unknown" 0; speaker 2; receiver 1; Bluetooth A2DP, LE or HFP 4; any
  // other text (wired, HDMI, AirPlay, USB, car, never seen before) 3.
  static int32_t getOutputDeviceType(const std::string& port_type);
  // "unknown" 0; built-in mic 2; Bluetooth HFP 4; any other text 3.
  static int32_t getInputDeviceType(const std::string& port_type);
  static bool isOutputHeadset(const std::string& port_type);
  static bool isInputHeadset(const std::string& port_type);
  static int32_t getInUsetPlayDeviceType();
};

}  // namespace zvmorvik
