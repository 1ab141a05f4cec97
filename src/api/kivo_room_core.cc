#include "api/kivo_room_core.h"

#include <mutex>
#include <utility>

namespace kivo::api {
namespace {

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

KIVORoomCore::Factory& factorySlot() {
  static KIVORoomCore::Factory factory;
  return factory;
}

}  // namespace

KIVORoomCore::KIVORoomCore(std::shared_ptr<zvmorvik::KIVONetwork> network)
    : network_(std::move(network)) {}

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
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = factorySlot();
  }
  if (factory) return factory(terminal, version);
  return std::make_shared<KIVORoomCore>(std::make_shared<zvmorvik::KIVONetwork>(terminal, version));
}

}  // namespace kivo::api
