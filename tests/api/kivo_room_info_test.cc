// The room and user records and the public frame/speed records.
#include "api/kivo_room_info.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/kivo_records.h"

namespace kivo::api {
namespace {

// recvFirstIFrame returns the count after adding one. For user 5, stream type 2 gives 1 and type 3
// then gives 2 on the same counter, while type 7 starts again at 1.
TEST(KIVORoomInfo, FirstKeyFrameCountersShareBigAndSmallButNotSub) {
  KIVORoomInfo room;
  EXPECT_FALSE(room.hasRecvFirstIFrame(5, 2));
  EXPECT_EQ(1, room.recvFirstIFrame(5, 2));
  EXPECT_TRUE(room.hasRecvFirstIFrame(5, 2));
  EXPECT_EQ(2, room.recvFirstIFrame(5, 3));  // small counts on big's counter
  EXPECT_FALSE(room.hasRecvFirstIFrame(5, 7));
  EXPECT_EQ(1, room.recvFirstIFrame(5, 7));
  EXPECT_EQ(1, room.recvFirstIFrame(6, 2));  // another user
  // The key wraps in 64 bits: tiny id 2^60 lands on the key of tiny id 0.
  EXPECT_EQ(KIVORoomInfo::FirstIFrameKey(0, 2), KIVORoomInfo::FirstIFrameKey(1ULL << 60, 3));
  // The shared key means a shared counter: the second call, for tiny id 2^60, continues the count
  // of tiny id 0 and returns 2.
  EXPECT_EQ(1, room.recvFirstIFrame(0, 2));
  EXPECT_EQ(2, room.recvFirstIFrame(1ULL << 60, 2));
}

TEST(KIVORoomInfo, RemovingAnAbsentUserClearsOnlyTheCountersOfTinyIdZero) {
  KIVORoomInfo room;
  room.recvFirstIFrame(0, 2);
  room.recvFirstIFrame(0, 7);
  room.recvFirstIFrame(9, 2);
  // The counters are keyed by tiny id while users are found by their string id, so removal has to
  // go through the user record to learn which counters to drop.
  auto user = std::make_shared<KIVOUserInfo>();
  user->tinyId = 9;
  room.addUser(user, "u9");
  // With no record found, the tiny id counts as 0. The counters of types 2 and 7 for id 0 go, and
  // those of user 9 must survive.
  room.removeUserForId("absent");
  EXPECT_FALSE(room.hasRecvFirstIFrame(0, 2));
  EXPECT_FALSE(room.hasRecvFirstIFrame(0, 7));
  EXPECT_TRUE(room.hasRecvFirstIFrame(9, 2));
  EXPECT_EQ(user, room.userForId("u9"));
  // Now the record exists, so its tiny id 9 selects the counters to clear.
  room.removeUserForId("u9");
  EXPECT_EQ(nullptr, room.userForId("u9"));
  EXPECT_FALSE(room.hasRecvFirstIFrame(9, 2));
}

TEST(KIVORoomInfo, RemoveAllUsersClearsCountersAndNullIdsAreIgnored) {
  KIVORoomInfo room;
  // A null id stores nothing, even with a valid user.
  room.addUser(std::make_shared<KIVOUserInfo>(), std::nullopt);
  EXPECT_TRUE(room.allUsers().empty());
  EXPECT_EQ(nullptr, room.userForId(std::nullopt));
  room.addUser(std::make_shared<KIVOUserInfo>(), "a");
  room.addUser(std::make_shared<KIVOUserInfo>(), "b");
  // None of the users was given tiny id 3. The counter can therefore vanish only if removeAllUsers
  // empties the whole list instead of working user by user.
  room.recvFirstIFrame(3, 7);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), room.allUserIds());
  room.addUser(nullptr, "a");  // a null user removes the entry
  EXPECT_EQ((std::vector<std::string>{"b"}), room.allUserIds());
  room.removeAllUsers();
  EXPECT_TRUE(room.allUsers().empty());
  EXPECT_TRUE(room.recvFirstIFrameCntList().empty());
}

// Four threads add 200 users each while counting key frames, so the user table and the counters
// are both under contention.
TEST(KIVORoomInfo, LookupAfterAddOnAnyThreadSeesTheAdd) {
  KIVORoomInfo room;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&room, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread and loop number together make every id unique, for example "2-17", so the final
        // size must be exactly 800.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        room.addUser(std::make_shared<KIVOUserInfo>(), id);
        EXPECT_NE(nullptr, room.userForId(id));
        room.recvFirstIFrame(static_cast<uint64_t>(t), 2);
      }
    });
  }
  // Joining comes first: the threads use room by reference, and the totals are final only once
  // they have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(800u, room.allUsers().size());
  // Each thread counted 200 frames as type 2. Counting one more as type 3 reaches the same counter
  // and returns 201; a lost update would give less.
  for (uint64_t t = 0; t < 4; ++t) EXPECT_EQ(201, room.recvFirstIFrame(t, 3));
}

TEST(KIVOUserInfo, DefaultsAndStateBits) {
  KIVOUserInfo user;
  EXPECT_EQ(2, user.streamType);
  EXPECT_EQ("", user.userId);
  // The order of this list is the bit order of videoState: element 0 belongs to bit 0 and element
  // 6 to bit 6.
  const auto bits = [](const KIVOUserInfo& u) {
    return std::vector<bool>{u.hasBigVideoStream(), u.hasSmallVideoStream(), u.hasSubVideoStream(),
                             u.hasAudioStream(),    u.muteMainVideo(),       u.muteSubVideo(),
                             u.muteAudio()};
  };
  EXPECT_EQ(std::vector<bool>(7, false), bits(user));
  // Each bit is set alone and must light exactly its own getter, so two getters reading the same
  // bit would fail.
  for (int bit = 0; bit < 7; ++bit) {
    user.videoState = 1 << bit;
    std::vector<bool> expected(7, false);
    expected[bit] = true;
    EXPECT_EQ(expected, bits(user)) << bit;
  }
  // 8 is bit 3 and 64 is bit 6. Muting does not hide the stream: the user has audio and is muted
  // at the same time.
  user.videoState = 8 + 64;
  EXPECT_TRUE(user.hasAudioStream());
  EXPECT_TRUE(user.muteAudio());
  EXPECT_FALSE(user.hasBigVideoStream());
}

// Records what the controller and the host's delegate receive.
class FakeRender : public KIVORemoteStreamRender {
 public:
  void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate> d) override {
    receiver = std::move(d);
    // Counts registrations, so a test can tell that the user registered again and not just that a
    // receiver is present.
    ++sets;
  }
  std::weak_ptr<KIVOAudioPlayDataDelegate> receiver;
  int sets = 0;
};

// A host delegate that always overrides the frame method but announces it only when asked to. That
// separates what the method set says from what the class can do.
class FrameSink : public KIVOAudioFrameDelegate {
 public:
  explicit FrameSink(bool wants_remote) : wants_remote_(wants_remote) {}
  MethodSet implementedMethods() const override {
    MethodSet set;
    if (wants_remote_) set.set(static_cast<size_t>(Method::kOnRemoteUserAudioFrame));
    return set;
  }
  void onRemoteUserAudioFrame(KIVOAudioFrame& frame, const std::string& userId) override {
    ++frames;
    last_user = userId;
    // The frame belongs to the caller, so its bytes are copied out for checks made after the call.
    last_pcm.assign(frame.data.begin(), frame.data.end());
    last_rate = frame.sampleRate;
    last_channels = frame.channels;
    last_ts = frame.timestamp;
    last_extra = frame.extraData;
  }
  int frames = 0;
  std::string last_user;
  std::vector<uint8_t> last_pcm, last_extra;
  int64_t last_rate = 0;
  int32_t last_channels = 0;
  uint64_t last_ts = 0;

 private:
  bool wants_remote_;
};

TEST(KIVOUserInfo, PcmReachesOnlyADelegateThatImplementsTheRemoteFrame) {
  auto user = std::make_shared<KIVOUserInfo>();
  user->userId = "alice";
  auto render = std::make_shared<FakeRender>();
  user->setRender(render);
  // Setting the render makes the user itself the render's PCM receiver; the host's delegate is
  // reached through the user.
  ASSERT_EQ(user, render->receiver.lock());
  const std::vector<uint8_t> pcm = {1, 2, 3, 4};
  const std::vector<uint8_t> extra = {9};

  auto silent = std::make_shared<FrameSink>(false);
  user->setDelegate(silent);
  // One registration came from setRender and a second from setDelegate, so a changed delegate
  // registers the user with the render again.
  EXPECT_EQ(2, render->sets);
  render->receiver.lock()->onAudioPlayData(pcm, 77, 16000, 2, extra);
  // The sink does override the method, but its method set lacks the bit, so the frame must not
  // arrive.
  EXPECT_EQ(0, silent->frames);

  auto sink = std::make_shared<FrameSink>(true);
  user->setDelegate(sink);
  render->receiver.lock()->onAudioPlayData(pcm, 77, 16000, 2, extra);
  ASSERT_EQ(1, sink->frames);
  EXPECT_EQ("alice", sink->last_user);
  EXPECT_EQ(pcm, sink->last_pcm);
  EXPECT_EQ(16000, sink->last_rate);
  EXPECT_EQ(2, sink->last_channels);
  EXPECT_EQ(77u, sink->last_ts);
  EXPECT_EQ(extra, sink->last_extra);

  sink.reset();  // held weakly: a gone delegate gets nothing, and nothing fails
  user->onAudioPlayData(pcm, 78, 16000, 2, extra);
}

TEST(KIVOPublicRecords, FrameDefaultsAndSpeedDescription) {
  KIVOAudioFrame frame;
  EXPECT_EQ(48000, frame.sampleRate);
  EXPECT_EQ(1, frame.channels);
  KIVOSpeedTestResult result;
  result.ip = "127.0.0.1";
  result.upLostRate = 0.125f;
  result.downLostRate = 0.25f;
  result.rtt = 31;
  // The loss rates are stored as fractions and printed as percentages: 0.25 becomes 25.00%.
  EXPECT_EQ("ip: 127.0.0.1, quality: 0, upLostRate: 12.50%, downLostRate: 25.00%, rtt: 31",
            result.description());
  auto copy = result.copy();
  result.rtt = 1;
  EXPECT_EQ(31u, copy->rtt);
  // An unset ip is printed as "(null)", not as an empty text.
  EXPECT_EQ("ip: (null), quality: 0, upLostRate: 0.00%, downLostRate: 0.00%, rtt: 0",
            KIVOSpeedTestResult().description());
}

TEST(KIVOBufferWrapper, SharesTheBufferByValue) {
  KIVOBufferWrapper wrapper;
  EXPECT_TRUE(wrapper.kivoBuffer().empty());
  const uint8_t bytes[] = {1, 2, 3};
  zvmorvik::ZVCopyOnWriteBuffer buffer(bytes, sizeof(bytes));
  wrapper.setKivoBuffer(buffer);
  EXPECT_EQ(3u, wrapper.kivoBuffer().size());
  // Equal data pointers prove that the bytes were not duplicated; buffer and wrapper refer to the
  // same storage.
  EXPECT_EQ(buffer.cdata(), wrapper.kivoBuffer().cdata());
}

}  // namespace
}  // namespace kivo::api
