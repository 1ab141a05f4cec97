// What a network needs while it runs on one thread: its tensors (one table
// per network) and the intra-layer thread pool. A resource is used by one
// thread at a time (its worker, or the caller in direct mode); nothing locks.
// Its manager must outlive it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nn/runtime/obramultithreadacc.h"
#include "nn/runtime/obratensor.h"

namespace Json {
class Value;
}  // namespace Json

namespace obra {

class OBRANet;
class OBRAModelEngine;
class OBRARTResourceMgr;

class OBRARTResource : public std::enable_shared_from_this<OBRARTResource> {
 public:
  // Makes the pool with the context's CPU thread count (1 without one).
  explicit OBRARTResource(const std::shared_ptr<OBRARTResourceMgr>& manager);
  virtual ~OBRARTResource();
  OBRARTResource(const OBRARTResource&) = delete;
  OBRARTResource& operator=(const OBRARTResource&) = delete;

  // The tensor vector of `net` (an empty one for a new network); 0.
  int GetTensorMap4Net(const OBRANet* net, std::vector<std::shared_ptr<OBRATensor>>** out);

  // Prepares the pool for a task; -1 when the pool could not be made.
  virtual int ConfigRunningEnv();
  virtual int FlushRunningEnv() { return 0; }
  // Drops the recyclable buffers of `engine`'s network. No engine kind holds a
  // network in this build, so there is nothing to recycle yet; 0.
  virtual int RecycleResource(OBRAModelEngine* engine);
  // Releases every tensor of every network; 0.
  virtual int Clear();
  virtual int RecordResourceExpend(Json::Value* report);
  virtual std::string GetDeviceDesc() const { return std::string(); }

  std::shared_ptr<OBRARTResourceMgr> manager() const { return manager_.lock(); }
  // The intra-layer pool; null when its threads could not be made.
  const std::shared_ptr<OBRAMultiThreadAcc>& thread_pool() const { return thread_pool_; }

 private:
  std::map<const OBRANet*, std::vector<std::shared_ptr<OBRATensor>>> tensors_;
  std::weak_ptr<OBRARTResourceMgr> manager_;
  std::shared_ptr<OBRAMultiThreadAcc> thread_pool_;
};

}  // namespace obra
