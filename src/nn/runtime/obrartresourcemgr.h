// Keeps one runtime resource per task-queue worker (keyed by the worker's
// thread identifier) or one shared resource in direct mode, and the
// allocator of every buffer. No lock: the map is written only while no
// worker runs a task (when resources are generated, and after the workers
// have been joined); in between, workers only look their keys up.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/runtime/obramem.h"

namespace obra {

class OBRAContext;
class OBRANetPool;
class OBRARTResource;

class OBRARTResourceMgr : public std::enable_shared_from_this<OBRARTResourceMgr> {
 public:
  static constexpr const char* kDirectModeKey = "resrouce for direct mode";

  // `context` (not owned, may be null) gives the init parameters.
  explicit OBRARTResourceMgr(OBRAContext* context);
  virtual ~OBRARTResourceMgr();
  OBRARTResourceMgr(const OBRARTResourceMgr&) = delete;
  OBRARTResourceMgr& operator=(const OBRARTResourceMgr&) = delete;

  // Creates the net pool.
  virtual int Initialize(const OBRAInitParam_* initParam);
  virtual int Uninitialize();
  // One new resource per listed thread, or the direct-mode resource for an
  // empty list. 0, or -1 when a resource's thread pool could not be made.
  virtual int GenerateRTResource4ThreadList(const std::vector<pthread_t>& threads);
  virtual bool check_resource_freed() { return true; }
  virtual std::shared_ptr<OBRARTResource> CreateRTResource();

  std::string Key4CurThread() const;
  // The calling thread's resource; -1 (logged) when it has none.
  int GetResource4CurThread(std::shared_ptr<OBRARTResource>& out);
  // Releases the calling thread's tensors; -1 (logged) when it has none.
  int ClearResource4CurThread();
  // Releases every resource and every idle net of the pool.
  int ClearAllResource();
  // Null before Initialize.
  const std::shared_ptr<OBRANetPool>& net_pool() const { return net_pool_; }

  OBRAContext* context() const { return context_; }
  const std::shared_ptr<OBRAMem>& allocator() const { return allocator_; }
  const std::map<std::string, std::shared_ptr<OBRARTResource>>& resources() const {
    return resources_;
  }
  bool direct_mode() const { return direct_mode_; }

  // Test seam: buffers allocated from now on come from `allocator`.
  void SetAllocatorForTesting(std::shared_ptr<OBRAMem> allocator) {
    allocator_ = std::move(allocator);
  }

 private:
  std::map<std::string, std::shared_ptr<OBRARTResource>> resources_;
  std::shared_ptr<OBRAMem> allocator_;
  std::shared_ptr<OBRANetPool> net_pool_;
  OBRAContext* context_;
  // The thread that last took the direct-mode resource (0: none).
  std::atomic<pthread_t> last_direct_thread_{0};
  bool direct_mode_ = false;
};

std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgr(OBRAContext* context);
// No device back end exists here: these return null.
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrDevice(OBRAContext* context);
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrD3D(OBRAContext* context);
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrCuda(OBRAContext* context);
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrMetal(OBRAContext* context);
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrOpenCL(OBRAContext* context);
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrOpenGL(OBRAContext* context);

}  // namespace obra
