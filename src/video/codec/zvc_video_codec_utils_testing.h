// Test hooks of ZVCVideoCodecUtils: the black-list source (default: the
// configuration center) and the device identity (default: kernel release
// and machine name). Empty functions / texts restore the defaults. Any
// thread.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

namespace zvmorvik {

// Lets isSupportEncodeH265 answer from libx265 and the black list (default
// off: H.265 encoding is not announced).
void setH265EncodeAnnouncedForTesting(bool announced);
void setH265BlackListSourceForTesting(std::function<Json::Value(const std::string& type)> source);
void setDeviceIdentityForTesting(const std::string& systemVersion, const std::string& model);

}  // namespace zvmorvik
