/*
 * Keeps numbered reports as maps of escaped values and turns one into the text that goes to the
 * sender. Initialize has to succeed first, since the report calls return 1 while reporter_ is
 * null; GenReportData then gives an id, AddReportItm fills that report, and DoReport builds the
 * text and passes it on. The system text is process-wide, so it has a lock of its own outside the
 * contexts.
 */
#include "nn/report/telvo_context.h"

#include <sys/utsname.h>

#include <ctime>
#include <sstream>

#include "nn/report/telvo_http_reporter.h"
#include "nn/report/telvo_log.h"

namespace telvo {
namespace {

constexpr const char* kTag = "telvo.TelvoCotext";

std::mutex g_system_info_lock;
// Never destroyed: engines may still report while the process exits.
std::string& g_system_info_override = *new std::string;  // guarded by g_system_info_lock

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int64_t GetGmtTimeStamp() { return static_cast<int64_t>(std::time(nullptr)); }

int32_t GetRunningPlatform() { return 2; }

std::string GetSystemInfo() {
  {
    std::lock_guard<std::mutex> guard(g_system_info_lock);
    // The return value is copied while the guard is still held, so a concurrent setter cannot
    // change the string halfway through.
    if (!g_system_info_override.empty()) return g_system_info_override;
  }
  struct utsname name {};
  if (uname(&name) != 0) return "iOS ";
  return std::string("iOS ") + name.release;
}

void SetSystemInfoForTesting(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_system_info_lock);
  g_system_info_override = text;
}

std::string ReplaceString(std::string src, const std::string& from, const std::string& to,
                          int count) {
  // An empty `from` would match at every position and the loop below would not end.
  if (from.empty()) return src;
  size_t index = 0;
  int replaced = 0;
  while ((index = src.find(from, index)) != std::string::npos) {
    src.replace(index, from.size(), to);
    // Stepping past the inserted text lets the loop end even when `to` contains `from`: "aaa" with
    // "a" to "aa" gives "aaaaaa", or "aaaaa" with a count of 2.
    index += to.size();
    ++replaced;
    if (count != -1 && replaced >= count) break;
  }
  return src;
}

// "  a=b c" becomes "a{eq}b[]c", and a value of just two spaces becomes "[][]". Spaces are
// replaced last so that the leading ones can still be recognised and dropped.
std::string TelvoContext::EncodeReportValue(const std::string& value) {
  std::string out = ReplaceString(value, "=", "{eq}", -1);
  out = ReplaceString(out, "&", "{and}", -1);
  out = ReplaceString(out, "\t", "{tab}", -1);
  out = ReplaceString(out, "\r", "{return}", -1);
  out = ReplaceString(out, "\n", "{enter}", -1);
  out = ReplaceString(out, "%%", "{percent}", -1);
  // Leading spaces go, unless the value is nothing else.
  const size_t first = out.find_first_not_of(' ');
  if (first != std::string::npos) out.erase(0, first);
  return ReplaceString(out, " ", "[]", -1);
}

void TelvoContext::AddCommonReportString(std::ostream& out) const {
  out << "gmt_time_stamp" << "=" << GetGmtTimeStamp();
  out << "&" << "platform" << "=" << GetRunningPlatform();
  out << "&" << "dc_table" << "=" << dc_table_;
}

std::string TelvoContext::GenerateReportString(
    const std::map<std::string, std::string>& items) const {
  std::ostringstream stream;
  AddCommonReportString(stream);
  // The map yields its keys in sorted order, so the order in which items were added does not show
  // in the text. Values were already escaped by AddReportItm.
  for (const auto& [key, value] : items) stream << "&" << key << "=" << value;
  // The text is read back as one white-space-delimited word.
  std::string text = stream.str();
  size_t end = 0;
  while (end < text.size() && !IsWhiteSpace(text[end])) ++end;
  text.resize(end);
  return text;
}

int32_t TelvoContext::Initialize(const std::string& url, const std::string& dc_table,
                                 const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto reporter = std::make_shared<TelvoReporterHttp>();
  const int32_t ret = reporter->Initialize(url, key);
  if (ret != 0) {
    TELVO_LOG(kTelvoLogError, kTag, "Initialize", "initialize the reporter failed, ret:%d", ret);
    return ret;
  }
  dc_table_ = dc_table;
  reporter_ = std::move(reporter);
  return 0;
}

int32_t TelvoContext::Uninitialize() {
  std::lock_guard<std::mutex> guard(lock_);
  items_.clear();
  reporter_.reset();
  return 0;
}

int32_t TelvoContext::GenReportData(int64_t& id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (reporter_ == nullptr) return 1;
  // Ids keep growing across Uninitialize, so a stale id cannot name a newer report.
  id = next_id_++;
  items_[id] = {};
  return 0;
}

int32_t TelvoContext::AddReportItm(int64_t id, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (reporter_ == nullptr) return 1;
  auto report = items_.find(id);
  if (report == items_.end()) return 2;
  report->second[key] = EncodeReportValue(value);
  return 0;
}

int32_t TelvoContext::DoReport(int64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (reporter_ == nullptr) {
    TELVO_LOG(kTelvoLogError, kTag, "DoReport", "the _reporter is null");
    return 1;
  }
  auto report = items_.find(id);
  if (report == items_.end()) return 2;
  const std::string text = GenerateReportString(report->second);
  TELVO_LOG(kTelvoLogInfo, kTag, "DoReport", "report string is:%s", text.c_str());
  // lock_ is still held here and std::mutex is not recursive, so a sender must not call back into
  // this context.
  return reporter_->DoReport(text);
}

void TelvoContext::SetReporterForTesting(std::shared_ptr<TelvoReporter> reporter,
                                         const std::string& dc_table) {
  std::lock_guard<std::mutex> guard(lock_);
  reporter_ = std::move(reporter);
  dc_table_ = dc_table;
}

}  // namespace telvo
