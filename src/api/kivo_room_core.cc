/*
 * Forwards the room object's calls to a KIVONetwork facade and builds such handles through a
 * replaceable factory. Without a network, calls returning int give 0 and the plain forwards do
 * nothing, so a 0 does not prove that a core was reached. AfterExitReports goes beyond the facade:
 * it posts a delayed task on the network's impl and guards the callback so that it runs once. The
 * factory is process-wide state behind its own mutex.
 */
#include "api/kivo_room_core.h"

#include <mutex>
#include <utility>

#include "room/kivo_network_impl.h"

namespace kivo::api {
namespace {

// A function-local static is built on first use, with thread-safe initialization, so it also works
// when called from another file's static initializers.
std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Call this only with factoryMutex held, as SetFactory and Create do. The reference outlives the
// lock, so take a copy before unlocking.
KIVORoomCore::Factory& factorySlot() {
  static auto* factory = new KIVORoomCore::Factory;  // never destroyed
  return *factory;
}

// Runs its function once: when asked, or else when destroyed.
class CallOnce {
 public:
  explicit CallOnce(std::function<void()> f) : f_(std::move(f)) {}
  // Turns a discarded task into a call: when the last owner lets go without run(), the function
  // still runs here.
  ~CallOnce() { run(); }
  // A copy would hold the function too and call it a second time.
  CallOnce(const CallOnce&) = delete;
  CallOnce& operator=(const CallOnce&) = delete;
  void run() {
    // The function is moved out and the member cleared before the call, so a nested run() or the
    // later destructor finds nothing to do. The explicit null is needed because a moved-from
    // std::function has an unspecified value.
    std::function<void()> f = std::move(f_);
    f_ = nullptr;
    if (f) f();
  }

 private:
  std::function<void()> f_;
};

}  // namespace

KIVORoomCore::KIVORoomCore(std::shared_ptr<zvmorvik::KIVONetwork> network)
    : network_(std::move(network)) {}

// Only drops this handle's reference to the network. ExitRoom and Uninit are not called from here,
// so the owner has to make those calls first.
KIVORoomCore::~KIVORoomCore() = default;

int KIVORoomCore::Init(std::weak_ptr<zvmorvik::KIVONetwork::Delegate> delegate,
                       const zvmorvik::_KIVONetworkInitParam& param) {
  return network_ ? network_->Init(std::move(delegate), param) : 0;
}

int KIVORoomCore::EnterRoom(const zvmorvik::_KIVONetworkEnterRoomParam& param) {
  return network_ ? network_->EnterRoom(param) : 0;
}

int KIVORoomCore::ExitRoom() { return network_ ? network_->ExitRoom() : 0; }

int KIVORoomCore::Uninit() { return network_ ? network_->Uninit() : 0; }

void KIVORoomCore::AfterExitReports(std::function<void()> done) {
  if (!done) return;
  // Here `done` runs on the calling thread, before this function returns.
  if (!network_ || !network_->impl()) {
    done();
    return;
  }
  // The kick-out report is due one delay after the exit it causes was
  // scheduled, so one more such delay from the exit report is past it.
  // Should the task be dropped unrun (core released, loop stopped), the
  // guard still calls `done`, so the exit is never left unreported.
  auto once = std::make_shared<CallOnce>(std::move(done));
  // The closure holds the guard through a shared_ptr because CallOnce cannot be copied; all copies
  // of the closure then share one guard. After this function returns, the task alone keeps it
  // alive.
  const int id = network_->impl()->DelayOnWork(zvmorvik::KIVONetworkImpl::kKickOutDelayMs,
                                                [once](zvmorvik::KIVONetworkImpl&) { once->run(); });
  // A negative id is taken as not scheduled. Running the guard now empties it, so its destruction
  // does not call `done` again.
  if (id < 0) once->run();
}

void KIVORoomCore::AddUpStream(const std::vector<KivoStreamType>& types) {
  if (network_) network_->AddUpStream(types);
}

void KIVORoomCore::RemoveUpStream(KivoStreamType type) {
  if (network_) network_->RemoveUpStream(type);
}

void KIVORoomCore::MuteUpStream(KivoStreamType type, bool mute, bool apply) {
  if (network_) network_->MuteUpStream(type, mute, apply);
}

void KIVORoomCore::FlushVideoEncodeConfig(KivoStreamType type,
                                          const zvmorvik::_KIVOEncodeConfigParam& param) {
  if (network_) network_->FlushVideoEncodeConfig(type, param);
}

void KIVORoomCore::SetAudioEncodeConfig(const zvmorvik::_KIVOAudioEncodeConfigParam& param) {
  if (network_) network_->SetAudioEncodeConfig(param);
}

void KIVORoomCore::SetVideoQuality(int mode, zvmorvik::KivoVideoQuality quality) {
  if (network_) network_->SetVideoQuality(mode, quality);
}

void KIVORoomCore::enableBlackStream(bool enable) {
  if (network_) network_->enableBlackStream(enable);
}

void KIVORoomCore::enableSmallStream(bool enable) {
  if (network_) network_->enableSmallStream(enable);
}

// network_ is set in the constructor and not reassigned, so encoder threads can read the pointer
// without a lock.
void KIVORoomCore::PushVideo(const zvmorvik::ZVSVideoFrame& frame) {
  if (network_) network_->PushVideo(frame);
}

void KIVORoomCore::RequestDownStream(uint64_t tinyId, KivoStreamType type, bool flag) {
  if (network_) network_->RequestDownStream(tinyId, type, flag);
}

void KIVORoomCore::CancelDownStream(uint64_t tinyId, KivoStreamType type, bool flag) {
  if (network_) network_->CancelDownStream(tinyId, type, flag);
}

void KIVORoomCore::RequestKeyFrame(uint64_t tinyId, KivoStreamType type) {
  if (network_) network_->RequestKeyFrame(tinyId, type);
}

void KIVORoomCore::ReenterRoom(int delayMs, bool isBgp) {
  if (network_) network_->ReenterRoom(delayMs, isBgp);
}

void KIVORoomCore::FlushC2SVideoCodecConfig(uint32_t supportedCodecs, uint32_t currentCodec) {
  if (network_) network_->FlushC2SVideoCodecConfig(supportedCodecs, currentCodec);
}

void KIVORoomCore::SendCustomCmdMsg(uint32_t cmdId, std::string data, bool reliable, bool ordered) {
  if (network_) network_->sendCustomCmdMsg(cmdId, std::move(data), reliable, ordered);
}

void KIVORoomCore::SendSEIMessage(zvmorvik::ZVCopyOnWriteBuffer payload, int repeatCount) {
  if (network_) network_->sendSEIMessage(std::move(payload), repeatCount);
}

void KIVORoomCore::ChangeRole(uint32_t role) {
  if (network_) network_->ChangeRole(role);
}

void KIVORoomCore::ConnectOtherRoom(const std::string& param) {
  if (network_) network_->ConnectOtherRoom(param);
}

void KIVORoomCore::DisconnectOtherRoom() {
  if (network_) network_->DisconnectOtherRoom();
}

void KIVORoomCore::SwitchRoom(const zvmorvik::SwitchRoomConfig& config) {
  if (network_) network_->SwitchRoom(config);
}

int KIVORoomCore::requestQuitRoom(zvmorvik::JQ_QuitRoomReason reason) {
  return network_ ? network_->requestQuitRoom(reason) : 0;
}

// The returned factory allows a swap to be undone: old = SetFactory(fake), then SetFactory(old).
// If none was set before, old is empty and passing it back restores the default.
KIVORoomCore::Factory KIVORoomCore::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  Factory old = std::move(factorySlot());
  factorySlot() = std::move(factory);
  return old;
}

std::shared_ptr<KIVORoomCore> KIVORoomCore::Create(zvmorvik::KivoTerminalType terminal,
                                                   uint32_t version) {
  Factory factory;
  {
    // Copied under the lock but called after it is released. The factory may therefore call
    // SetFactory or Create itself without deadlocking, and a swap meanwhile does not destroy the
    // one running.
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = factorySlot();
  }
  // An installed factory's result is returned as it is, even if null.
  if (factory) return factory(terminal, version);
  return std::make_shared<KIVORoomCore>(std::make_shared<zvmorvik::KIVONetwork>(terminal, version));
}

}  // namespace kivo::api
