#include "room-service/room_qos.h"

#include <algorithm>
#include <mutex>

#include "room-service/room_messages.h"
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

uint32_t RedundancyForLoss(uint32_t loss_percent) {
  // (lowest loss, redundancy), from the top.
  static constexpr std::pair<uint32_t, uint32_t> kBands[] = {
      {46, 300}, {37, 200}, {29, 150}, {23, 100}, {17, 66}, {10, 50}, {5, 33},
  };
  for (const auto& [from, redundancy] : kBands) {
    if (loss_percent >= from) return redundancy;
  }
  return 0;
}

uint32_t ResendCeilingForLoss(uint32_t loss_percent, uint32_t bitrate_bps) {
  const uint64_t b = bitrate_bps;
  uint64_t ceiling = b / 2;
  if (loss_percent >= 50) {
    ceiling = b * 3 / 2;
  } else if (loss_percent >= 40) {
    ceiling = b;
  } else if (loss_percent >= 20) {
    ceiling = b * 2 / 3;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(ceiling, UINT32_MAX));
}

uint32_t AudioRedundancyForLoss(uint32_t loss_percent) {
  // Below 5 % resends on a short round trip repair the loss, and a link
  // with only jitter reads 1-3 % (packets late for the count): FEC there
  // cost dropouts and delay and repaired nothing.
  if (loss_percent < kAudioFecFromLoss) return 0;
  if (loss_percent > 45) return 300;
  // (loss below, redundancy), from the bottom.
  static constexpr std::pair<uint32_t, uint32_t> kBands[] = {
      {8, 25}, {14, 50}, {20, 75}, {26, 100}, {36, 150},
  };
  for (const auto& [below, redundancy] : kBands) {
    if (loss_percent < below) return redundancy;
  }
  return 200;
}

uint32_t AudioResendCeilingForLoss(uint32_t loss_percent, uint32_t bitrate_bps) {
  const uint64_t b = bitrate_bps;
  uint64_t ceiling = b;
  if (loss_percent >= 51) {
    ceiling = b * 5;
  } else if (loss_percent >= 41) {
    ceiling = b * 2;
  } else if (loss_percent >= 31) {
    ceiling = b * 8 / 5;
  } else if (loss_percent >= 21) {
    ceiling = b * 4 / 3;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(ceiling, UINT32_MAX));
}

QosAudioControl AudioControlForLoss(uint32_t loss_percent, const DeclaredAudio& declared) {
  QosAudioControl control;
  if (declared.bitrate == 0) return control;
  control.bitrate = declared.bitrate;
  // The announced frame length: longer frames would add their length to
  // the delay of every packet.
  control.frame_length = declared.frame_length != 0 ? declared.frame_length : 20;
  control.fec = AudioRedundancyForLoss(loss_percent);
  control.fourth = 4;  // as every strategy of the client sets it
  control.arq_max_bitrate = AudioResendCeilingForLoss(loss_percent, declared.bitrate);
  return control;
}

void ReadDeclaredAudio(const PbMessage& ability, DeclaredAudio* out) {
  PbMessage speci;
  PbMessage audio;
  if (!ability.Message(3, &speci) || !speci.Message(2, &audio)) return;
  DeclaredAudio d;
  d.bitrate = static_cast<uint32_t>(std::min<uint64_t>(audio.Varint(4), UINT32_MAX));
  d.frame_length = static_cast<uint32_t>(std::min<uint64_t>(audio.Varint(3), 1000));
  *out = d;
}

bool StreamLossWatch::Add(uint64_t receiver, uint32_t expected, uint32_t lost, uint64_t now_ms, uint32_t* loss) {
  if (expected < kMinExpected || lost > expected) return false;
  latest_[receiver] = {static_cast<uint32_t>((uint64_t{lost} * 100 + expected / 2) / expected), now_ms};
  uint32_t worst = 0;
  for (auto it = latest_.begin(); it != latest_.end();) {
    if (now_ms - it->second.second > kFreshMs) {
      it = latest_.erase(it);
      continue;
    }
    worst = std::max(worst, it->second.first);
    ++it;
  }
  worst_.emplace_back(worst, now_ms);
  while (now_ms - worst_.front().second > kHoldMs) worst_.pop_front();
  *loss = 0;
  for (const auto& held : worst_) *loss = std::max(*loss, held.first);
  return true;
}

void ReadDeclaredVideo(const PbMessage& ability, std::map<uint8_t, DeclaredVideo>* out) {
  PbMessage speci;
  std::vector<PbMessage> entries;
  if (!ability.Message(3, &speci) || !speci.Messages(1, &entries)) return;
  out->clear();
  for (const PbMessage& e : entries) {
    const uint64_t type = e.Varint(1);
    if (type != 2 && type != 3 && type != 7) continue;
    DeclaredVideo d;
    d.bitrate = static_cast<uint32_t>(e.Varint(2));
    d.fps = static_cast<uint32_t>(e.Varint(3));
    d.width = static_cast<uint32_t>(e.Varint(4));
    d.height = static_cast<uint32_t>(e.Varint(5));
    (*out)[static_cast<uint8_t>(type)] = d;
  }
}

void TestRoom::Impl::SteerByStatusReport(Room& room, uint64_t receiver, const StatusReport& report, uint64_t now) {
  for (const ReportStreams& part : report.down) {
    Member* sender = FindMemberIn(room, part.user.tiny_id);
    if (sender == nullptr || sender->tiny_id == receiver) continue;
    if (part.has_audio && part.has_network) {
      // The audio's own loss count (12) is what the receiver's jitter
      // buffer did not take for playout: packets that came late, that a
      // full or reset buffer dropped, as well as those the network lost.
      // Only the last are repaired by redundancy, and a receiver short of
      // time reads tens of percent where every packet arrived. The network
      // part's loss (3, percent) counts the sender's packets missing on
      // arrival; the audio's packet count (11) weighs the reading.
      auto audio_count = part.audio.find(11);
      auto network_loss = part.network.find(3);
      const uint64_t expected = audio_count == part.audio.end() ? 0 : std::min<uint64_t>(audio_count->second, UINT32_MAX);
      const uint64_t percent = network_loss == part.network.end() ? 0 : network_loss->second;
      // Above 100 %: the receiver counted more packets than it expected
      // (a negative loss sent as unsigned), no reading.
      if (percent <= 100) {
        SteerAudioByLoss(room, *sender, receiver, static_cast<uint32_t>(expected),
                         static_cast<uint32_t>((expected * percent + 50) / 100), now);
      }
    }
    for (const PbNumbers& video : part.video) {
      auto number = [&](uint32_t field) {
        auto it = video.find(field);
        return static_cast<uint32_t>(it == video.end() ? 0 : std::min<uint64_t>(it->second, UINT32_MAX));
      };
      SteerStreamByLoss(room, *sender, static_cast<uint8_t>(number(1)), receiver, number(18), number(19), now);
    }
  }
}

void TestRoom::Impl::SteerByReceiveCounts(Room& room, const Member& receiver, const PbMessage& beat, uint64_t now) {
  PbMessage net;
  if (!beat.Message(3, &net)) return;
  const uint64_t expected = net.Varint(3);
  const uint64_t received = net.Varint(4);
  if (expected > UINT32_MAX || received > expected) return;
  // The counts add up every sender the receiver gets: an outage of any of
  // them (or of the receiver) swallowed packets of the sum, which would be
  // read as loss of every other sender's stream.
  for (const Member& m : room.members) {
    if (AfterSendOutage(m, now)) {
      if (received < expected) ++outage_readings;
      return;
    }
  }
  // Its own key: these counts include resent packets and so read lower
  // than the status report's, which they must not replace.
  const uint64_t reporter = ~receiver.tiny_id;
  for (Member& sender : room.members) {
    if (sender.tiny_id == receiver.tiny_id) continue;
    const uint32_t mask = ForwardMaskOf(receiver, sender.tiny_id);
    if ((mask & kForwardAudio) != 0 && (sender.state_bits & kStateAudio) != 0) {
      SteerAudioByLoss(room, sender, reporter, static_cast<uint32_t>(expected),
                       static_cast<uint32_t>(expected - received), now);
    }
    for (const auto& entry : sender.declared_video) {
      const uint8_t type = entry.first;
      // The forward bit and the publisher bit of a video type are the same.
      const uint32_t bit = type == 2 ? kStateBigVideo : type == 3 ? kStateSmallVideo : kStateSubVideo;
      if ((mask & bit) == 0 || (sender.state_bits & bit) == 0) continue;
      SteerStreamByLoss(room, sender, type, reporter, static_cast<uint32_t>(expected),
                        static_cast<uint32_t>(expected - received), now);
    }
  }
}

void TestRoom::Impl::Heard(Member& member, uint64_t now) {
  const uint64_t at = now - std::min(heard_age_ms, now);
  if (member.last_heard_ms != 0 && at >= member.last_heard_ms + kOutageMs) member.outage_end_ms = at;
  member.last_heard_ms = std::max(member.last_heard_ms, at);
}

void TestRoom::Impl::HeardMedia(Member& member, uint64_t now, const UdtPacket& udt) {
  Heard(member, now);
  bool skipped = false;
  if (udt.packet_type != 1013) {  // copies repeat a number already seen
    auto [newest, first] = member.newest_media_seq.try_emplace(udt.stream_type, udt.sender_seq);
    if (!first && static_cast<int32_t>(udt.sender_seq - newest->second) > 0) {
      skipped = udt.sender_seq - newest->second > 1;
      newest->second = udt.sender_seq;
    }
  }
  const uint64_t at = now - std::min(heard_age_ms, now);
  if (skipped && member.last_media_ms != 0 && at >= member.last_media_ms + kOutageMs) member.media_outage_end_ms = at;
  member.last_media_ms = std::max(member.last_media_ms, at);
}

uint64_t TestRoom::Impl::OutageReachMs() const {
  // A longer report period reaches further back.
  return std::max<uint64_t>(kOutageSettleMs, report_interval_set ? report_interval_s * 1000ull + 1000 : 0);
}

bool TestRoom::Impl::AfterOutage(const Member& member, uint64_t now) const {
  return member.outage_end_ms != 0 && now < member.outage_end_ms + OutageReachMs();
}

bool TestRoom::Impl::AfterSendOutage(const Member& member, uint64_t now) const {
  return AfterOutage(member, now) ||
         (member.media_outage_end_ms != 0 && now < member.media_outage_end_ms + OutageReachMs());
}

bool TestRoom::Impl::ReadLoss(Room& room, const Member& sender, StreamLossWatch& watch, uint64_t reporter,
                              uint32_t expected, uint32_t lost, uint64_t now, uint32_t* loss) {
  if (reporter != 0 && DroppingMedia(now)) {
    // A receiver's count then includes the media the service dropped
    // itself, and so do the readings it kept from the drops: they would
    // raise redundancy once the hold ends, and the extra packets would
    // bring the drops back. They read as no loss, so what was raised is
    // taken back while the service drops.
    watch.Clear();
    *loss = 0;
    return true;
  }
  // Packets that went nowhere while the sender or the receiver was cut off
  // (a link down, a suspended process) count as lost in every reading that
  // spans the outage: 80-90 % after three seconds, though the link is clean
  // once the outage is over. Redundancy cannot repair an outage, and 300 %
  // of it would burden the link that just came back: such readings are set
  // aside, and what was steered before stays.
  const Member* receiver = reporter == 0 ? nullptr : FindMemberIn(room, reporter);
  if (receiver == nullptr && reporter != 0) receiver = FindMemberIn(room, ~reporter);
  if (AfterSendOutage(sender, now) || (receiver != nullptr && AfterOutage(*receiver, now))) {
    if (lost > 0) ++outage_readings;
    return false;
  }
  return watch.Add(reporter, expected, lost, now, loss);
}

void TestRoom::Impl::SteerStreamByLoss(Room& room, Member& sender, uint8_t type, uint64_t reporter,
                                       uint32_t expected, uint32_t lost, uint64_t now) {
  if (!loss_driven_qos) return;
  auto declared = sender.declared_video.find(type);
  if (declared == sender.declared_video.end() || declared->second.bitrate == 0 ||
      declared->second.bitrate == UINT32_MAX) {
    return;  // nothing to keep the encoder at
  }
  StreamLossWatch& watch = sender.loss_watch[type];
  uint32_t loss = 0;
  if (!ReadLoss(room, sender, watch, reporter, expected, lost, now, &loss)) return;
  const DeclaredVideo& d = declared->second;
  const uint32_t redundancy = RedundancyForLoss(loss);
  const uint32_t ceiling = ResendCeilingForLoss(loss, d.bitrate);
  const bool at_start = redundancy == 0 && ceiling == ResendCeilingForLoss(0, d.bitrate);
  if (watch.pushed ? (redundancy == watch.redundancy && ceiling == watch.ceiling) : at_start) return;
  const bool raise = watch.pushed ? (redundancy > watch.redundancy || ceiling > watch.ceiling) : !at_start;
  if (raise && DroppingMedia(now)) {
    ++held_raises;
    return;
  }
  QosVideoControl control;
  control.type = type;
  control.bitrate = d.bitrate;
  control.fps = d.fps;
  control.fec = redundancy;
  control.arq_max_bitrate = ceiling;
  control.rps = 1;  // reference selection stays allowed
  control.width = d.width;
  control.height = d.height;
  control.hevc = 1;  // no say on the codec
  Push(room, sender, kPushQos, 9, BuildQosPushRecord(QosAudioControl{}, {control}));
  watch.pushed = true;
  watch.redundancy = redundancy;
  watch.ceiling = ceiling;
  ++loss_pushes;
  Log("loss %u %% on stream %u of member %llu: redundancy %u %%, resend ceiling %u bps", loss, type,
      static_cast<unsigned long long>(sender.tiny_id), redundancy, ceiling);
}

void TestRoom::Impl::SteerAudioByLoss(Room& room, Member& sender, uint64_t reporter, uint32_t expected,
                                      uint32_t lost, uint64_t now) {
  if (!loss_driven_qos || sender.declared_audio.bitrate == 0) return;
  StreamLossWatch& watch = sender.audio_loss_watch;
  uint32_t loss = 0;
  if (!ReadLoss(room, sender, watch, reporter, expected, lost, now, &loss)) return;
  const QosAudioControl control = AudioControlForLoss(loss, sender.declared_audio);
  // Nothing pushed yet and no loss: the client's start values hold.
  const bool at_start = control.fec == 0 && control.arq_max_bitrate == sender.declared_audio.bitrate;
  if (watch.pushed ? (control.fec == watch.redundancy && control.arq_max_bitrate == watch.ceiling) : at_start) return;
  const bool raise =
      watch.pushed ? (control.fec > watch.redundancy || control.arq_max_bitrate > watch.ceiling) : !at_start;
  if (raise && DroppingMedia(now)) {
    ++held_raises;
    return;
  }
  Push(room, sender, kPushQos, 9, BuildQosPushRecord(control, {}));
  watch.pushed = true;
  watch.redundancy = control.fec;
  watch.ceiling = control.arq_max_bitrate;
  ++audio_loss_pushes;
  Log("loss %u %% on the audio of member %llu: redundancy %u %%, resend ceiling %u bps", loss,
      static_cast<unsigned long long>(sender.tiny_id), control.fec, control.arq_max_bitrate);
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

namespace testroom {

void TestRoom::setLossDrivenQos(bool enabled) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->loss_driven_qos = enabled;
}

uint64_t TestRoom::lossDrivenPushes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->loss_pushes;
}

uint64_t TestRoom::audioLossDrivenPushes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->audio_loss_pushes;
}

uint64_t TestRoom::heldLossRaises() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->held_raises;
}

uint64_t TestRoom::outageLossReadings() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->outage_readings;
}

}  // namespace testroom
