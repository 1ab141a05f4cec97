/*
 * Joins a result's texts without separators, so code -1 with "restart too fast!" reads "restart
 * too fast![error:-1]" before the additional text.
 */
#include "audio/device/device_error_apple.h"

namespace zvmorvik::audio {

std::string DeviceErrorApple::GetMessage() const {
  std::string text = message;
  if (code != 0) text += "[error:" + std::to_string(code) + "]";
  text += additional_message;
  return text;
}

void DeviceErrorApple::AppendAdditionalMessage(const std::string& text) { additional_message += text; }

}  // namespace zvmorvik::audio
