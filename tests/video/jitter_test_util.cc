/*
 * Makes numbered video frames for jitter tests and collects log messages in one process-wide list.
 * A hook appends each message under a mutex; a capture object clears the list first, then installs
 * the hook, and its searches take the same mutex. The list is shared, so a second capture object
 * empties what the first has gathered, and destroying either one removes the hook.
 */
#include "video/jitter_test_util.h"

#include "base/log/zvc_log.h"

namespace kivo::test {

namespace {
std::mutex g_log_mutex;
std::vector<std::string> g_log;
void Hook(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(message);
}
}  // namespace

zvmorvik::ZVSVideoFrame MakeFrame(uint64_t pid, uint32_t dts, uint32_t pts, int32_t type, size_t bytes) {
  zvmorvik::ZVSVideoFrame f;
  f.stream_type = 2;
  f.profile_type = 1;
  f.frame_type = type;
  std::vector<uint8_t> data(bytes);
  // The fill starts at the low byte of pid and wraps at 256: pid 254 gives 254, 255, 0, 1.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i + pid);
  f.data = zvmorvik::ZVCopyOnWriteBuffer(data.data(), data.size());
  f.pid = pid;
  f.dts = dts;
  f.pts = pts;
  f.seq = static_cast<uint32_t>(pid * 10);
  // The pid is split at its low byte: 0x102 gives gop_index 1 and gop_frame_index 2.
  f.gop_index = static_cast<uint32_t>(pid >> 8);
  f.gop_frame_index = static_cast<int64_t>(pid & 0xFF);
  return f;
}

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  zvf_log_set_hooker(Hook);
}

LogCapture::~LogCapture() { zvf_log_set_hooker(nullptr); }

bool LogCapture::Contains(const std::string& text) { return Count(text) > 0; }

int LogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  int n = 0;
  for (const auto& line : g_log) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace kivo::test
