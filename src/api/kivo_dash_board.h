// KIVODashBoard: the room object's debug panel. This build keeps its text
// logs and settings only (no drawing): the local log and one log per remote
// user, each capped at kMaxLogChars by dropping the oldest lines.
//
// Threading: all methods run on the room object's engine queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "api/kivo_cloud_types.h"

namespace kivo::api {

class KIVODashBoard {
 public:
  static constexpr size_t kMaxLogChars = 512000;

  void showDebugView(int64_t showType) { showType_ = showType; }
  void setDebugViewMargin(const std::string& userId, KIVOEdgeInsets margin) {
    margins_[userId] = margin;
  }
  void appendLocalLog(const std::string& line);
  void appendRemoteLog(const std::string& userId, const std::string& line);
  void setRemote(const std::string& userId, int64_t streamType) {
    remoteUserId_ = userId;
    remoteStreamType_ = streamType;
  }
  void setEnableRPS(bool enable) { enableRPS_ = enable; }
  // Refreshes the panels from the status recorder; nothing to draw here yet.
  void updateStatus() {}
  void stop();

  int64_t showType() const { return showType_; }
  const std::string& localLog() const { return localLog_; }
  std::string remoteLog(const std::string& userId) const;
  const std::map<std::string, KIVOEdgeInsets>& margins() const { return margins_; }
  const std::string& remoteUserId() const { return remoteUserId_; }
  int64_t remoteStreamType() const { return remoteStreamType_; }
  bool stopped() const { return stopped_; }
  bool enableRPS() const { return enableRPS_; }

 private:
  static void append(std::string& log, const std::string& line);

  int64_t showType_ = 0;
  std::map<std::string, KIVOEdgeInsets> margins_;
  std::string localLog_;
  std::map<std::string, std::string> remoteLogs_;
  std::string remoteUserId_;
  int64_t remoteStreamType_ = 0;
  bool stopped_ = false;
  bool enableRPS_ = false;
};

}  // namespace kivo::api
