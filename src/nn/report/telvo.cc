#include "nn/report/telvo.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "nn/runtime/obralog.h"

namespace telvo {
namespace {

constexpr const char* kTag = "telvo";
constexpr size_t kKeyLength = 16;

struct TelvoContext {
  std::string url;
  std::string dc_table;
  std::string key;
  std::mutex lock;
  int64_t next_id = 0;
  std::map<int64_t, std::map<std::string, std::string>> records;  // guarded by lock
};

std::mutex g_sender_lock;
TelvoSender g_sender;  // guarded by g_sender_lock

bool IsPrintableKey(const char* key) {
  if (std::strlen(key) != kKeyLength) return false;
  for (size_t i = 0; i < kKeyLength; ++i) {
    if (!std::isprint(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

}  // namespace

void SetTelvoSender(TelvoSender sender) {
  std::lock_guard<std::mutex> guard(g_sender_lock);
  g_sender = std::move(sender);
}

}  // namespace telvo

using telvo::TelvoContext;

extern "C" {

int32_t MORVIK_TelvoInit(const char* url, const char* dc_table, const char* key, void** handle) {
  if (handle == nullptr) return 2;
  *handle = nullptr;
  if (url == nullptr || dc_table == nullptr || key == nullptr || *url == '\0' ||
      *dc_table == '\0') {
    OBRA_LOGE(telvo::kTag, "telvo init with an empty url or dc_table");
    return 2;
  }
  if (!telvo::IsPrintableKey(key)) {
    OBRA_LOGE(telvo::kTag, "telvo init without a usable report key");
    return 2;
  }
  auto* context = new (std::nothrow) TelvoContext;
  if (context == nullptr) return -1;
  context->url = url;
  context->dc_table = dc_table;
  context->key = key;
  *handle = context;
  return 0;
}

int32_t MORVIK_TelvoUninit(void* handle) {
  if (handle == nullptr) return 2;
  delete static_cast<TelvoContext*>(handle);
  return 0;
}

int32_t MORVIK_TelvoGenReportData(void* handle, int64_t* id) {
  if (handle == nullptr || id == nullptr) return 2;
  auto* context = static_cast<TelvoContext*>(handle);
  std::lock_guard<std::mutex> guard(context->lock);
  *id = context->next_id++;
  context->records[*id];
  return 0;
}

int32_t MORVIK_TelvoAddReportItm(void* handle, int64_t id, const char* key, const char* value) {
  if (handle == nullptr || key == nullptr || value == nullptr) return 2;
  auto* context = static_cast<TelvoContext*>(handle);
  std::lock_guard<std::mutex> guard(context->lock);
  auto record = context->records.find(id);
  if (record == context->records.end()) return 2;
  record->second[key] = value;
  return 0;
}

int32_t MORVIK_TelvoDoReport(void* handle, int64_t id) {
  if (handle == nullptr) return 2;
  auto* context = static_cast<TelvoContext*>(handle);
  telvo::TelvoReport report;
  {
    std::lock_guard<std::mutex> guard(context->lock);
    auto record = context->records.find(id);
    if (record == context->records.end()) return 2;
    report.items = std::move(record->second);
    context->records.erase(record);
    report.url = context->url;
    report.dc_table = context->dc_table;
    report.key = context->key;
  }
  telvo::TelvoSender sender;
  {
    std::lock_guard<std::mutex> guard(telvo::g_sender_lock);
    sender = telvo::g_sender;
  }
  if (!sender) {
    OBRA_LOGD(telvo::kTag, "no report sender, record %lld dropped", static_cast<long long>(id));
    return 0;
  }
  sender(report);
  return 0;
}

}  // extern "C"
