/*
 * Exposes a reporting context to C callers as an opaque handle. A caller initialises a handle,
 * generates a report id, adds key and value items under that id, sends the report and finally
 * uninitialises the handle. The functions return 0 for success, 1 for a null handle where one is
 * required and 2 for a null argument; other codes come from the context or, as -1, from a caught
 * exception.
 */
#include "nn/report/telvo.h"

#include <exception>
#include <new>
#include <string>

#include "nn/report/telvo_context.h"
#include "nn/report/telvo_log.h"

namespace {

constexpr const char* kTag = "telvo";

telvo::TelvoContext* Context(void* handle) { return static_cast<telvo::TelvoContext*>(handle); }

}  // namespace

extern "C" {

int32_t MORVIK_TelvoInit(const char* url, const char* dc_table, const char* key, void** handle) {
  if (url == nullptr || dc_table == nullptr || key == nullptr || handle == nullptr) {
    TELVO_LOG(telvo::kTelvoLogError, kTag, "TelvoInit", "inititalize the context failed, ret:%d",
              2);
    return 2;
  }
  try {
    auto* context = new telvo::TelvoContext();
    const int32_t ret = context->Initialize(url, dc_table, key);
    if (ret != 0) {
      TELVO_LOG(telvo::kTelvoLogError, kTag, "TelvoInit", "inititalize the context failed, ret:%d",
                ret);
      // The caller's handle is written only on success, so a failed context has to be freed here.
      delete context;
      return ret;
    }
    *handle = context;
    return 0;
  } catch (const std::bad_alloc&) {
    TELVO_LOG(telvo::kTelvoLogError, kTag, "TelvoInit", "inititalize the context failed, ret:%d",
              -1);
    return -1;
  }
}

int32_t MORVIK_TelvoUninit(void* handle) {
  if (handle == nullptr) return 0;
  telvo::TelvoContext* context = Context(handle);
  const int32_t ret = context->Uninitialize();
  if (ret != 0) {
    TELVO_LOG(telvo::kTelvoLogError, kTag, "TelvoUninit", "uninit the context failed, ret:%d",
              ret);
  }
  // The context is freed even when its shutdown fails, and the caller still gets 0; the handle
  // must not be used again.
  delete context;
  return 0;
}

int32_t MORVIK_TelvoGenReportData(void* handle, int64_t* id) {
  if (id == nullptr) return 2;
  // Starting from 1 sends a null handle through the same failure branch, which also sets the id to
  // -1.
  int32_t ret = 1;
  if (handle != nullptr) ret = Context(handle)->GenReportData(*id);
  if (ret != 0) {
    *id = -1;
    TELVO_LOG(telvo::kTelvoLogError, kTag, "TelvoGenReportData", "gen data failed, ret:%d", ret);
  }
  return ret;
}

int32_t MORVIK_TelvoAddReportItm(void* handle, int64_t id, const char* key, const char* value) {
  if (handle == nullptr) return 1;
  if (key == nullptr || value == nullptr) return 2;
  try {
    // Standard exceptions become -1 here instead of crossing the C interface.
    return Context(handle)->AddReportItm(id, key, value);
  } catch (const std::exception&) {
    return -1;
  }
}

int32_t MORVIK_TelvoDoReport(void* handle, int64_t id) {
  if (handle == nullptr) return 1;
  try {
    return Context(handle)->DoReport(id);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // extern "C"
