#include "room-service/room_qos.h"

#include <mutex>

#include "room-service/test_room.h"
#include "room-service/test_room_impl.h"

namespace testroom {

PbWriter BuildQosPushRecord(const QosAudioControl& audio, const std::vector<QosVideoControl>& video) {
  PbWriter audio_record;
  audio_record.Varint(2, audio.bitrate)
      .Varint(3, audio.frame_length)
      .Varint(4, audio.fec)
      .Varint(5, audio.fourth)
      .Varint(6, audio.arq_max_bitrate);
  PbWriter record;
  record.Message(1, audio_record);
  for (const QosVideoControl& v : video) {
    PbWriter entry;
    entry.Varint(1, v.type)
        .Varint(2, v.bitrate)
        .Varint(3, v.fps)
        .Varint(4, v.fec)
        .Varint(5, v.arq_max_bitrate)
        .Varint(6, v.rps)
        .Varint(7, v.width)
        .Varint(8, v.height)
        .Varint(9, v.nearest_mode)
        .Varint(20, v.hevc);
    record.Message(2, entry);
  }
  return record;
}

bool TestRoom::pushQos(uint64_t tiny_id, const QosAudioControl& audio, const std::vector<QosVideoControl>& video) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Room* room = nullptr;
    Member* member = impl_->FindMember(tiny_id, &room);
    if (member != nullptr) {
      impl_->Push(*room, *member, kPushQos, 9, BuildQosPushRecord(audio, video));
      Log("QoS pushed to member %llu: audio %u bps, %zu video controls", static_cast<unsigned long long>(tiny_id),
          audio.bitrate, video.size());
      done = true;
    }
  }
  impl_->NotifyEvent();
  return done;
}

}  // namespace testroom
