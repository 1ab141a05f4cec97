// What a room session chose for one remote user ends with that session: the
// engine plays each remote user through one buffer shared by every room
// session of the process (the main object and its sub rooms) and remembers
// the host's choices for the user's next buffer. A sub room that muted a
// user, muted it in the speaker or set its volume, then left its room, was
// destroyed with destroySubCloud or let go, must not leave the next session
// that hears the same user (the same sub room entering again, the next sub
// room) on its choice. Every per-user audio choice the public header
// declares, in real rooms of the local room service.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/kivo_cloud_handover_fixture.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_room_info.h"
#include "audio/engine/remote_audio_stream.h"

namespace kivo::api {
namespace {

using kivo::test::HandoverEngine;
using kivo::test::kHandoverDeadline;
using kivo::test::WaitUntil;

using Choices = zvmorvik::audio::RemoteAudioStream::UserChoices;

// One choice a session makes for a remote user (or for every one): how a
// host makes it for `userId`, and how the engine shows it for that user.
struct UserChoice {
  const char* setter;
  std::function<void(KIVOCloudImpl&, const std::string& userId)> set;
  std::function<int64_t(const Choices&)> read;
  int64_t setValue;
  int64_t freshValue;
  // The object's own until it leaves: kept when it switches rooms or enters
  // another room from its room (only the exit clears the mute states).
  bool keptIntoTheNextRoom = false;
};

const UserChoice kUserChoices[] = {
    {"muteRemoteAudio", [](KIVOCloudImpl& c, const std::string& user) { c.muteRemoteAudio(user, true); },
     [](const Choices& c) { return int64_t{c.mute}; }, 1, 0},
    {"setRemoteAudioVolume", [](KIVOCloudImpl& c, const std::string& user) { c.setRemoteAudioVolume(user, 30); },
     [](const Choices& c) { return int64_t{c.play_volume}; }, 30, 100},
    {"muteRemoteAudioInSpeaker",
     [](KIVOCloudImpl& c, const std::string& user) {
       c.callExperimentalAPI(R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":")" + user +
                             R"(","mute":1}})");
     },
     [](const Choices& c) { return int64_t{c.mute_in_speaker}; }, 1, 0},
    // The mute of everyone: the engine's record for all users at once, or
    // the user's own mute the object gives each new member from it.
    {"muteAllRemoteAudio", [](KIVOCloudImpl& c, const std::string&) { c.muteAllRemoteAudio(true); },
     [](const Choices& c) { return int64_t{kivo::test::AllUsers().mute_all || c.mute}; }, 1, 0, true},
};

// How the sub room that made the choice ends, and who hears the user next.
enum class End { kExitThenEnterAgain, kDestroySubCloud, kLetGo };

const char* EndText(End end) {
  switch (end) {
    case End::kExitThenEnterAgain:
      return "the sub room left and entered again";
    case End::kDestroySubCloud:
      return "destroySubCloud, then the next sub room";
    case End::kLetGo:
      return "let go, then the next sub room";
  }
  return "";
}

class HandoverUserChoiceTest : public HandoverInRoomTest {
 protected:
  // The user the main object publishes as, in the engine's terms.
  Choices choicesForPublisher() {
    return HandoverEngine()->GetRemoteAudioStream()->GetRemoteUserChoicesForTesting(publisherTinyId_);
  }
  // `listener` (the object or a sub room) enters the room unless it is in
  // it and plays the publishing user; true once the engine plays it.
  bool listen(KIVOCloudImpl& listener) {
    if (listener._roomState.load() != 2 && !enter(listener, kRoom)) return false;
    const bool playing = WaitUntil(
        [&] {
          std::shared_ptr<KIVOUserInfo> user = listener._roomInfo->userForId(publisher_);
          if (!user || !user->render() || user->tinyId == 0) return false;
          publisherTinyId_ = std::to_string(user->tinyId);
          return HandoverEngine()->IsRemoteAudioPlaying(publisherTinyId_);
        },
        kHandoverDeadline);
    settleAll();
    return playing;
  }

  static constexpr uint32_t kRoom = 6401;
  static constexpr uint32_t kOtherRoom = 6402;
  std::string publisher_;
  std::string publisherTinyId_;
};

TEST_F(HandoverUserChoiceTest, WhatASubRoomChoseForAUserEndsWithTheSubRoom) {
  for (const UserChoice& choice : kUserChoices) {
    for (const End end : {End::kExitThenEnterAgain, End::kDestroySubCloud, End::kLetGo}) {
      SCOPED_TRACE(std::string(choice.setter) + ", " + EndText(end));
      // Each round on an object of its own, which publishes its user.
      replaceObject(true);
      cloud_->startLocalAudio(1);
      ASSERT_TRUE(enter(*cloud_, kRoom)) << "the object did not enter the room";
      publisher_ = lastUserId_;
      auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
      ASSERT_TRUE(sub);
      settleAll();
      ASSERT_TRUE(listen(*sub)) << "the sub room did not play the object's user";
      ASSERT_EQ(choice.freshValue, choice.read(choicesForPublisher())) << "the user did not start fresh";
      choice.set(*sub, publisher_);
      settleAll();
      ASSERT_EQ(choice.setValue, choice.read(choicesForPublisher())) << "the choice did not reach the engine";
      std::shared_ptr<KIVOCloudImpl> next = sub;
      if (end == End::kExitThenEnterAgain) {
        sub->exitRoom();
        settleAll();
      } else {
        std::weak_ptr<KIVOCloudImpl> gone = sub;
        if (end == End::kDestroySubCloud) cloud_->destroySubCloud(sub);
        sub.reset();
        next.reset();
        ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }, kHandoverDeadline)) << "the sub room was not released";
        settleAll();
        next = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
        ASSERT_TRUE(next);
        settleAll();
      }
      ASSERT_TRUE(listen(*next)) << "the next session did not play the object's user";
      EXPECT_EQ(choice.freshValue, choice.read(choicesForPublisher()))
          << "the next session hears the user with the previous sub room's choice";
      cloud_->destroySubCloud(next);
      next.reset();
      sub.reset();
      cloud_->stopLocalAudio();
      settleAll();
    }
  }
}

// The main object's own choices for a user stay when a sub room that heard
// the same user, and changed its choices in the shared engine, goes: the
// main object muted the user and set its volume; the sub room unmuted it
// and set another volume.
TEST_F(HandoverUserChoiceTest, ASubRoomGoingLeavesTheMainObjectsOwnChoiceForTheUser) {
  cloud_->startLocalAudio(1);
  ASSERT_TRUE(enter(*cloud_, kRoom)) << "the object did not enter the room";
  // A sub room of the object takes its microphone over and publishes it as
  // its user, whom the object hears.
  auto publisher = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
  ASSERT_TRUE(publisher);
  settleAll();
  ASSERT_TRUE(enter(*publisher, kRoom)) << "the publishing sub room did not enter";
  publisher_ = lastUserId_;
  publisher->muteLocalAudio(false);
  ASSERT_TRUE(listen(*cloud_)) << "the object did not play the sub room's user";
  cloud_->muteRemoteAudio(publisher_, true);
  cloud_->setRemoteAudioVolume(publisher_, 50);
  settleAll();
  ASSERT_TRUE(choicesForPublisher().mute);
  ASSERT_EQ(50, choicesForPublisher().play_volume);
  for (const End end : {End::kExitThenEnterAgain, End::kDestroySubCloud, End::kLetGo}) {
    SCOPED_TRACE(EndText(end));
    auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    ASSERT_TRUE(sub);
    settleAll();
    ASSERT_TRUE(listen(*sub)) << "the sub room did not play the user";
    sub->muteRemoteAudio(publisher_, false);
    sub->setRemoteAudioVolume(publisher_, 30);
    settleAll();
    ASSERT_FALSE(choicesForPublisher().mute) << "the sub room's unmute did not reach the engine";
    ASSERT_EQ(30, choicesForPublisher().play_volume) << "the sub room's volume did not reach the engine";
    std::weak_ptr<KIVOCloudImpl> gone = sub;
    if (end == End::kExitThenEnterAgain) sub->exitRoom();
    if (end == End::kDestroySubCloud) cloud_->destroySubCloud(sub);
    if (end != End::kExitThenEnterAgain) {
      sub.reset();
      ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }, kHandoverDeadline)) << "the sub room was not released";
    }
    settleAll();
    EXPECT_TRUE(choicesForPublisher().mute) << "the main object's mute of the user went with the sub room";
    EXPECT_EQ(50, choicesForPublisher().play_volume) << "the main object's volume for the user went with the sub room";
    EXPECT_TRUE(HandoverEngine()->IsRemoteAudioPlaying(publisherTinyId_)) << "the object stopped playing the user";
    if (sub) cloud_->destroySubCloud(sub);
    sub.reset();
    settleAll();
  }
  cloud_->destroySubCloud(publisher);
  publisher.reset();
  cloud_->stopLocalAudio();
  settleAll();
}

// How the main object that made the choice ends, and who hears the user
// next.
enum class MainEnd {
  kLeftThenDestroyed,
  kDestroyedWithoutLeaving,
  kExitThenEnterAgain,
  kSwitchRoom,
  kEnterAnotherRoom,
};

const char* MainEndText(MainEnd end) {
  switch (end) {
    case MainEnd::kLeftThenDestroyed:
      return "the object left and was destroyed, the next object hears the user";
    case MainEnd::kDestroyedWithoutLeaving:
      return "the object was destroyed without leaving, the next object hears the user";
    case MainEnd::kExitThenEnterAgain:
      return "the object left and entered again";
    case MainEnd::kSwitchRoom:
      return "switchRoom to another room, where the user is too";
    case MainEnd::kEnterAnotherRoom:
      return "enterRoom into another room while in the room, where the user is too";
  }
  return "";
}

// What the main object chose for a user ends with its room and with the
// object: the same user, published again under the same id, is heard fresh
// by the same object in its next room (left and entered again, switched
// there, or entered there from the room) and by the next object.
TEST_F(HandoverUserChoiceTest, WhatTheObjectChoseForAUserEndsWithItsRoomAndWithTheObject) {
  constexpr const char* kPublisher = "publisher";
  std::shared_ptr<KIVOCloudImpl> publisher;
  // The object hears the user a sub room of its own publishes (it takes the
  // object's microphone over); true once the engine plays it.
  const auto hear = [&] {
    cloud_->startLocalAudio(1);
    if (cloud_->_roomState.load() != 2 && !enter(*cloud_, kRoom)) return false;
    const uint32_t room = cloud_->_param ? cloud_->_param->roomId : kRoom;
    if (!publisher) {
      publisher = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
      settleAll();
      if (!publisher) return false;
    }
    if (!publisher->_param || publisher->_param->roomId != room) {
      if (!enter(*publisher, room, kPublisher)) return false;
    }
    publisher_ = kPublisher;
    publisher->muteLocalAudio(false);
    return listen(*cloud_);
  };
  for (const UserChoice& choice : kUserChoices) {
    for (const MainEnd end : {MainEnd::kLeftThenDestroyed, MainEnd::kDestroyedWithoutLeaving,
                              MainEnd::kExitThenEnterAgain, MainEnd::kSwitchRoom, MainEnd::kEnterAnotherRoom}) {
      SCOPED_TRACE(std::string(choice.setter) + ", " + MainEndText(end));
      ASSERT_TRUE(hear()) << "the object did not play the user";
      ASSERT_EQ(choice.freshValue, choice.read(choicesForPublisher())) << "the user did not start fresh";
      choice.set(*cloud_, publisher_);
      settleAll();
      ASSERT_EQ(choice.setValue, choice.read(choicesForPublisher())) << "the choice did not reach the engine";
      if (end == MainEnd::kExitThenEnterAgain) {
        cloud_->exitRoom();
        settleAll();
      } else if (end == MainEnd::kSwitchRoom || end == MainEnd::kEnterAnotherRoom) {
        if (end == MainEnd::kSwitchRoom) {
          auto config = std::make_shared<KIVOSwitchRoomConfig>();
          config->roomId = kOtherRoom;
          cloud_->switchRoom(config);
        } else {
          enter(*cloud_, kOtherRoom);
        }
        ASSERT_TRUE(waitInRoom(kOtherRoom)) << "the object did not reach the other room";
      } else {
        // The publishing sub room goes with the object; the next one
        // publishes under the same user id.
        publisher.reset();
        replaceObject(end == MainEnd::kLeftThenDestroyed);
      }
      ASSERT_TRUE(hear()) << "the user was not heard again";
      const bool kept =
          choice.keptIntoTheNextRoom && (end == MainEnd::kSwitchRoom || end == MainEnd::kEnterAnotherRoom);
      EXPECT_EQ(kept ? choice.setValue : choice.freshValue, choice.read(choicesForPublisher()))
          << (kept ? "the object's own choice was lost in its next room"
                   : "the user is heard with the choice made before");
      cloud_->destroySubCloud(publisher);
      publisher.reset();
      cloud_->stopLocalAudio();
      replaceObject(true);
    }
  }
}

}  // namespace
}  // namespace kivo::api
