#include "telemetry/data_report_manager.h"

namespace zvmorvik {

KivoDataReportManager* KivoDataReportManager::getInstance() {
  static KivoDataReportManager* instance = new KivoDataReportManager();
  return instance;
}

void KivoDataReportManager::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++starts_;
}

void KivoDataReportManager::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (starts_ > 0) --starts_;
}

void KivoDataReportManager::addRemoteUserInfo(const std::string& userId, uint64_t tinyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[tinyId] = userId;
  ++counts_[tinyId];
}

void KivoDataReportManager::removeRemoteUserInfo(uint64_t tinyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(tinyId);
  if (it == counts_.end()) return;
  if (--it->second == 0) {
    counts_.erase(it);
    names_.erase(tinyId);
  }
}

int KivoDataReportManager::startCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

std::map<uint64_t, std::string> KivoDataReportManager::remoteUsersForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

}  // namespace zvmorvik
