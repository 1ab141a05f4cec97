// The runtime's C entry points for contexts and model engines. None lets an
// exception cross the interface: a catch-all answers -1.
#include <exception>

#include "dsp/obra/obra_api.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obradatareport.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obrahandlemonitor.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obrautils.h"

namespace {

constexpr const char* kTag = "obracommon";

// The handle was made from an OBRAEngine pointer, so it must go back to exactly that type before
// the downcast. Casting void* straight to the derived class would be wrong if the base did not sit
// at its start.
obra::OBRAModelEngineImpl* Engine(void* handle) {
  return static_cast<obra::OBRAModelEngineImpl*>(static_cast<obra::OBRAEngine*>(handle));
}

// Runs the call and returns its code; an exception is logged under `what` and becomes
// OBRAERRORCODE_INTERNAL. Work the call did before throwing is not undone here.
template <typename Call>
int32_t Guarded(const char* what, Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    OBRA_LOGE(kTag, "%s failed: %s", what, e.what());
  } catch (...) {
    OBRA_LOGE(kTag, "%s failed", what);
  }
  return OBRAERRORCODE_INTERNAL;
}

}  // namespace

extern "C" {

int32_t MORVIK_OBRAInitialize(OBRAInitParam_* param, void** context) {
  return Guarded("initialize", [&]() -> int32_t {
    if (context == nullptr || param == nullptr) {
      OBRA_LOGE(kTag, "initialize obra failed, ret code:%d", OBRAERRORCODE_INVALID_PARAM);
      // Clears the output on refusal too, so the caller does not go on with a stale handle.
      if (context != nullptr) *context = nullptr;
      return OBRAERRORCODE_INVALID_PARAM;
    }
    *context = nullptr;
    obra::OBRALayerMapInit();
    auto* created = new obra::OBRAContext();
    const int ret = created->Initialize(param);
    if (ret != 0) {
      OBRA_LOGE(kTag, "initialize obra failed, ret code:%d", ret);
      // The context dropped its pointer to the record: the caller owns it.
      created->set_init_param(nullptr);
      delete created;
      return ret;
    }
    *context = created;
    return OBRAERRORCODE_SUCCESS;
  });
}

int32_t MORVIK_OBRAUninitialize(void* context) {
  return Guarded("uninitialize", [&]() -> int32_t {
    // Checked before the cast because the pointer comes from outside. The context's constructor
    // registers it and its destructor takes it off again.
    if (!obra::IsLegalHandle(OBRAHANDLETYPE_CONTEXT, context)) {
      OBRA_LOGE(kTag, "the obra_ctx is not legal");
      return OBRAERRORCODE_ILLEGAL_HANDLE;
    }
    auto* ctx = static_cast<obra::OBRAContext*>(context);
    const int ret = ctx->Uninitialize();
    if (ret != 0) {
      OBRA_LOGE(kTag, "Uninitialize obra failed, ret code:%d", ret);
      // The context is kept when stopping fails, so the handle stays registered and the caller can
      // try again.
      return ret;
    }
    delete ctx;
    OBRA_LOGI(kTag, "Uninitialize obra finish");
    return OBRAERRORCODE_SUCCESS;
  });
}

int32_t MORVIK_OBRAModelEngineCreate(void* context, const OBRAModelEngineParam_* param,
                                     void** engine) {
  return Guarded("create engine", [&]() -> int32_t {
    if (engine == nullptr) return OBRAERRORCODE_INVALID_PARAM;
    *engine = nullptr;
    if (context == nullptr) {
      OBRA_LOGE(kTag, "create engine on a null context");
      return OBRAERRORCODE_ILLEGAL_HANDLE;
    }
    obra::OBRAEngine* created = nullptr;
    const int ret =
        obra::CreateOBRAModelEngine(static_cast<obra::OBRAContext*>(context), param, &created);
    // The load result is recorded even when it is an error, as long as an engine object came back.
    if (created != nullptr) Engine(created)->report()->RecordModelLoad(ret);
    *engine = created;
    // An engine can be handed out together with a non-zero code, so callers should look at both.
    return ret;
  });
}

int32_t MORVIK_OBRAModelEngineDoProcess(void* engine, void* const* inputs, void* const* outputs) {
  // This tests for null only. Unlike the destroy call it does not consult the handle registry, so
  // a destroyed engine must not be passed in.
  if (engine == nullptr) {
    OBRA_LOGE(kTag, "run a null engine");
    return OBRAERRORCODE_ILLEGAL_HANDLE;
  }
  return Guarded("run engine", [&]() -> int32_t {
    obra::OBRAModelEngineImpl* impl = Engine(engine);
    const int64_t start = obra::GetTickCountUS();
    const int ret = impl->DoProcess(inputs, outputs);
    const int64_t spent = obra::GetTickCountUS() - start;
    // A negative span would turn into a huge unsigned number, so it counts as 0. Failed runs are
    // recorded as well, but a run that throws skips this line.
    impl->report()->RecordSingleForward(spent > 0 ? static_cast<uint64_t>(spent) : 0);
    return ret;
  });
}

int32_t MORVIK_OBRAModelEngineGetBlobDimension(void* engine, const char* blob,
                                               OBRABlobDimension_* dim) {
  // The engine is tested first, so a null engine answers with an illegal handle even if the other
  // arguments are null too.
  if (engine == nullptr) {
    OBRA_LOGE(kTag, "query a null engine");
    return OBRAERRORCODE_ILLEGAL_HANDLE;
  }
  if (blob == nullptr || dim == nullptr) return OBRAERRORCODE_INVALID_PARAM;
  return Guarded("blob dimension", [&]() -> int32_t {
    return Engine(engine)->GetBlobDimension(blob, *dim);
  });
}

int32_t MORVIK_OBRAModelEngineClearCalcCache(void* engine) {
  if (engine == nullptr) {
    OBRA_LOGE(kTag, "clear a null engine");
    return OBRAERRORCODE_ILLEGAL_HANDLE;
  }
  // The engine's own code is passed through unchanged.
  return Guarded("clear engine", [&]() -> int32_t { return Engine(engine)->ClearCalcCache(); });
}

int32_t MORVIK_OBRAModelEngineDestroy(void* engine) {
  return Guarded("destroy engine", [&]() -> int32_t {
    if (!obra::IsLegalHandle(OBRAHANDLETYPE_MODEL_ENGINE, engine)) {
      return OBRAERRORCODE_ILLEGAL_HANDLE;
    }
    obra::OBRAModelEngineImpl* impl = Engine(engine);
    // The unload is recorded and the report sent while the engine still exists, since the report
    // is reached through it. If either call throws, the engine is not destroyed and the caller
    // gets OBRAERRORCODE_INTERNAL.
    impl->report()->RecordModelUnload();
    impl->report()->DoReport();
    obra::DestroyOBRAEngine(impl);
    return OBRAERRORCODE_SUCCESS;
  });
}

}  // extern "C"
