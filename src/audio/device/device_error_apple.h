// DeviceErrorApple: the result of every audio device and session operation
// that can fail. A plain value: copy it freely, use it on one thread at a
// time. A default-constructed record is a success with empty texts.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik::audio {

class DeviceErrorApple {
 public:
  DeviceErrorApple() = default;
  DeviceErrorApple(int64_t code, std::string message) : code(code), message(std::move(message)) {}
  DeviceErrorApple(const DeviceErrorApple&) = default;
  DeviceErrorApple& operator=(const DeviceErrorApple&) = default;
  virtual ~DeviceErrorApple() = default;

  bool IsSuccess() const { return code == 0; }
  bool IsFailed() const { return code != 0; }

  // The message, then "[error:<code>]" only for a failure, then the
  // additional message.
  std::string GetMessage() const;
  // Appends `text` to the additional message.
  void AppendAdditionalMessage(const std::string& text);

  int64_t code = 0;         // system status of the failed call; -1 for own refusals
  int32_t event_code = 0;   // audio event code a receiver reports; 0 otherwise
  std::string message;
  std::string additional_message;
};

}  // namespace zvmorvik::audio
