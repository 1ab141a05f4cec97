// KIVORoomCore: the room object's handle on its room core. The room object
// makes its lifecycle calls (Init, EnterRoom, ExitRoom, Uninit) through this handle, so
// tests can replace the core with a scripted one; everything else goes to
// the room facade returned by network().
//
// Threading: as KIVONetwork (one thread at a time: the engine queue); the
// factory may be swapped from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "room/kivo_network.h"
#include "room/kivo_network_records.h"

namespace zvmorvik {
struct ZVSVideoFrame;
}  // namespace zvmorvik

namespace kivo::api {

class KIVORoomCore {
 public:
  // Wraps `network`; a null network makes every call a no-op returning 0.
  explicit KIVORoomCore(std::shared_ptr<zvmorvik::KIVONetwork> network);
  virtual ~KIVORoomCore();
  KIVORoomCore(const KIVORoomCore&) = delete;
  KIVORoomCore& operator=(const KIVORoomCore&) = delete;

  virtual int Init(std::weak_ptr<zvmorvik::KIVONetwork::Delegate> delegate,
                   const zvmorvik::_KIVONetworkInitParam& param);
  virtual int EnterRoom(const zvmorvik::_KIVONetworkEnterRoomParam& param);
  virtual int ExitRoom();
  virtual int Uninit();

  // Local up streams and their configuration, passed to the facade as they
  // stand. PushVideo comes from the encoders' threads.
  virtual void AddUpStream(const std::vector<KivoStreamType>& types);
  virtual void RemoveUpStream(KivoStreamType type);
  virtual void MuteUpStream(KivoStreamType type, bool mute, bool apply);
  virtual void FlushVideoEncodeConfig(KivoStreamType type,
                                      const zvmorvik::_KIVOEncodeConfigParam& param);
  virtual void SetAudioEncodeConfig(const zvmorvik::_KIVOAudioEncodeConfigParam& param);
  virtual void SetVideoQuality(int mode, zvmorvik::KivoVideoQuality quality);
  virtual void enableBlackStream(bool enable);
  virtual void enableSmallStream(bool enable);
  virtual void PushVideo(const zvmorvik::ZVSVideoFrame& frame);
  virtual void RequestDownStream(uint64_t tinyId, KivoStreamType type, bool flag);
  virtual void CancelDownStream(uint64_t tinyId, KivoStreamType type, bool flag);
  virtual void RequestKeyFrame(uint64_t tinyId, KivoStreamType type);
  virtual void ReenterRoom(int delayMs, bool isBgp);
  // The host's own messages: a custom command through the signaling, an
  // SEI message inside the local video stream.
  virtual void SendCustomCmdMsg(uint32_t cmdId, std::string data, bool reliable, bool ordered);
  virtual void SendSEIMessage(zvmorvik::ZVCopyOnWriteBuffer payload, int repeatCount);
  virtual void FlushC2SVideoCodecConfig(uint32_t supportedCodecs, uint32_t currentCodec);
  // Role, other rooms, room switch and the quit on termination.
  virtual void ChangeRole(uint32_t role);
  virtual void ConnectOtherRoom(const std::string& param);
  virtual void DisconnectOtherRoom();
  virtual void SwitchRoom(const zvmorvik::SwitchRoomConfig& config);
  virtual int requestQuitRoom(zvmorvik::JQ_QuitRoomReason reason);
  // Calls `done` (on the core's work loop) once every report the core has
  // already scheduled for the current exit has gone out: a kick-out's own
  // report follows the core's exit report, and leaves with it. Without a
  // core, or once its loop has stopped, `done` runs at once.
  virtual void AfterExitReports(std::function<void()> done);

  // The room facade (null for a scripted core).
  const std::shared_ptr<zvmorvik::KIVONetwork>& network() const { return network_; }

  // Makes the core of each new room object from the terminal type and the
  // packed version. The default builds a real KIVONetwork.
  using Factory = std::function<std::shared_ptr<KIVORoomCore>(zvmorvik::KivoTerminalType terminal,
                                                              uint32_t version)>;
  // Replaces the factory (empty restores the default); returns the old one.
  static Factory SetFactory(Factory factory);
  static std::shared_ptr<KIVORoomCore> Create(zvmorvik::KivoTerminalType terminal,
                                              uint32_t version);

 private:
  std::shared_ptr<zvmorvik::KIVONetwork> network_;
};

}  // namespace kivo::api
