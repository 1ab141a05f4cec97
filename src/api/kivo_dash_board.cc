#include "api/kivo_dash_board.h"

namespace kivo::api {

void KIVODashBoard::append(std::string& log, const std::string& line) {
  log.append(line);
  log.push_back('\n');
  // Drop whole lines from the front until the log fits; a single line longer
  // than the cap keeps only its newest characters.
  while (log.size() > kMaxLogChars) {
    size_t newline = log.find('\n');
    if (newline == std::string::npos || newline + 1 >= log.size()) {
      log.erase(0, log.size() - kMaxLogChars);
      break;
    }
    log.erase(0, newline + 1);
  }
}

void KIVODashBoard::appendLocalLog(const std::string& line) { append(localLog_, line); }

void KIVODashBoard::appendRemoteLog(const std::string& userId, const std::string& line) {
  append(remoteLogs_[userId], line);
}

std::string KIVODashBoard::remoteLog(const std::string& userId) const {
  auto it = remoteLogs_.find(userId);
  return it == remoteLogs_.end() ? std::string() : it->second;
}

void KIVODashBoard::stop() {
  stopped_ = true;
  showType_ = 0;
}

}  // namespace kivo::api
