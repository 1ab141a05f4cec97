// The status report manager's collectors: each turns the status store's
// values of one user into one report record, handing some of them to the
// key-point report on the way. They run under the manager's mutex while a
// report is built and keep no state of their own.
#include "telemetry/status_collectors.h"

#include "audio/engine/audio_engine.h"
#include "base/status/status_bucket.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_time.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {

namespace collectors {

// Looks at the integer value first and falls back to the floating-point one under the same key
// when that is 0, so callers needn't know which kind was stored.
uint32_t ReadU32(const std::string& id, int key) {
  ZVCStatusRecorder* store = ZVCStatusRecorder::sharedInstance();
  const long long v = store->getIntValue(id.c_str(), key);
  if (v != 0) return static_cast<uint32_t>(v);
  const double d = store->getDoubleValue(id.c_str(), key);
  // Written as a negated test so that NaN also gives 0, along with zero and negative values.
  if (!(d > 0.0)) return 0;
  // Capped because converting a double beyond the uint32_t range is undefined. Smaller values are
  // cut, not rounded: 3.9 becomes 3.
  if (d >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(d);
}

}  // namespace collectors

namespace {

using collectors::ReadU32;
using collectors::Times1000;

// Never destroyed (as every static the library's threads read): the room's
// final report may still run on its work loop while the process exits.
const std::string& kLocal = *new std::string(kZVCStatusLocalID);

// Audio and network values are read by bare key; values kept per video stream need the stream type
// merged into the key.
uint32_t ReadStream(const std::string& id, int key, KivoStreamType type) {
  return ReadU32(id, ZVCStatusRecorder::MakeKey(key, type));
}

// Call this only after the value has been read, so that the next report doesn't count it again.
void Reset(const std::string& id, int key) {
  ZVCStatusRecorder::sharedInstance()->setValue(id.c_str(), key, 0LL);
}

}  // namespace

JQ_AudioStatus KivoDataReportManager::collectAudioStatByUserId(const std::string& id, bool local) {
  auto bucket = audio::AudioEngine::GetInstance()->GetStatus(kAudioStatIntervalSeconds);
  // For the local user the passed id is ignored and the store's local id is used.
  const std::string& sid = local ? kLocal : id;
  // The engine's bucket is converted before the reads below, which go to the store and not to the
  // bucket.
  if (local) {
    basic::ConvertLocalAudioStatus(sid.c_str(), bucket.get());
  } else {
    basic::ConvertRemoteAudioStatus(sid.c_str(), bucket.get());
  }
  JQ_AudioStatus s;
  // In each pair the first key is the local one and the second the remote one. Bit rates pass
  // through Times1000; the other values go in as read.
  s.set_audio_codec_bitrate(Times1000(ReadU32(sid, local ? 14016 : 18002)));
  s.set_audio_total_bitrate(Times1000(ReadU32(sid, local ? 14001 : 18001)));
  s.set_audio_fec_ratio(ReadU32(sid, local ? 14006 : 18008));
  s.set_audio_fec_recover(ReadU32(sid, local ? 14012 : 18009));
  s.set_audio_arq_recover(ReadU32(sid, local ? 14013 : 18012));
  s.set_audio_receive(ReadU32(sid, local ? 14009 : 18006));
  s.set_audio_origin_lost(ReadU32(sid, local ? 14010 : 18007));
  s.set_audio_final_lost(ReadU32(sid, local ? 14011 : 18013));
  if (!local) {
    s.set_audio_cache_ms(ReadU32(sid, 2007));
    s.set_audio_quality(ReadU32(sid, 18023));
    s.set_audio_block_cnt(ReadU32(sid, 18027));
    // Read first, then cleared: the other way round the report would carry 0 for the block count.
    // The block time below follows the same order.
    Reset(sid, 18027);
    s.set_audio_block_time(ReadU32(sid, 18026));
    Reset(sid, 18026);
    s.set_audio_play_energy(ReadU32(sid, 18043));
  } else {
    s.set_audio_capture_energy(ReadU32(sid, 14019));
    s.set_audio_capture_energy_after3a(ReadU32(sid, 14020));
    s.set_audio_device_detection(ReadU32(sid, 14032));
  }
  return s;
}

// Runs no conversion of its own, so it reports what the store holds when it is called. The block
// count and time that collectAudioStatByUserId clears aren't in these tables, so the clearing
// doesn't affect this report.
void KivoDataReportManager::collectAudioStatForKeyPoint(const std::string& id, bool local) {
  auto bucket = audio::AudioEngine::GetInstance()->GetStatus(kAudioStatIntervalSeconds);
  const std::string& sid = local ? kLocal : id;
  // Without this check a user with no audio status would be reported with values that mean
  // nothing.
  if (!basic::CheckStatusExist(sid.c_str(), bucket.get())) return;
  ZVCKeyPointReportModule* report = ZVCKeyPointReportModule::getInstance();
  if (local) {
    // Each pair is the store key to read, then the key-point id to report it under: 14017 is read
    // and sent as 40024.
    static constexpr int kLocalKeys[][2] = {
        {14017, 40024}, {14019, 40066}, {14020, 40068}, {14018, 40025}, {14021, 40069},
        {14022, 40070}, {14023, 40071}, {14024, 40072}, {14025, 40073}, {14026, 40074},
        {14027, 40075}, {14028, 40076}, {14029, 40077}, {14030, 40078}, {14031, 40079},
    };
    for (const auto& k : kLocalKeys) report->setLocalQuality(k[1], ReadU32(sid, k[0]), KivoStreamTypeAudio);
    return;
  }
  // Same pair order as the local table, but the values are filed under the remote user's id.
  static constexpr int kRemoteKeys[][2] = {
      {18030, 40009}, {18028, 40010}, {18043, 40067}, {2008, 40015},  {18002, 40031},
      {18001, 40051}, {18031, 40008}, {18046, 40091}, {18032, 40041}, {18023, 40007},
      {18014, 40020}, {18033, 40057}, {18034, 40058}, {18035, 40059}, {18036, 40060},
      {18037, 40061}, {18038, 40062}, {18039, 40063}, {18040, 40064}, {18045, 40090},
  };
  for (const auto& k : kRemoteKeys) {
    report->setRemoteQuality(sid, k[1], ReadU32(sid, k[0]), KivoStreamTypeAudio);
  }
}

// Here `local` selects keys only; `id` is used as given, so for local streams the caller must pass
// the id they are stored under. The result is true in every case.
bool KivoDataReportManager::collectVideoStatByUserId(JQ_VideoStatus& out, const std::string& id,
                                                     KivoStreamType type, bool local) {
  ZVCKeyPointReportModule* keyPoint = ZVCKeyPointReportModule::getInstance();
  auto read = [&](int localKey, int remoteKey) { return ReadStream(id, local ? localKey : remoteKey, type); };
  out.set_video_stream_type(static_cast<uint32_t>(type));
  out.set_video_codec_fps(read(4001, 6002));
  if (local) {
    // The small stream is scaled from the big stream's capture.
    const KivoStreamType captured = type == KivoStreamTypeSmallVideo ? KivoStreamTypeBigVideo : type;
    const uint32_t fps = ReadStream(id, 1001, captured);
    out.set_video_capture_fps(fps);
    // For the small stream the rate was read from the big stream, yet it is filed under the small
    // stream's type.
    keyPoint->setLocalQuality(40034, fps, type);
  }
  out.set_video_receive_fps(read(13014, 17003));
  // Width and height share one value, width in the upper 16 bits: 1280x720 is 0x050002D0.
  const uint32_t size = read(4003, 5003);
  out.set_video_width(size >> 16);
  out.set_video_height(size & 0xFFFF);
  if (local) out.set_video_rps_interval(ReadStream(id, 13007, type));
  // Read once for two uses: the record takes it through Times1000, while the key-point report gets
  // it unscaled.
  const uint32_t codecRate = read(13002, 17002);
  out.set_video_codec_bitrate(Times1000(codecRate));
  if (local) keyPoint->setLocalQuality(40035, codecRate, type);
  out.set_video_total_bitrate(Times1000(read(13001, 17001)));
  out.set_video_fec_ratio(read(13004, 17006));
  out.set_video_fec_recover(read(13012, 17007));
  out.set_video_arq_recover(read(13013, 17009));
  out.set_video_receive(read(13009, 17004));
  out.set_video_origin_lost(read(13010, 17005));
  out.set_video_final_lost(read(13011, 17010));
  if (!local) {
    // The combined keys are kept in variables so that the read and the reset address the same
    // entry.
    const int blockCnt = ZVCStatusRecorder::MakeKey(17015, type);
    const int blockTime = ZVCStatusRecorder::MakeKey(17016, type);
    out.set_video_block_cnt(ReadU32(id, blockCnt));
    Reset(id, blockCnt);
    out.set_video_cache_ms(ReadStream(id, 6104, type));
    out.set_video_decode_frame(ReadStream(id, 6106, type));
    out.set_video_block_time(ReadU32(id, blockTime));
    Reset(id, blockTime);
    out.set_video_quality(ReadStream(id, 17019, type));
  } else {
    out.set_video_quality(ReadStream(id, 13016, type));
    out.set_video_fec_bitrate(Times1000(ReadStream(id, 13017, type)));
    out.set_video_arq_bitrate(Times1000(ReadStream(id, 13008, type)));
  }
  return true;
}

bool KivoDataReportManager::collectQos(JQ_QOS& out, KivoStreamType type) {
  const uint32_t target = ReadStream(kLocal, 15002, type);
  // A target of 0 means there is nothing to report for this stream; `out` is left untouched.
  if (target == 0) return false;
  out.set_video_bitrate(Times1000(target));
  out.set_video_fec_ratio(ReadStream(kLocal, 15005, type));
  // Shifted down by 10 bits, a division by 1024 that rounds down, which the video bitrate above
  // doesn't get, so the two fields differ in scale. The audio values are read without a stream
  // type and so don't depend on `type`.
  out.set_audio_bitrate(Times1000(ReadU32(kLocal, 15007)) >> 10);
  out.set_audio_fec_ratio(ReadU32(kLocal, 15008));
  out.set_video_stream_type(static_cast<uint32_t>(type));
  return true;
}

// Bit rate and round trip come from the local id even for a remote user; only loss and jitter are
// read under `id`.
JQ_NetworkStat KivoDataReportManager::collectNetworkStatByUserId(const std::string& id, bool local) {
  ZVCKeyPointReportModule* keyPoint = ZVCKeyPointReportModule::getInstance();
  JQ_NetworkStat s;
  s.set_bitrate(Times1000(ReadU32(kLocal, local ? 12001 : 16001)));
  s.set_rtt(ReadU32(kLocal, 12002));
  s.set_lost(ReadU32(id, local ? 12003 : 16002));
  if (!local) {
    const uint32_t jitter = ReadU32(id, 16003);
    s.set_jitter(jitter);
    // Jitter measured for a remote user is still filed as local quality, with no stream type.
    keyPoint->setLocalQuality(40055, jitter, KivoStreamTypeNone);
  }
  const uint32_t gatewayRtt = ReadU32(kLocal, 12008);
  const uint64_t measuredAt = ZVCStatusRecorder::sharedInstance()->getIntValue(kZVCStatusLocalID, 12009);
  // Adding the age limit to the measuring time, rather than subtracting times, avoids an unsigned
  // wrap if the measurement is newer than the clock read. A value exactly at the limit already
  // counts as stale.
  if (gatewayRtt != 0 && measuredAt + collectors::kGatewayRttMaxAgeMs > zvf_gettickcount()) {
    s.set_gateway_rtt(gatewayRtt);
    keyPoint->setLocalQuality(40056, gatewayRtt, KivoStreamTypeNone);
  } else {
    // Clears a stale round trip so that later reports don't pick it up; when it was 0 already this
    // changes nothing.
    Reset(kLocal, 12008);
  }
  return s;
}

}  // namespace zvmorvik
