#include "nn/runtime/obracontext.h"

#include "nn/runtime/obrahandlemonitor.h"
#include "nn/runtime/obrartresourcemgr.h"

namespace obra {

OBRAContext::OBRAContext() { RegistHandle(OBRAHANDLETYPE_CONTEXT, this); }

OBRAContext::~OBRAContext() { UnRegistHandle(OBRAHANDLETYPE_CONTEXT, this); }

void OBRAContext::set_rt_resource_mgr(std::shared_ptr<OBRARTResourceMgr> manager) {
  rt_resource_mgr_ = std::move(manager);
}

}  // namespace obra
