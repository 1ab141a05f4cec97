#include "net/config/zvc_local_config_center.h"

#include "platform/user_defaults.h"

namespace zvmorvik {
namespace {

constexpr char kSuite[] = "zv.localConfig.Cache";
constexpr char kLastEncodeTypeKey[] = "LastEncodeTypeKey";

}  // namespace

ZVCLocalConfigCenter* ZVCLocalConfigCenter::shareInstance() {
  static ZVCLocalConfigCenter* instance = new ZVCLocalConfigCenter();
  return instance;
}

void ZVCLocalConfigCenter::setLastEncodeType(int64_t type) {
  if (type != 0 && type != 1) return;
  kivo::platform::UserDefaults::Suite(kSuite).SetInt64(kLastEncodeTypeKey, type);
}

int64_t ZVCLocalConfigCenter::getLastEncodeType() {
  auto& suite = kivo::platform::UserDefaults::Suite(kSuite);
  if (!suite.Has(kLastEncodeTypeKey)) return 0;
  std::optional<int64_t> value = suite.GetInt64(kLastEncodeTypeKey);
  if (value && (*value == 0 || *value == 1)) return *value;
  suite.SetInt64(kLastEncodeTypeKey, 0);
  return 0;
}

}  // namespace zvmorvik
