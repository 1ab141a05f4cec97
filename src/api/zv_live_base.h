// ZVLiveBase: the settings that hold for the whole library rather than for
// one room — server environment, logging, app identity, the app's
// audio-session delegate, versions, an SNTP-synchronised network time and
// the app's external H.265 decoder factory.
//
// Threading: every method may be called from any thread. The class methods
// forward at once to the component that owns the setting (which guards it);
// the state that must live somewhere (the SDK log delegate, the decoder
// factory, the time service and its listener) lives in the one shared
// instance, created once and kept for the life of the process. The log
// delegate is called synchronously on the thread that logs;
// onUpdateNetworkTime reaches the host on the time service's thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/sntp/zvc_ntp_service.h"
#include "video/codec/zv_morvik_video_decoder.h"

namespace kivo::api {

class KIVOLogDelegate;
class ZVLiveAudioSessionDelegate;

// The host's H.265 decoder factory: hands out and takes back the decoders
// that the software H.265 path drives.
using ZVMorvikDecoderFactoryInterface = zvmorvik::ZVMorvikDecoderFactoryInterface;

// The host's receiver of SDK-wide reports. Both methods are optional: a
// method is called only when implementedMethods() names it.
class ZVLiveBaseDelegate {
 public:
  enum class Method { kOnLog, kOnUpdateNetworkTime, kCount };
  using MethodSet = std::bitset<static_cast<size_t>(Method::kCount)>;

  virtual ~ZVLiveBaseDelegate() = default;
  virtual MethodSet implementedMethods() const { return MethodSet().set(); }
  bool respondsTo(Method m) const { return implementedMethods().test(static_cast<size_t>(m)); }

  // Every log line, before level filtering, on the logging thread; `level`
  // 0..5 as zvf_log numbers them; `module` is "ZVMorvikSDK".
  virtual void onLog(const std::string& /*log*/, int64_t /*level*/, const std::string& /*module*/) {}
  // The end of a network-time synchronisation: 0 success, 1 finished but
  // maybe inaccurate, -1 failed.
  virtual void onUpdateNetworkTime(int32_t /*errCode*/, const std::string& /*message*/) {}
};

}  // namespace kivo::api

namespace zvmorvik {

// What the time service's listener reports to.
class ZVCNtpServiceDelegate {
 public:
  virtual ~ZVCNtpServiceDelegate() = default;
  virtual void onUpdateNetworkTime(int32_t errCode, const std::string& message) = 0;
};

// The time service's listener: holds its delegate weakly, maps the result
// (0 and 1 stay, anything else becomes -1) and passes the message on.
// Runs on the time service's thread.
class ZVCNtpServiceCallbackImpl : public ZVCNtpService::NtpCallback {
 public:
  explicit ZVCNtpServiceCallbackImpl(std::weak_ptr<ZVCNtpServiceDelegate> delegate)
      : delegate_(std::move(delegate)) {}
  void OnFinish(ZVCNtpService::NTPResult result, const std::string& message) override;

 private:
  const std::weak_ptr<ZVCNtpServiceDelegate> delegate_;
};

}  // namespace zvmorvik

namespace kivo::api {

class ZVLiveBase : public zvmorvik::ZVCNtpServiceDelegate,
                   public std::enable_shared_from_this<ZVLiveBase> {
 public:
  // The one instance, made on first use with its time service and listener.
  static std::shared_ptr<ZVLiveBase> sharedInstance();

  // Selects a named server environment or applies a JSON override; 0, or -1
  // for a null text or an override that cannot be applied.
  static int32_t setGlobalEnv(const char* envConfig);
  static void setLogLevel(int64_t level);
  static void setConsoleEnabled(bool enabled);
  // The app version of the library's reports ("app_version").
  static void setAppVersion(const std::string& version);
  static void setAppID(const std::string& appId);
  static void setUserId(const std::string& userId);
  // A PEM file of certificate authorities the library's HTTPS requests
  // (speed test, reports, log upload, configuration) trust besides the
  // system's, for a room service with a private authority; an empty path
  // trusts the system's only again. Takes effect for requests started
  // after the call. Any thread. Returns 0 when taken; -1 when the file
  // cannot be read, -2 when it holds no PEM certificate (either way the
  // previous setting stays).
  static int32_t setTrustedCaFile(const std::string& path);
  // Hands the app's session delegate (held weakly; null removes it) to the
  // route that the audio session consults before each change.
  static void setAudioSessionDelegate(const std::shared_ptr<ZVLiveAudioSessionDelegate>& delegate);
  static std::string getSDKVersionStr();
  static std::string getQuendaSDKVersion();
  // 0 when a synchronisation started; -1 while one runs or without a time
  // service. The result arrives once through onUpdateNetworkTime.
  static int64_t updateNetworkTime();
  // The server-synchronised UTC time in ms; 0 until a synchronisation
  // produced an offset.
  static int64_t getNetworkTimestamp();
  // Stores the factory that every H.265 decoder is made from; null is
  // ignored, and a stored factory cannot be removed.
  static void setExternalDecoderFactory(std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory);
  // Forgets the factory (tests only: a process keeps its factory).
  static void resetExternalDecoderFactoryForTesting();
  // Replaces the time service (null: none) and hands it the listener
  // (tests only: they point it at a local time server).
  void setNtpServiceForTesting(std::shared_ptr<zvmorvik::ZVCNtpService> service);

  // Stores the host delegate weakly; its onLog receives every log line
  // under "ZVMorvikSDK" while it is set (null removes it).
  void setDelegate(const std::shared_ptr<ZVLiveBaseDelegate>& delegate);
  std::shared_ptr<ZVLiveBaseDelegate> delegate() const;
  std::shared_ptr<ZVMorvikDecoderFactoryInterface> getExternalHevcDecoderFactory() const;

  // ZVCNtpServiceDelegate: forwards to the host delegate when it implements
  // the method.
  void onUpdateNetworkTime(int32_t errCode, const std::string& message) override;

  ZVLiveBase(const ZVLiveBase&) = delete;
  ZVLiveBase& operator=(const ZVLiveBase&) = delete;
  ~ZVLiveBase() override;

 private:
  class LogForwarder;
  ZVLiveBase();
  std::shared_ptr<zvmorvik::ZVCNtpService> ntpService() const;

  mutable std::mutex mutex_;  // guards the fields below
  std::weak_ptr<ZVLiveBaseDelegate> delegate_;
  // Kept while a delegate is set: the process log hook holds it weakly.
  std::shared_ptr<KIVOLogDelegate> logForwarder_;
  std::shared_ptr<ZVMorvikDecoderFactoryInterface> hevcDecoderFactory_;
  std::shared_ptr<zvmorvik::ZVCNtpService> ntpService_;
  std::shared_ptr<zvmorvik::ZVCNtpServiceCallbackImpl> callback_;
};

}  // namespace kivo::api
