/*
 * Library-wide settings are passed straight to the components that own them, while one shared
 * instance keeps the host delegate, the decoder factory and the time service. Two paths lead back
 * to the host: log lines come through LogForwarder, and time results through
 * ZVCNtpServiceCallbackImpl and then onUpdateNetworkTime. Both end in delegate(), which takes
 * mutex_. For that reason work that can log or call back, such as installing the log hook or
 * releasing an old time service, is done after mutex_ is released.
 */
#include "api/zv_live_base.h"

#include <fstream>
#include <string>
#include <utility>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_log_fanout.h"
#include "api/zvc_audio_session_delegate_route.h"
#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "net/config/zvc_config_center.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "pipeline/zvc_common_helper.h"
#include "pipeline/zvc_render_and_dec.h"
#include "platform/device_info.h"

namespace zvmorvik {

// The shared instance owns this listener through callback_, so a strong reference back would form
// a cycle. A result arriving after the delegate is gone is dropped. A result of 1 is passed on as
// 1, a result of 2 as -1.
void ZVCNtpServiceCallbackImpl::OnFinish(ZVCNtpService::NTPResult result, const std::string& message) {
  std::shared_ptr<ZVCNtpServiceDelegate> delegate = delegate_.lock();
  if (!delegate) return;
  const int32_t mapped = (result == 0 || result == 1) ? result : -1;
  delegate->onUpdateNetworkTime(mapped, message);
}

}  // namespace zvmorvik

namespace kivo::api {

// Sits in the SDK slot of the process log hook and hands each line to the
// shared instance's host delegate, read fresh for every line.
class ZVLiveBase::LogForwarder : public KIVOLogDelegate {
 public:
  explicit LogForwarder(std::weak_ptr<ZVLiveBase> owner) : owner_(std::move(owner)) {}
  void onLog(const std::string& log, int64_t level, const std::string& module) override {
    std::shared_ptr<ZVLiveBase> owner = owner_.lock();
    if (!owner) return;
    // delegate() has released mutex_ again by the time the host's onLog runs, and the strong
    // reference keeps the host object alive during the call.
    std::shared_ptr<ZVLiveBaseDelegate> delegate = owner->delegate();
    if (delegate && delegate->respondsTo(ZVLiveBaseDelegate::Method::kOnLog)) {
      delegate->onLog(log, level, module);
    }
  }

 private:
  const std::weak_ptr<ZVLiveBase> owner_;
};

ZVLiveBase::ZVLiveBase() = default;
ZVLiveBase::~ZVLiveBase() = default;

std::shared_ptr<ZVLiveBase> ZVLiveBase::sharedInstance() {
  static std::once_flag once;
  // Kept for the life of the process: the log hook and the render path may
  // reach it from any thread until exit.
  static std::shared_ptr<ZVLiveBase>* instance = nullptr;
  std::call_once(once, [] {
    // The constructor is private, so make_shared cannot reach it.
    auto base = std::shared_ptr<ZVLiveBase>(new ZVLiveBase());
    // The listener needs a weak reference to the instance, which exists only once a shared_ptr
    // owns it; the constructor would be too early.
    base->callback_ = std::make_shared<zvmorvik::ZVCNtpServiceCallbackImpl>(
        std::weak_ptr<zvmorvik::ZVCNtpServiceDelegate>(base));
    base->ntpService_ = std::make_shared<zvmorvik::ZVCNtpService>();
    base->ntpService_->SetNtpCallback(base->callback_);
    instance = new std::shared_ptr<ZVLiveBase>(std::move(base));
    // The provider asks for the factory when it is called, so one stored after this registration
    // is found too. It must not be called before this call_once ends, because sharedInstance()
    // would then wait for itself.
    zvmorvik::ZVCRenderAndDec::setDecoderFactoryProvider(
        [] { return sharedInstance()->getExternalHevcDecoderFactory(); });
  });
  return *instance;
}

int32_t ZVLiveBase::setGlobalEnv(const char* envConfig) {
  // Passing a null pointer to %s is undefined, hence the substitute text.
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setGlobalEnv %s", envConfig ? envConfig : "(null)");
  return zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(envConfig);
}

void ZVLiveBase::setLogLevel(int64_t level) { ZVCLog::setLevel(static_cast<int>(level)); }

void ZVLiveBase::setConsoleEnabled(bool enabled) { ZVCLog::setConsoleEnabled(enabled); }

void ZVLiveBase::setAppVersion(const std::string& version) {
  zvmorvik::ZVCCommonHelper::setAppVersion(version);
  zvmorvik::ZVDRApi::SetAppVersion(version);
}

void ZVLiveBase::setAppID(const std::string& appId) { zvmorvik::ZVCConfigCenter::shareInstance()->setAppID(appId); }

// The file is read here only to check it before the setting changes; the client is given the path,
// not the text. Each failure returns before SetExtraCaFile.
int32_t ZVLiveBase::setTrustedCaFile(const std::string& path) {
  // Handled first, because trying to open an empty path would end in -1 instead of clearing the
  // setting.
  if (path.empty()) {
    kivo::net::HttpsClient::SetExtraCaFile(path);
    return 0;
  }
  // A CA file is a few kilobytes; more than this is not one.
  constexpr std::streamsize kMaxCaFileBytes = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(kMaxCaFileBytes), '\0');
  if (in) in.read(text.data(), kMaxCaFileBytes);
  // A file shorter than the buffer sets both the fail and the end-of-file flag, so `!in` alone
  // would reject an ordinary file. A file that did not open has the fail flag without end-of-file
  // and gives -1.
  if (!in && !in.eof()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "setTrustedCaFile: cannot read %s", path.c_str());
    return -1;
  }
  // Cuts off the zero bytes the buffer was filled with: a 3000-byte file leaves 3000 characters.
  // An empty file leaves none and so returns -2 below.
  text.resize(static_cast<size_t>(in.gcount()));
  // Looks for the opening marker only; the certificate itself is not parsed here.
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "setTrustedCaFile: no PEM certificate in %s", path.c_str());
    return -2;
  }
  kivo::net::HttpsClient::SetExtraCaFile(path);
  return 0;
}

void ZVLiveBase::setUserId(const std::string& userId) {
  zvmorvik::ZVCConfigCenter::shareInstance()->setUserId(userId);
}

void ZVLiveBase::setAudioSessionDelegate(const std::shared_ptr<ZVLiveAudioSessionDelegate>& delegate) {
  ZVCAudioSessionDelegateRoute::sharedInstance()->setDelegate(delegate);
}

std::string ZVLiveBase::getSDKVersionStr() { return zvf_get_sdk_version(); }

std::string ZVLiveBase::getQuendaSDKVersion() { return "1.6.0"; }

int64_t ZVLiveBase::updateNetworkTime() {
  // The local strong reference keeps the service alive through the call even if
  // setNtpServiceForTesting swaps it out meanwhile.
  std::shared_ptr<zvmorvik::ZVCNtpService> service = sharedInstance()->ntpService();
  return service ? service->UpdateNetworkTime() : -1;
}

int64_t ZVLiveBase::getNetworkTimestamp() {
  std::shared_ptr<zvmorvik::ZVCNtpService> service = sharedInstance()->ntpService();
  return service ? service->GetNtpTimestamp() : 0;
}

void ZVLiveBase::setExternalDecoderFactory(std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory) {
  if (!factory) return;
  std::shared_ptr<ZVLiveBase> base = sharedInstance();
  std::lock_guard<std::mutex> lock(base->mutex_);
  // The previous factory (if any) is released after the lock, in `factory`.
  std::swap(base->hevcDecoderFactory_, factory);
}

void ZVLiveBase::resetExternalDecoderFactoryForTesting() {
  std::shared_ptr<ZVLiveBase> base = sharedInstance();
  // Declared before the lock so that it is destroyed after it: the factory's destructor then runs
  // with mutex_ free.
  std::shared_ptr<ZVMorvikDecoderFactoryInterface> old;
  std::lock_guard<std::mutex> lock(base->mutex_);
  std::swap(base->hevcDecoderFactory_, old);
}

void ZVLiveBase::setNtpServiceForTesting(std::shared_ptr<zvmorvik::ZVCNtpService> service) {
  // The listener is attached before the service becomes reachable, so a synchronisation started
  // through updateNetworkTime has somewhere to report. callback_ is read without the lock because
  // it is set once, before sharedInstance hands out the instance.
  if (service) service->SetNtpCallback(callback_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(ntpService_, service);
  }
  // The old service stops (and logs) here, outside the lock that the log
  // forwarder takes.
  service.reset();
}

void ZVLiveBase::setDelegate(const std::shared_ptr<ZVLiveBaseDelegate>& delegate) {
  std::shared_ptr<KIVOLogDelegate> forwarder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
    // One forwarder serves successive delegates, since it looks up the current one for each line;
    // replacing a delegate needs no new forwarder.
    if (delegate && !logForwarder_) logForwarder_ = std::make_shared<LogForwarder>(weak_from_this());
    if (!delegate) logForwarder_.reset();
    // This copy keeps the forwarder alive until it is installed, even if another thread clears
    // logForwarder_ in between. After a null delegate it is null, which empties the slot.
    forwarder = logForwarder_;
  }
  // Outside the lock: installing the hook may log, and the hook reads the
  // delegate under the same lock.
  setLogDelegateSlot(LogDelegateSlot::kSdk, forwarder);
}

std::shared_ptr<ZVLiveBaseDelegate> ZVLiveBase::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<ZVMorvikDecoderFactoryInterface> ZVLiveBase::getExternalHevcDecoderFactory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hevcDecoderFactory_;
}

// Called by the listener, with mutex_ free while the host runs. Without a live host that
// implements the method the result is dropped.
void ZVLiveBase::onUpdateNetworkTime(int32_t errCode, const std::string& message) {
  std::shared_ptr<ZVLiveBaseDelegate> host = delegate();
  if (host && host->respondsTo(ZVLiveBaseDelegate::Method::kOnUpdateNetworkTime)) {
    host->onUpdateNetworkTime(errCode, message);
  }
}

std::shared_ptr<zvmorvik::ZVCNtpService> ZVLiveBase::ntpService() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ntpService_;
}

}  // namespace kivo::api
