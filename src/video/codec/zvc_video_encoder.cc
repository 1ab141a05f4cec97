#include "video/codec/zvc_video_encoder.h"

#include <utility>

namespace zvmorvik {

std::shared_ptr<ZVCVideoEncoder> ZVCVideoEncoder::encoder(int32_t type) {
  return std::make_shared<ZVCVideoEncoder>(type);
}

bool ZVCVideoEncoder::hasEncoder(int32_t type) { return type == 1 || type == 2; }

ZVCVideoEncoder::ZVCVideoEncoder(int32_t type) : type_(type) {}

int32_t ZVCVideoEncoder::startWith() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  Record("startWith()");
  return 0;
}

bool ZVCVideoEncoder::isRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void ZVCVideoEncoder::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  Record("stop()");
}

void ZVCVideoEncoder::setEncoderType(int32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  type_ = type;
  Record("setEncoderType(" + std::to_string(type) + ")");
}

int32_t ZVCVideoEncoder::encoderType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return type_;
}

void ZVCVideoEncoder::setID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("setID(" + id + ")");
}

void ZVCVideoEncoder::setBitrate(int64_t kbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("setBitrate(" + std::to_string(kbps) + ")");
}

void ZVCVideoEncoder::restartIDR() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("restartIDR()");
}

void ZVCVideoEncoder::setEncodeFps(int64_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("setEncodeFps(" + std::to_string(fps) + ")");
}

void ZVCVideoEncoder::setBitrateFromQos(int64_t kbps, int32_t totalKbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("setBitrateFromQos(" + std::to_string(kbps) + "," + std::to_string(totalKbps) + ")");
}

void ZVCVideoEncoder::setEncodeIdrFpsFromQos(int64_t idrFps) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("setEncodeIdrFpsFromQos(" + std::to_string(idrFps) + ")");
}

void ZVCVideoEncoder::enableNearestRPS(int64_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("enableNearestRPS(" + std::to_string(mode) + ")");
}

std::vector<std::string> ZVCVideoEncoder::callsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void ZVCVideoEncoder::Record(std::string call) { calls_.push_back(std::move(call)); }

}  // namespace zvmorvik
