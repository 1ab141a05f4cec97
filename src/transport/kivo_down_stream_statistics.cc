// The receive statistics of a down stream: packet counts, rates, audio
// jitter and one-way delay, and their status values.
#include <algorithm>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"
#include "transport/kivo_down_stream.h"
#include "transport/udt_packet_parser.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"

// A macro, so that __FILE__, __LINE__ and __FUNCTION__ name the place that logs.
#define STAT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

// Jitter is the largest gap error between raw packets since the last refresh: the gap to the
// previous raw packet is compared with audio_interval_ms_. With an interval of 20 ms, a gap of 65
// counts as 45 and a gap of 5 as 15. Resent and FEC packets feed only their own rates and leave
// last_audio_recv_ms_ alone, because they do not arrive on the sending rhythm.
void KIVODownStream::CountAudioPacket(const UdtParsedPacket& parsed, size_t size, uint64_t receiveMs) {
  audio_count_.UpdateUdtPkgIndex(parsed.sender_seq);
  const auto now = static_cast<int64_t>(zvf_gettickcount());
  switch (ClassifyUdtPacketType(parsed.packet_type)) {
    case UdtPacketKind::kRaw: {
      // Zero means no raw packet has been seen, so the first one sets only the starting point for
      // the next gap.
      const uint64_t last = last_audio_recv_ms_.load();
      if (last != 0) {
        const auto since = static_cast<uint32_t>(receiveMs - last);
        const uint32_t expected = audio_interval_ms_.load();
        // Both values are unsigned, so the larger one must come first or the difference would
        // wrap.
        const uint32_t deviation = since > expected ? since - expected : expected - since;
        if (deviation > audio_jitter_max_.load()) audio_jitter_max_ = deviation;
      }
      last_audio_recv_ms_ = receiveMs;
      break;
    }
    case UdtPacketKind::kResent:
      audio_arq_rate_.Update(size, now);
      break;
    case UdtPacketKind::kFec:
      audio_fec_rate_.Update(size, now);
      break;
    case UdtPacketKind::kOther:
      break;
  }
}

// Two counts run side by side: video_count_ takes the sender sequence of any packet, while
// net_statistics_ takes the packet sequence of raw and resent ones, from which
// GetVideoStatisticInfo later draws loss and recovery.
void KIVODownStream::CountVideoPacket(const UdtParsedPacket& parsed, size_t size, uint64_t) {
  video_count_.UpdateUdtPkgIndex(parsed.sender_seq);
  const auto now = static_cast<int64_t>(zvf_gettickcount());
  switch (ClassifyUdtPacketType(parsed.packet_type)) {
    case UdtPacketKind::kRaw:
      net_statistics_.AddRAWReceivePacket(parsed.packet_seq);
      break;
    case UdtPacketKind::kResent:
      net_statistics_.AddARQReceivePacket(parsed.packet_seq);
      video_arq_rate_.Update(size, now);
      break;
    case UdtPacketKind::kFec:
      video_fec_rate_.Update(size, now);
      break;
    case UdtPacketKind::kOther:
      break;
  }
  // Placed after the switch so that all kinds count towards the receive rate; resent and FEC bytes
  // are therefore included here as well as in their own rates.
  video_receive_rate_.Update(size, now);
}

// Moves the NTP clock back by the packet's age to get its arrival time, then compares the low 16
// bits with the sender's 16-bit time. On false, *delay is left untouched.
bool KIVODownStream::ComputeOneWayDelay(uint64_t ntpNow, uint64_t now, uint64_t receiveMs, uint16_t sent16,
                                        uint32_t* delay) {
  const uint64_t age = now - receiveMs;
  // Keeps the subtraction below from wrapping. A receiveMs later than now makes age a huge number
  // and is turned away here too.
  if (ntpNow < age) return false;
  const auto received16 = static_cast<uint32_t>((ntpNow - age) % 65536);
  // The 16-bit clock wraps every 65536 ms: sent at 65500 and received at 100 gives 100 + 65536 -
  // 65500 = 136 ms.
  uint32_t value = received16 < sent16 ? received16 + 65536 - sent16 : received16 - sent16;
  // A sender clock slightly ahead also looks like a wrap: sent 105 and received 100 gives 65531,
  // which only an upper limit can tell from a real delay.
  if (value > kMaxOneWayDelayMs) return false;
  *delay = value;
  return true;
}

// The sum grows before the count, and the readers in this file load the count first, so the sum
// they see covers at least the delays they divide by. Swapping either order could make an average
// too low.
void KIVODownStream::RecordOneWayDelay(uint16_t sent16, uint64_t receiveMs, bool audio) {
  const uint64_t now = zvf_gettickcount();
  uint32_t delay = 0;
  if (!ComputeOneWayDelay(zvf_convertToNtpTs(zvf_generatePTS_ms()), now, receiveMs, sent16, &delay)) return;
  if (audio) {
    audio_delay_sum_ += delay;
    ++audio_delay_count_;
  } else {
    video_delay_sum_ += delay;
    ++video_delay_count_;
  }
}

uint64_t KIVODownStream::averageDelayForTesting(bool audio) const {
  const uint64_t count = audio ? audio_delay_count_.load() : video_delay_count_.load();
  const uint64_t sum = audio ? audio_delay_sum_.load() : video_delay_sum_.load();
  return count == 0 ? 0 : sum / count;
}

void KIVODownStream::GetAudioPkgRecvInfo(int& received, int& expected) {
  audio_count_.GetPkgRecvInfo(received, expected);
}

void KIVODownStream::GetVideoPkgRecvInfo(int& received, int& expected) {
  video_count_.GetPkgRecvInfo(received, expected);
}

void KIVODownStream::GetVideoBitrate(int& receive, int& output) {
  const auto now = static_cast<int64_t>(zvf_gettickcount());
  receive = static_cast<int>(video_receive_rate_.Rate(now));
  output = static_cast<int>(video_output_rate_.Rate(now));
}

// The status values are in units of 1024, so the shift turns a stored 48 into 49152.
void KIVODownStream::GetAudioBitrate(int& total, int& codec) {
  total = static_cast<int>(status_.getIntValue(18001) << 10);
  codec = static_cast<int>(status_.getIntValue(18002) << 10);
}

void KIVODownStream::GetFECRatio(int& audio, int& video) {
  audio = static_cast<int>(status_.getIntValue(18008));
  video = static_cast<int>(Joiner()->GetFECRatio());
}

// lossOrigin is the loss before any repair and lossFinal what remains after FEC and resends. With
// 200 packets, 10 lost, 4 rebuilt and 5 resent, lossFinal is 1 and lossRate is 5, since the rate
// is taken from the loss before repair.
void KIVODownStream::GetVideoStatisticInfo(int& total, int& lossRate, int& lossOrigin, int& lossFinal,
                                           int& fecRecovered, int& arqRecovered, int& arqRequests,
                                           int& arqAnswered) {
  net_statistics_.GetNetStatisticInfo(&total, &lossOrigin, &fecRecovered, &arqRecovered, &arqRequests,
                                      &arqAnswered);
  lossFinal = lossOrigin - fecRecovered - arqRecovered;
  // The recovery counts can add up to more than the loss count; the clamp keeps a negative loss
  // out of the status values.
  if (lossFinal < 0) {
    STAT_LOG(kLevelWarn,
             "invalid video statistic info, nPkgsTotal[%d] nPkgsLossOrigin[%d] nPkgsFECRecover[%d] "
             "nPkgsARQRecover[%d]",
             total, lossOrigin, fecRecovered, arqRecovered);
    lossFinal = 0;
  }
  // The guard avoids dividing by zero before any packet is counted. The cast cuts off fractions,
  // so 1 lost of 300 reads as 0 percent.
  lossRate = total < 1 ? 0 : static_cast<int>(static_cast<float>(lossOrigin) * 100.0f / static_cast<float>(total));
}

// Publishes the current figures for one stream type: 1 takes the audio path, 2, 3 and 7 the video
// path, and other types publish nothing. Reading has side effects, as the jitter peak is cleared
// and the joiner's frame rate window restarts, so an extra call shortens the period the next one
// covers.
void KIVODownStream::FreshStatisticInfo() {
  const int type = stream_type_.load();
  const auto now = static_cast<int64_t>(zvf_gettickcount());
  const std::string user = tinyIdText();
  auto* keypoint = ZVCKeyPointReportModule::getInstance();
  if (type == 1) {
    audio_count_.FreshUdtPkgInfo();
    status_.setIntStatus(18024, audio_fec_rate_.Rate(now));
    status_.setIntStatus(18025, audio_arq_rate_.Rate(now));
    const long long interval = status_.getIntValue(18016);
    // Without a positive interval the previous one stays, so jitter is not measured against zero.
    if (interval > 0) audio_interval_ms_ = static_cast<uint32_t>(interval);
    // Reading and clearing in one step means a peak stored by the receive path in between is not
    // lost.
    status_.setIntStatus(16003, audio_jitter_max_.exchange(0));
    const uint64_t count = audio_delay_count_.load();
    // Without a sample there is nothing to divide by, and the last published value stays. Sum and
    // count are not cleared here, so the average spans refreshes.
    if (count != 0) {
      const uint64_t average = audio_delay_sum_.load() / count;
      keypoint->setRemoteQuality(user, 40088, average, KivoStreamTypeAudio);
      status_.setIntStatus(18044, static_cast<long long>(average));
    }
    return;
  }
  if (type != 2 && type != 3 && type != 7) return;
  video_count_.FreshUdtPkgInfo();
  int total = 0, loss_rate = 0, lost = 0, final_loss = 0, fec = 0, arq = 0, requests = 0, answered = 0;
  GetVideoStatisticInfo(total, loss_rate, lost, final_loss, fec, arq, requests, answered);
  int receive = 0, output = 0;
  GetVideoBitrate(receive, output);
  const uint32_t finder_drops = ref_finder_.getFrameDropCount();
  jitter_->SetAudioDelayLevelFix(finder_drops);
  // The jitter buffer is given only the finder's drops; its own expired frames are added for the
  // published total.
  const long long frame_drops = static_cast<long long>(finder_drops) + jitter_->GetExpiredFramesCount();
  const uint32_t cache_ms = jitter_->GetCacheDuration();
  status_.setIntStatus(6101, type, jitter_->GetAverageCacheDuration());
  status_.setIntStatus(6102, type, static_cast<long long>(jitter_->GetAverageCacheFrameNumber()));
  status_.setIntStatus(6103, type, static_cast<long long>(jitter_->GetMaxCacheFrameNumber()));
  status_.setIntStatus(17024, type, jitter_->GetAverageP2PDelay());
  status_.setIntStatus(6104, type, cache_ms);
  status_.setIntStatus(6105, type, static_cast<long long>(jitter_->GetCacheFrameNumber()));
  status_.setIntStatus(6106, type, static_cast<long long>(jitter_->GetDecoderCacheFrameNumber()));
  status_.setIntStatus(6107, type, jitter_->GetAVPlayInterval());
  status_.setIntStatus(6108, type, jitter_->GetAVNetRecvInterval());
  keypoint->setRemoteQuality(user, 40016, cache_ms, static_cast<KivoStreamType>(type));
  auto joiner = Joiner();
  status_.setIntStatus(17011, type, loss_rate);
  status_.setIntStatus(17001, type, receive / 1024);
  status_.setIntStatus(17002, type, output / 1024);
  // Uses the joiner's statistics window, so the rate covers the time since the previous refresh.
  status_.setDoubleStatus(17003, type, static_cast<double>(joiner->GetVideoFPS()));
  status_.setIntStatus(17004, type, total);
  status_.setIntStatus(17005, type, lost);
  status_.setIntStatus(17010, type, final_loss);
  status_.setIntStatus(17006, type, joiner->GetFECRatio());
  status_.setIntStatus(17007, type, fec);
  status_.setIntStatus(17008, type, requests);
  status_.setIntStatus(17009, type, answered);
  status_.setIntStatus(17013, type, frame_drops);
  status_.setIntStatus(17017, type, video_fec_rate_.Rate(now));
  status_.setIntStatus(17018, type, video_arq_rate_.Rate(now));
  const auto stream = static_cast<KivoStreamType>(type);
  keypoint->setRemoteQuality(user, 40020, static_cast<uint64_t>(loss_rate), stream);
  keypoint->setRemoteQuality(user, 40004, static_cast<uint64_t>(output), stream);
  const uint64_t count = video_delay_count_.load();
  if (count != 0) {
    const uint64_t average = video_delay_sum_.load() / count;
    keypoint->setRemoteQuality(user, 40089, average, stream);
    status_.setIntStatus(17025, type, static_cast<long long>(average));
  }
}

// Zeroes published values only. The counters and rates behind them keep running, so a later
// refresh of the same stream writes live figures again.
void KIVODownStream::resetStatisticInfo() {
  const int type = stream_type_.load();
  if (type == 1) {
    for (int key : {18024, 18025, 18002}) status_.setIntStatus(key, 0);
    return;
  }
  if (type != 2 && type != 3 && type != 7) return;
  for (int key : {6101, 6102, 6103, 6104, 6105, 6106, 6107, 6108, 17011, 17001, 17002, 17004, 17005, 17010, 17006,
                  17007, 17008, 17009, 17013, 17017, 17018}) {
    status_.setIntStatus(key, type, 0);
  }
  // Kept out of the loop because this value is stored as a double.
  status_.setDoubleStatus(17003, type, 0.0);
}

}  // namespace zvmorvik
