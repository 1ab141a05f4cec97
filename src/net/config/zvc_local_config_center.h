// ZVCLocalConfigCenter: settings learnt locally and kept across runs (the
// last video encode type) in the user-defaults suite "zv.localConfig.Cache".
// Every method may be called from any thread.
#ifndef KIVO_NET_CONFIG_ZVC_LOCAL_CONFIG_CENTER_H_
#define KIVO_NET_CONFIG_ZVC_LOCAL_CONFIG_CENTER_H_

#include <cstdint>

namespace zvmorvik {

class ZVCLocalConfigCenter {
 public:
  static ZVCLocalConfigCenter* shareInstance();

  // Stores 0 or 1; every other value is ignored.
  void setLastEncodeType(int64_t type);
  // The stored value; 0 when absent. A stored value other than 0 or 1 is
  // replaced by 0.
  int64_t getLastEncodeType();
};

}  // namespace zvmorvik

#endif  // KIVO_NET_CONFIG_ZVC_LOCAL_CONFIG_CENTER_H_
