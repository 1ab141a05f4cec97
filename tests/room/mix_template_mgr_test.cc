// Mix templates: the pure-audio, screen-sharing and preset-layout builders
// turn the local and remote stream states into concrete mix users, follow
// stream changes (one report per change) and stay passive below mode 2.
// Also the room core's wiring: a template configuration is expanded with
// the core's own up streams and members and sent like a hand-made layout.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "room/com/mix_template_mgr.h"
#include "room/in_room_fixture.h"

namespace zvmorvik {
namespace {

class Sink : public MixTemplateMgr::Delegate {
 public:
  void onMixTranscodingConfigUpdate(const KIVOTranscodingConfigInternal* config) override {
    updates.push_back(*config);
  }
  std::vector<KIVOTranscodingConfigInternal> updates;
};

_KIVOAccountInfo Account(const std::string& id, uint32_t state) {
  _KIVOAccountInfo a;
  a.userId = id;
  a.state = state;
  return a;
}

KIVOTranscodingConfigInternal Template(int mode, int w = 1280, int h = 720) {
  KIVOTranscodingConfigInternal c;
  c.mode = mode;
  c.videoWidth = w;
  c.videoHeight = h;
  return c;
}

KIVOMixUserInternal Slot(const char* id, int x, int z) {
  KIVOMixUserInternal s;
  s.userId = id;
  s.x = x;
  s.width = 100;
  s.height = 100;
  s.zOrder = z;
  s.streamId = std::string("slot-") + id;
  return s;
}

class MixTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override { mgr_.Init("4321", "me", sink_); }
  const std::vector<KIVOMixUserInternal>& Users() { return sink_->updates.back().mixUsers; }
  MixTemplateMgr mgr_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

TEST_F(MixTemplateTest, PureAudioMixesEveryVoiceLocalFirst) {
  mgr_.SetMixTranscodingConfig(Template(2), Account("me", 0x8 | 0x1),
                               {Account("r1", 0x8), Account("r2", 0x1), Account("r3", 0x8 | 0x4)});
  ASSERT_EQ(sink_->updates.size(), 1u);
  ASSERT_EQ(Users().size(), 3u);
  EXPECT_EQ(Users()[0].userId, "me");
  EXPECT_EQ(Users()[1].userId, "r1");
  EXPECT_EQ(Users()[2].userId, "r3");
  for (const auto& u : Users()) {
    EXPECT_EQ(u.pureAudio, 1);
    EXPECT_EQ(u.roomId, "4321");
    EXPECT_EQ(u.width, 0);
  }
  EXPECT_EQ(sink_->updates.back().videoBitrate, 0);  // mode 2 keeps its bitrate

  // The local user stops its audio: only the remote half stays, in order.
  mgr_.UpdateLocalStreamState(Account("me", 0x1));
  ASSERT_EQ(sink_->updates.size(), 2u);
  ASSERT_EQ(Users().size(), 2u);
  EXPECT_EQ(Users()[0].userId, "r1");
  // A remote change rebuilds the remote half after the local one.
  mgr_.UpdateLocalStreamState(Account("me", 0x8));
  mgr_.UpdateRemoteStreamState({Account("r2", 0x8)});
  ASSERT_EQ(Users().size(), 2u);
  EXPECT_EQ(Users()[0].userId, "me");
  EXPECT_EQ(Users()[1].userId, "r2");
  // A report comes even when nothing changed.
  mgr_.UpdateRemoteStreamState({Account("r2", 0x8)});
  EXPECT_EQ(sink_->updates.size(), 5u);
}

TEST_F(MixTemplateTest, ScreenSharingShowsOneLocalPictureAndRemoteVoices) {
  struct Case {
    uint32_t state;
    std::vector<std::pair<int, int>> entries;  // (streamType, pureAudio) of the local entries
  };
  const std::vector<Case> cases = {
      {0x1 | 0x8, {{0, 0}}},
      {0x4 | 0x8, {{2, 0}, {0, 1}}},
      {0x4 | 0x1, {{2, 0}}},
      {0x8, {{0, 1}}},
      {0, {}},
  };
  for (const Case& c : cases) {
    mgr_.SetMixTranscodingConfig(Template(4), Account("me", c.state), {Account("r1", 0x1 | 0x8), Account("r2", 0x1)});
    const auto& users = Users();
    ASSERT_EQ(users.size(), c.entries.size() + 1) << c.state;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(users[i].userId, "me");
      EXPECT_EQ(users[i].streamType, c.entries[i].first) << c.state;
      EXPECT_EQ(users[i].pureAudio, c.entries[i].second) << c.state;
      if (!users[i].pureAudio) {
        EXPECT_EQ(users[i].zOrder, 0);
        EXPECT_EQ(users[i].width, 1280);
        EXPECT_EQ(users[i].height, 720);
      }
    }
    // Remote video is never shown: r1's voice only, r2 has none.
    EXPECT_EQ(users.back().userId, "r1");
    EXPECT_EQ(users.back().pureAudio, 1);
  }
}

TEST_F(MixTemplateTest, PresetLayoutFillsPlaceholdersInSlotOrder) {
  KIVOTranscodingConfigInternal t = Template(3);
  t.mixUsers = {Slot(MixTemplateMgr::kPlaceHolderLocalMain, 0, 1), Slot(MixTemplateMgr::kPlaceHolderRemote, 100, 2),
                Slot(MixTemplateMgr::kPlaceHolderRemote, 200, 3), Slot("someone", 300, 4),
                Slot(MixTemplateMgr::kPlaceHolderLocalSub, 400, 5)};
  mgr_.SetMixTranscodingConfig(t, Account("me", 0x1 | 0x8), {Account("r1", 0x8)});
  const KIVOTranscodingConfigInternal& out = sink_->updates.back();
  EXPECT_EQ(out.videoBitrate, 1632);  // sqrt(1280 x 720) x 1.7
  ASSERT_EQ(out.mixUsers.size(), 2u);
  EXPECT_EQ(out.mixUsers[0].userId, "me");
  EXPECT_EQ(out.mixUsers[0].pureAudio, 0);
  EXPECT_EQ(out.mixUsers[0].streamType, 0);
  EXPECT_EQ(out.mixUsers[0].streamId, "slot-$PLACE_HOLDER_LOCAL_MAIN$");
  EXPECT_EQ(out.mixUsers[1].userId, "r1");
  EXPECT_EQ(out.mixUsers[1].pureAudio, 1);  // no big video
  EXPECT_EQ(out.mixUsers[1].x, 100);
  EXPECT_EQ(out.mixUsers[1].zOrder, 2);

  // Screen on, camera off: the main slot becomes audio only, the sub slot fills.
  mgr_.UpdateLocalStreamState(Account("me", 0x8 | 0x4));
  ASSERT_EQ(Users().size(), 3u);
  EXPECT_EQ(Users()[0].userId, "r1");
  EXPECT_EQ(Users()[1].pureAudio, 1);
  EXPECT_EQ(Users()[2].streamType, 2);
  EXPECT_EQ(Users()[2].x, 400);
  // Three remote members for two remote slots: the third is left out.
  mgr_.UpdateRemoteStreamState({Account("r1", 0x1), Account("r2", 0), Account("r3", 0x1)});
  ASSERT_EQ(Users().size(), 4u);
  EXPECT_EQ(Users()[2].userId, "r1");
  EXPECT_EQ(Users()[2].pureAudio, 0);
  EXPECT_EQ(Users()[3].userId, "r2");
  EXPECT_EQ(Users()[3].pureAudio, 1);
}

TEST_F(MixTemplateTest, BelowModeTwoNothingIsBuiltOrReported) {
  for (int mode : {0, 1}) {
    KIVOTranscodingConfigInternal t = Template(mode);
    t.mixUsers = {Slot("a", 0, 1)};
    mgr_.SetMixTranscodingConfig(t, Account("me", 0x8), {Account("r1", 0x8)});
    mgr_.UpdateLocalStreamState(Account("me", 0x1));
    mgr_.UpdateRemoteStreamState({Account("r1", 0x8)});
    EXPECT_TRUE(sink_->updates.empty()) << mode;
    EXPECT_EQ(mgr_.currentConfig().videoBitrate, 0);
  }
  mgr_.UnInit();
  EXPECT_TRUE(mgr_.currentConfig().mixUsers.empty());
}

// The core's side: a template goes through the manager and out over the
// server-mix route with the core's own members.
class CoreTemplateTest : public room_test::InRoomTest {};

TEST_F(CoreTemplateTest, PureAudioTemplateUsesTheRoomsMembers) {
  EnterCore(5, [](KIVONetworkImpl& self) {
    self.setMembersForTesting({{6, "bob", 0x8}, {7, "carol", 0x1}});
    self.mixTemplateMgr()->Init("4321", "u", std::weak_ptr<MixTemplateMgr::Delegate>(self.shared_from_this()));
  });
  // Not entered through the signaling: the start is held back, which
  // shows the layout the core would send.
  KIVOTranscodingConfigInternal t = Template(2, 0, 0);
  network_->setMixTranscodingConfig(&t);
  Settle();
  OnWork([](KIVONetworkImpl& self) {
    const auto& current = self.mixTemplateMgr()->currentConfig();
    ASSERT_EQ(current.mixUsers.size(), 1u);
    EXPECT_EQ(current.mixUsers[0].userId, "bob");
    EXPECT_EQ(self.mixConfig().mode, 2);
    EXPECT_TRUE(self.mixPending());
  });
  network_->setMixTranscodingConfig(nullptr);
  Settle();
  OnWork([](KIVONetworkImpl& self) {
    EXPECT_EQ(self.mixTemplateMgr()->templateConfig().mode, 0);
    EXPECT_EQ(self.mixConfig().mode, 0);
  });
}

}  // namespace
}  // namespace zvmorvik
