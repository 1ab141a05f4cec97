/*
 * Keeps two configurations: the template as it was given, with its placeholder slots, and the
 * current one, whose user list is rebuilt from stream states. Setting a configuration builds the
 * local and the remote half; later updates replace just one half and leave the other in place.
 * Each half is rebuilt by removing its old entries and appending new ones, and the delegate then
 * receives the complete list. Init must come first, because the local user id decides which
 * entries belong to which half.
 */
#include "room/com/mix_template_mgr.h"

#include <cmath>

#include "base/log/zvc_log.h"

#define MIX_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Bits of the account state, tested one by one: 0x9 means big video with audio, 0xC sub video with
// audio.
constexpr uint32_t kBigVideo = 0x1;
constexpr uint32_t kSubVideo = 0x4;
constexpr uint32_t kAudio = 0x8;

}  // namespace

void MixTemplateMgr::Init(const std::string& roomId, const std::string& userId, std::weak_ptr<Delegate> delegate) {
  mRoomId = roomId;
  mUserId = userId;
  mDelegate = std::move(delegate);
}

void MixTemplateMgr::UnInit() {
  mRoomId.clear();
  mUserId.clear();
  // Emptying the template also silences later stream updates, since Build then returns false.
  mTemplateConfig = KIVOTranscodingConfigInternal();
  mCurrentConfig = KIVOTranscodingConfigInternal();
}

void MixTemplateMgr::SetMixTranscodingConfig(const KIVOTranscodingConfigInternal& config,
                                             const _KIVOAccountInfo& self,
                                             const std::vector<_KIVOAccountInfo>& members) {
  // Both copies are stored before the mode is checked, so a mode below 2 replaces an earlier
  // template and ends its updates.
  mTemplateConfig = config;
  mCurrentConfig = config;
  if (config.mode < 2) return;
  // Mode 2 has no picture and gets no derived bitrate. For the others 1280 x 720 gives 960 * 1.7 =
  // 1632. Both copies need the value, as the delegate sees only the current one.
  if (config.videoBitrate == 0 && config.mode != 2) {
    const auto bitrate = static_cast<uint32_t>(
        std::sqrt(static_cast<double>(config.videoWidth) * static_cast<double>(config.videoHeight)) * 1.7);
    mTemplateConfig.videoBitrate = static_cast<int32_t>(bitrate);
    mCurrentConfig.videoBitrate = static_cast<int32_t>(bitrate);
  }
  MIX_LOG(kLevelInfo, "MixTemplateMgr::SetMixTranscodingConfig param %s", mTemplateConfig.to_string().c_str());
  // The copied list may still hold placeholder slots, which must not reach the delegate; the
  // builders read them from the template instead.
  mCurrentConfig.mixUsers.clear();
  Build(&self, &members);
  Report("MixTemplateMgr::SetMixTranscodingConfig");
}

void MixTemplateMgr::UpdateLocalStreamState(const _KIVOAccountInfo& self) {
  if (!Build(&self, nullptr)) return;
  Report("MixTemplateMgr::UpdateLocalStreamState");
}

void MixTemplateMgr::UpdateRemoteStreamState(const std::vector<_KIVOAccountInfo>& members) {
  if (!Build(nullptr, &members)) return;
  Report("MixTemplateMgr::UpdateRemoteStreamState");
}

// A null argument leaves that half alone. Because a rebuilt half is appended, its users move
// behind those of the other half.
bool MixTemplateMgr::Build(const _KIVOAccountInfo* self, const std::vector<_KIVOAccountInfo>* members) {
  switch (mTemplateConfig.mode) {
    case 4:
      if (self) UpdateConfigByScreenSharingTemplate(*self);
      if (members) UpdateConfigByScreenSharingTemplate(*members);
      return true;
    case 3:
      if (self) UpdateConfigByPresetLayoutTemplate(*self);
      if (members) UpdateConfigByPresetLayoutTemplate(*members);
      return true;
    case 2:
      if (self) UpdateConfigByPureAudioTemplate(*self);
      if (members) UpdateConfigByPureAudioTemplate(*members);
      return true;
    default:
      // Modes above 4 are taken but build nothing; below 2 nothing runs.
      return mTemplateConfig.mode > 4;
  }
}

void MixTemplateMgr::Report(const char* what) {
  if (auto delegate = mDelegate.lock()) {
    // The delegate gets a pointer to the live member, not a copy, so a later rebuild changes what
    // it points to. The lock keeps the delegate alive during the call.
    delegate->onMixTranscodingConfigUpdate(&mCurrentConfig);
    MIX_LOG(kLevelInfo, "%s %s", what, mCurrentConfig.to_string().c_str());
  }
}

// ---- pure audio ----

void MixTemplateMgr::UpdateConfigByPureAudioTemplate(const _KIVOAccountInfo& self) {
  RemoveStream(mCurrentConfig, true);
  if (self.state & kAudio) AddAudioStream(mCurrentConfig, self);
}

void MixTemplateMgr::UpdateConfigByPureAudioTemplate(const std::vector<_KIVOAccountInfo>& members) {
  RemoveStream(mCurrentConfig, false);
  for (const _KIVOAccountInfo& member : members) {
    if (member.state & kAudio) AddAudioStream(mCurrentConfig, member);
  }
}

// ---- screen sharing ----

void MixTemplateMgr::UpdateConfigByScreenSharingTemplate(const _KIVOAccountInfo& self) {
  RemoveStream(mCurrentConfig, true);
  KIVORect full;
  full.width = mTemplateConfig.videoWidth;
  full.height = mTemplateConfig.videoHeight;
  // Sub video takes precedence over big video, and the two are never shown together. State 0xD
  // gives a full-size entry of type 2 plus an audio entry; 0x9 gives one big-video entry.
  if (self.state & kSubVideo) {
    AddVideoStream(mCurrentConfig, self, 2, 0, full);
    if (self.state & kAudio) AddAudioStream(mCurrentConfig, self);
  } else if (self.state & kBigVideo) {
    // The camera entry carries its own audio.
    AddVideoStream(mCurrentConfig, self, 0, 0, full);
  } else if (self.state & kAudio) {
    AddAudioStream(mCurrentConfig, self);
  }
}

void MixTemplateMgr::UpdateConfigByScreenSharingTemplate(const std::vector<_KIVOAccountInfo>& members) {
  // Remote video is never shown; only their voices are mixed.
  UpdateConfigByPureAudioTemplate(members);
}

// ---- preset layout ----

void MixTemplateMgr::UpdateConfigByPresetLayoutTemplate(const _KIVOAccountInfo& self) {
  RemoveStream(mCurrentConfig, true);
  for (const KIVOMixUserInternal& slot : mTemplateConfig.mixUsers) {
    if (slot.userId == kPlaceHolderLocalMain) {
      // Audio alone is enough to fill the main slot; the entry then keeps the slot's layout but is
      // marked as pure audio.
      if (!(self.state & (kBigVideo | kAudio))) continue;
      KIVOMixUserInternal entry = slot;
      entry.userId = mUserId;
      entry.streamType = 0;
      entry.pureAudio = (self.state & kBigVideo) ? 0 : 1;
      mCurrentConfig.mixUsers.push_back(entry);
    } else if (slot.userId == kPlaceHolderLocalSub) {
      if (!(self.state & kSubVideo)) continue;
      KIVOMixUserInternal entry = slot;
      entry.userId = mUserId;
      entry.streamType = 2;
      mCurrentConfig.mixUsers.push_back(entry);
    }
  }
}

void MixTemplateMgr::UpdateConfigByPresetLayoutTemplate(const std::vector<_KIVOAccountInfo>& members) {
  RemoveStream(mCurrentConfig, false);
  size_t next = 0;
  for (const KIVOMixUserInternal& slot : mTemplateConfig.mixUsers) {
    // Members fill remote slots in list order. With two slots and three members the third is left
    // out; with one member the second slot yields no entry.
    if (slot.userId != kPlaceHolderRemote || next >= members.size()) continue;
    const _KIVOAccountInfo& member = members[next++];
    KIVOMixUserInternal entry = slot;
    entry.userId = member.userId;
    // The mark is only ever set, so a slot that the template declares pure audio stays so even if
    // the member sends video.
    if (!(member.state & kBigVideo)) entry.pureAudio = 1;
    mCurrentConfig.mixUsers.push_back(entry);
  }
}

// ---- helpers ----

void MixTemplateMgr::RemoveStream(KIVOTranscodingConfigInternal& config, bool local) {
  auto& users = config.mixUsers;
  std::vector<KIVOMixUserInternal> kept;
  kept.reserve(users.size());
  for (KIVOMixUserInternal& user : users) {
    // For local == true the own entries are dropped, for false all others; the rest keep their
    // order.
    if ((user.userId == mUserId) != local) kept.push_back(std::move(user));
  }
  users = std::move(kept);
}

void MixTemplateMgr::AddAudioStream(KIVOTranscodingConfigInternal& config, const _KIVOAccountInfo& account) {
  KIVOMixUserInternal entry;
  entry.userId = account.userId;
  entry.roomId = mRoomId;
  entry.pureAudio = 1;
  config.mixUsers.push_back(entry);
}

void MixTemplateMgr::AddVideoStream(KIVOTranscodingConfigInternal& config, const _KIVOAccountInfo& account,
                                    int streamType, int zOrder, const KIVORect& rect) {
  KIVOMixUserInternal entry;
  entry.userId = account.userId;
  entry.roomId = mRoomId;
  entry.streamType = streamType;
  entry.zOrder = zOrder;
  entry.x = rect.x;
  entry.y = rect.y;
  entry.width = rect.width;
  entry.height = rect.height;
  config.mixUsers.push_back(entry);
}

}  // namespace zvmorvik
