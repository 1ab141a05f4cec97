// The frame records with their conversions, and the codec-data bridge
// between the media paths and the host's encoded-data listener.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "video/codec/zv_codec_data_processing_callback.h"
#include "video/codec/zvs_frame.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

TEST(VideoRecordsTest, NewRecordsHoldTheirDefaults) {
  const ZVSNALPacket packet;
  EXPECT_EQ(packet.nalType, -1);
  EXPECT_EQ(packet.streamType, 2u);
  // One sum covers eight fields that start at zero, so a failure here does not tell which of them
  // changed.
  EXPECT_EQ(packet.codecId + packet.rotation + packet.gopIndex + packet.gopFrameIndex + packet.frameIndex +
                packet.refFrameIndex + packet.pts + packet.dts,
            0u);
  const ZVSVideoFrame frame;
  // This default is not a key frame type, as the next test confirms, so a record that nobody
  // filled in is not taken for a key frame.
  EXPECT_EQ(frame.frame_type, 65535);
  EXPECT_TRUE(frame.data.empty());
  EXPECT_EQ(frame.pid, 0u);
}

TEST(VideoRecordsTest, KeyFramesAreTypesZeroAndEight) {
  for (int32_t type : {0, 8}) EXPECT_TRUE(ZVSVideoFrame::IsKeyFrameType(type)) << type;
  // The neighbours 7 and 9 show that 8 is matched exactly and not as part of a range.
  for (int32_t type : {1, 7, 9, 17, 65535}) EXPECT_FALSE(ZVSVideoFrame::IsKeyFrameType(type)) << type;
}

TEST(VideoRecordsTest, PacketCopiesOwnTheirBytesAndFrameCopiesShareUntilWritten) {
  auto packet = std::make_shared<ZVSNALPacket>();
  packet->nalData = {0, 0, 0, 1, 0x65, 0x11};
  auto copy = packet->copy();
  copy->nalData[5] = 0x22;
  EXPECT_EQ(packet->nalData[5], 0x11);

  ZVSVideoFrame a;
  a.data = ZVCopyOnWriteBuffer(packet->nalData.data(), packet->nalData.size());
  ZVSVideoFrame b = a;
  // Reading through cdata() leaves the buffer shared, so the equal pointers prove that copying the
  // frame copied no bytes.
  EXPECT_EQ(a.data.cdata(), b.data.cdata());
  // Asking for writable data() detaches b before the write: b gets its own bytes with 0x33 at
  // index 5, while a keeps 0x11.
  b.data.data()[5] = 0x33;
  EXPECT_NE(a.data.cdata(), b.data.cdata());
  EXPECT_EQ(a.data[5], 0x11);
  EXPECT_EQ(b.data[5], 0x33);
}

TEST(VideoRecordsTest, ConversionsCarryEveryField) {
  ZVSNALPacket packet;
  packet.nalType = 8;
  packet.codecId = 1;
  packet.streamType = 7;
  packet.rotation = 90;
  packet.nalData = {1, 2, 3};
  // The packet holds 64-bit values and the frame keeps the low 32 bits: (1 << 32) | 5 arrives as
  // 5, and the pts below, (1 << 32) | 1000, as 1000.
  packet.gopIndex = (uint64_t{1} << 32) | 5;
  packet.gopFrameIndex = 6;
  packet.refFrameIndex = 4;
  packet.pts = (uint64_t{1} << 32) | 1000;
  packet.dts = 990;
  const ZVSVideoFrame frame = ConvertNALPacketToVideoFrame(packet);
  EXPECT_EQ(frame.stream_type, 7);
  // The profile is derived from the codec id, here 1 giving 14, and the second conversion turns it
  // back into codec id 1.
  EXPECT_EQ(frame.profile_type, 14);
  EXPECT_EQ(frame.frame_type, 8);
  EXPECT_EQ(frame.gop_index, 5u);
  EXPECT_EQ(frame.gop_frame_index, 6);
  EXPECT_EQ(frame.ref_frame_index, 4);
  EXPECT_EQ(frame.pts, 1000u);
  EXPECT_EQ(frame.dts, 990u);
  EXPECT_EQ(frame.codec_id, 1);
  EXPECT_EQ(frame.rotation, 0);  // not carried
  ASSERT_EQ(frame.data.size(), 3u);
  // The first conversion copies the bytes, so the frame does not depend on the packet's vector
  // staying alive.
  EXPECT_NE(frame.data.cdata(), packet.nalData.data());

  const ZVSFramePtr decoded = ConvertVideoFrameToZVSFrame(frame);
  EXPECT_EQ(decoded->frameType, 1);  // type 8 is a key frame, but not type 0
  EXPECT_FALSE(decoded->rpsOpen);    // H.265 has profile 14
  EXPECT_EQ(decoded->codecId, 1u);
  EXPECT_EQ(decoded->streamType, 7u);
  EXPECT_EQ(decoded->gopIndex, 5u);
  EXPECT_EQ(decoded->pts, 1000u);
  // The second conversion shares the buffer instead, so going from one frame record to the other
  // costs no copy of the payload.
  EXPECT_EQ(decoded->frameData.cdata(), frame.data.cdata());

  struct Case {
    int32_t profile, type;
    bool rps;
    int32_t frame_type;
  } cases[] = {{1, 0, false, 0}, {11, 1, true, 1}, {13, 7, true, 1}, {3, 8, false, 1}, {14, 0, false, 0}};
  for (const Case& c : cases) {
    ZVSVideoFrame f;
    f.profile_type = c.profile;
    f.frame_type = c.type;
    const auto out = ConvertVideoFrameToZVSFrame(f);
    EXPECT_EQ(out->rpsOpen, c.rps) << c.profile;
    EXPECT_EQ(out->frameType, c.frame_type) << c.type;
  }
}

// A listener whose answer and replacement each test sets.
class ScriptedListener : public morvik::IZVMorvikEncodedDataProcessingListener {
 public:
  bool didEncodeVideo(morvik::ZVMorvikEncodedData& d) override { return Handle("encode-video", d); }
  bool willDecodeVideo(morvik::ZVMorvikEncodedData& d) override { return Handle("decode-video", d); }
  bool didEncodeAudio(morvik::ZVMorvikEncodedData& d) override { return Handle("encode-audio", d); }
  bool willDecodeAudio(morvik::ZVMorvikEncodedData& d) override { return Handle("decode-audio", d); }

  bool answer = false;
  // While this is empty, Handle() leaves processedData untouched, which lets a test combine either
  // answer with or without a replacement.
  std::vector<uint8_t> replacement;
  std::string last_call;
  // This start value differs from the "<null>" that Handle() stores, so a listener that was not
  // called can be told from one called with a null user.
  std::string last_user = "<unset>";
  int32_t last_type = -1;
  std::vector<uint8_t> last_input;

 private:
  // The user id and input bytes are copied out because the tests look at them after the callback
  // has returned. The input is recorded before processedData is written.
  bool Handle(const char* what, morvik::ZVMorvikEncodedData& d) {
    last_call = what;
    last_user = d.userId ? d.userId : "<null>";
    last_type = d.streamType;
    last_input.assign(d.originData->cdata(), d.originData->cdata() + d.originData->size());
    if (!replacement.empty()) d.processedData->SetData(replacement.data(), replacement.size());
    return answer;
  }
};

class CodecBridgeTest : public ::testing::Test {
 protected:
  ZVCopyOnWriteBuffer Bytes() {
    const uint8_t b[4] = {1, 2, 3, 4};
    return ZVCopyOnWriteBuffer(b, 4);
  }
  // Reading through cdata() keeps a shared buffer shared, so comparing contents does not itself
  // cause a detach.
  std::vector<uint8_t> Of(const ZVCopyOnWriteBuffer& b) { return {b.cdata(), b.cdata() + b.size()}; }
  morvik::basic::ZVCodecDataProcessingCallback bridge_;
  ScriptedListener listener_;
};

// With no listener set, the calls report no replacement, as false or as 0 for decoded audio, and
// leave the caller's bytes as they were.
TEST_F(CodecBridgeTest, WithoutAListenerNothingChanges) {
  ZVCopyOnWriteBuffer data = Bytes();
  EXPECT_FALSE(bridge_.didEncodeVideo(data, KivoStreamTypeBigVideo));
  EXPECT_FALSE(bridge_.willDecodeVideo(data, KivoStreamTypeBigVideo, "9"));
  ZVBuffer audio(data.cdata(), data.size());
  EXPECT_FALSE(bridge_.didEncodeAudio(audio));
  EXPECT_EQ(bridge_.willDecodeAudio(audio, "9"), 0);
  EXPECT_EQ(Of(data), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(audio.size(), 4u);
}

// A buffer is replaced when the listener answers true or when it filled processedData. So false
// with {9, 9} still replaces, and true with nothing written leaves an empty buffer; only false
// with nothing written keeps {1, 2, 3, 4}.
TEST_F(CodecBridgeTest, AnswerAndProcessedBufferDecideTheReplacement) {
  bridge_.reset(&listener_);
  struct Case {
    bool answer;
    std::vector<uint8_t> replacement;
    bool replaced;
    std::vector<uint8_t> result;
  } cases[] = {
      {false, {}, false, {1, 2, 3, 4}},
      {false, {9, 9}, true, {9, 9}},
      {true, {}, true, {}},
      {true, {7}, true, {7}},
  };
  for (const Case& c : cases) {
    listener_.answer = c.answer;
    listener_.replacement = c.replacement;
    ZVCopyOnWriteBuffer video = Bytes();
    // This second holder shares the bytes before the call, so a bridge that wrote in place instead
    // of detaching would show up here.
    const ZVCopyOnWriteBuffer shared = video;
    EXPECT_EQ(bridge_.willDecodeVideo(video, KivoStreamTypeBigVideo, "55"), c.replaced);
    EXPECT_EQ(Of(video), c.result);
    EXPECT_EQ(Of(shared), (std::vector<uint8_t>{1, 2, 3, 4}));  // other holders keep their bytes
    EXPECT_EQ(listener_.last_input, (std::vector<uint8_t>{1, 2, 3, 4}));

    ZVBuffer audio(Bytes().cdata(), 4);
    // Decoded audio reports the outcome as 1 or 0 where the video call returns a bool, but the
    // same rule decides it.
    EXPECT_EQ(bridge_.willDecodeAudio(audio, "55"), c.replaced ? 1 : 0);
    EXPECT_EQ(std::vector<uint8_t>(audio.cbegin(), audio.cbegin() + audio.size()), c.result);
  }
}

// Big video and audio both map to 0, so a listener cannot tell them apart by stream type and has
// to rely on which callback was called.
TEST_F(CodecBridgeTest, StreamTypesAndUserIdsReachTheListenerInPublicForm) {
  bridge_.reset(&listener_);
  struct Case {
    KivoStreamType type;
    int32_t api;
  } cases[] = {{KivoStreamTypeSubVideo, 2}, {KivoStreamTypeSmallVideo, 1}, {KivoStreamTypeBigVideo, 0},
               {KivoStreamTypeAudio, 0}};
  for (const Case& c : cases) {
    ZVCopyOnWriteBuffer data = Bytes();
    bridge_.willDecodeVideo(data, c.type, "1234");
    EXPECT_EQ(listener_.last_type, c.api) << c.type;
    EXPECT_EQ(listener_.last_user, "1234");
    // The static conversion is checked next to the value the listener received, so the two cannot
    // drift apart unnoticed.
    EXPECT_EQ(morvik::basic::ZVCodecDataProcessingCallback::convertInternalStreamTypeToAPI(c.type), c.api);
  }
  ZVCopyOnWriteBuffer data = Bytes();
  // An empty user id reaches the listener as a null pointer. The encode callbacks take no user id,
  // and the video one below shows null as well.
  bridge_.willDecodeVideo(data, KivoStreamTypeBigVideo, "");
  EXPECT_EQ(listener_.last_user, "<null>");
  bridge_.didEncodeVideo(data, KivoStreamTypeSubVideo);
  EXPECT_EQ(listener_.last_call, "encode-video");
  EXPECT_EQ(listener_.last_user, "<null>");
  EXPECT_EQ(listener_.last_type, 2);
  ZVBuffer audio(data.cdata(), data.size());
  bridge_.didEncodeAudio(audio);
  EXPECT_EQ(listener_.last_call, "encode-audio");
  EXPECT_EQ(listener_.last_type, 0);
  bridge_.willDecodeAudio(audio, "77");
  EXPECT_EQ(listener_.last_call, "decode-audio");
  EXPECT_EQ(listener_.last_user, "77");
}

// Counts calls from many threads; reset from another thread must never
// leave a call running inside a removed listener.
class CountingListener : public morvik::IZVMorvikEncodedDataProcessingListener {
 public:
  bool willDecodeVideo(morvik::ZVMorvikEncodedData& d) override {
    // The counter goes up before anything else and comes down last, so a zero seen by the test
    // thread means no call is between these two lines.
    inside.fetch_add(1);
    if (removed.load()) bad.store(true);
    d.processedData->SetData(d.originData->cdata(), d.originData->size());
    calls.fetch_add(1);
    inside.fetch_sub(1);
    return true;
  }
  std::atomic<int> inside{0}, calls{0};
  std::atomic<bool> removed{false}, bad{false};
};

TEST_F(CodecBridgeTest, ResetWhileFourThreadsCallThrough) {
  CountingListener counting;
  bridge_.reset(&counting);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // Each pass makes its own buffer, so the threads share the bridge and the listener but no
        // data.
        ZVCopyOnWriteBuffer data = Bytes();
        bridge_.willDecodeVideo(data, KivoStreamTypeBigVideo, "1");
      }
    });
  }
  // Waiting for over 1000 calls makes sure the threads are really calling through before the
  // resets begin.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return counting.calls.load() > 1000; }));
  for (int i = 0; i < 100; ++i) {
    // The order matters: the listener is taken out first, then marked removed, and the mark is
    // cleared before it is set again. Clearing it later would make permitted calls set bad.
    bridge_.reset(nullptr);
    counting.removed.store(true);  // after reset returns, no call may be inside
    EXPECT_EQ(counting.inside.load(), 0);
    counting.removed.store(false);
    bridge_.reset(&counting);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  // The flag is read after the joins, when no thread is left that could still set it.
  EXPECT_FALSE(counting.bad.load());
}

}  // namespace
}  // namespace zvmorvik
