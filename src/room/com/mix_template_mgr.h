// MixTemplateMgr: turns a cloud-mix template (pure audio, preset layout,
// screen sharing) into a concrete list of mix users from the streams the
// local user sends and the remote streams it receives, and hands every
// rebuilt list to its delegate.
// Threads: no lock of its own; the room core calls it only on
// "KivoWorkThread", and the delegate is called there, inside the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "room/com/kivo_transcoding_config.h"
#include "room/kivo_account_info.h"

namespace zvmorvik {

class MixTemplateMgr {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void onMixTranscodingConfigUpdate(const KIVOTranscodingConfigInternal* /*config*/) {}
  };

  // A rectangle of the output picture, pixels.
  struct KIVORect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  // The user ids of preset-layout slots.
  static constexpr const char* kPlaceHolderLocalMain = "$PLACE_HOLDER_LOCAL_MAIN$";
  static constexpr const char* kPlaceHolderLocalSub = "$PLACE_HOLDER_LOCAL_SUB$";
  static constexpr const char* kPlaceHolderRemote = "$PLACE_HOLDER_REMOTE$";

  MixTemplateMgr() = default;
  MixTemplateMgr(const MixTemplateMgr&) = delete;
  MixTemplateMgr& operator=(const MixTemplateMgr&) = delete;

  // Each enter: the room id text (the roomId of every created entry), the
  // local user id and the receiver of the expanded configurations.
  void Init(const std::string& roomId, const std::string& userId, std::weak_ptr<Delegate> delegate);
  // Leaving: ids and both configurations emptied; the delegate stays.
  void UnInit();
  // A new configuration; a mode below 2 (the empty record of a stop
  // included) makes the manager passive and reports nothing.
  void SetMixTranscodingConfig(const KIVOTranscodingConfigInternal& config, const _KIVOAccountInfo& self,
                               const std::vector<_KIVOAccountInfo>& members);
  // Stream changes: rebuild the local or the remote half (modes 2..4 only)
  // and report, even when nothing changed.
  void UpdateLocalStreamState(const _KIVOAccountInfo& self);
  void UpdateRemoteStreamState(const std::vector<_KIVOAccountInfo>& members);

  // Builders, in a local-account and a remote-list form.
  void UpdateConfigByPureAudioTemplate(const _KIVOAccountInfo& self);
  void UpdateConfigByPureAudioTemplate(const std::vector<_KIVOAccountInfo>& members);
  void UpdateConfigByScreenSharingTemplate(const _KIVOAccountInfo& self);
  void UpdateConfigByScreenSharingTemplate(const std::vector<_KIVOAccountInfo>& members);
  void UpdateConfigByPresetLayoutTemplate(const _KIVOAccountInfo& self);
  void UpdateConfigByPresetLayoutTemplate(const std::vector<_KIVOAccountInfo>& members);

  // Removes the local user's entries (`local`) or everybody else's.
  void RemoveStream(KIVOTranscodingConfigInternal& config, bool local);
  void AddAudioStream(KIVOTranscodingConfigInternal& config, const _KIVOAccountInfo& account);
  void AddVideoStream(KIVOTranscodingConfigInternal& config, const _KIVOAccountInfo& account, int streamType,
                      int zOrder, const KIVORect& rect);

  const KIVOTranscodingConfigInternal& templateConfig() const { return mTemplateConfig; }
  const KIVOTranscodingConfigInternal& currentConfig() const { return mCurrentConfig; }

 private:
  // Runs the builder of the template's mode; false for modes below 2.
  bool Build(const _KIVOAccountInfo* self, const std::vector<_KIVOAccountInfo>* members);
  void Report(const char* what);

  std::string mRoomId;
  std::string mUserId;
  KIVOTranscodingConfigInternal mTemplateConfig;
  KIVOTranscodingConfigInternal mCurrentConfig;
  std::weak_ptr<Delegate> mDelegate;
};

}  // namespace zvmorvik
