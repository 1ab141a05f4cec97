#include "telemetry/data_report_manager.h"

#include "audio/engine/audio_engine.h"
#include "base/status/status_bucket.h"
#include "base/status/zvc_status_recorder.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {

KivoDataReportManager* KivoDataReportManager::getInstance() {
  static KivoDataReportManager* instance = new KivoDataReportManager();
  return instance;
}

void KivoDataReportManager::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++starts_;
}

void KivoDataReportManager::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (starts_ > 0) --starts_;
}

void KivoDataReportManager::addRemoteUserInfo(const std::string& userId, uint64_t tinyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[tinyId] = userId;
  ++counts_[tinyId];
}

void KivoDataReportManager::setDeviceInfo(uint32_t terminalType, const std::string& deviceName,
                                          const std::string& osVersion, uint32_t appId,
                                          const std::string& sdkVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_info_ = DeviceInfo{terminalType, deviceName, osVersion, appId, sdkVersion};
}

KivoDataReportManager::DeviceInfo KivoDataReportManager::deviceInfoForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_info_;
}

void KivoDataReportManager::removeRemoteUserInfo(uint64_t tinyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(tinyId);
  if (it == counts_.end()) return;
  if (--it->second == 0) {
    counts_.erase(it);
    names_.erase(tinyId);
  }
}

int KivoDataReportManager::startCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

std::map<uint64_t, std::string> KivoDataReportManager::remoteUsersForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}


// ---- Audio collectors ----

namespace {

constexpr char kLocalStatusId[] = "18446744073709551615";

// An integer is taken as its low 32 bits; a double is truncated toward zero
// and saturated to the uint32 range.
uint32_t ReadStatus(const std::string& id, int key) {
  ZVCStatusRecorder* store = ZVCStatusRecorder::sharedInstance();
  const long long v = store->getIntValue(id.c_str(), key);
  if (v != 0) return static_cast<uint32_t>(v);
  const double d = store->getDoubleValue(id.c_str(), key);
  if (!(d > 0.0)) return 0;
  if (d >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(d);
}

uint32_t Times1000(uint32_t v) { return v * 1000u; }  // 32-bit, as reported

}  // namespace

JQ_AudioStatus KivoDataReportManager::collectAudioStatByUserId(const std::string& id, bool local) {
  auto bucket = audio::AudioEngine::GetInstance()->GetStatus(kAudioStatIntervalSeconds);
  const std::string& sid = local ? std::string(kLocalStatusId) : id;
  if (local) {
    basic::ConvertLocalAudioStatus(sid.c_str(), bucket.get());
  } else {
    basic::ConvertRemoteAudioStatus(sid.c_str(), bucket.get());
  }
  JQ_AudioStatus s;
  s.set_audio_codec_bitrate(Times1000(ReadStatus(sid, local ? 14016 : 18002)));
  s.set_audio_total_bitrate(Times1000(ReadStatus(sid, local ? 14001 : 18001)));
  s.set_audio_fec_ratio(ReadStatus(sid, local ? 14006 : 18008));
  s.set_audio_fec_recover(ReadStatus(sid, local ? 14012 : 18009));
  s.set_audio_arq_recover(ReadStatus(sid, local ? 14013 : 18012));
  s.set_audio_receive(ReadStatus(sid, local ? 14009 : 18006));
  s.set_audio_origin_lost(ReadStatus(sid, local ? 14010 : 18007));
  s.set_audio_final_lost(ReadStatus(sid, local ? 14011 : 18013));
  if (!local) {
    ZVCStatusRecorder* store = ZVCStatusRecorder::sharedInstance();
    s.set_audio_cache_ms(ReadStatus(sid, 2007));
    s.set_audio_quality(ReadStatus(sid, 18023));
    s.set_audio_block_cnt(ReadStatus(sid, 18027));
    store->setValue(sid.c_str(), 18027, 0LL);
    s.set_audio_block_time(ReadStatus(sid, 18026));
    store->setValue(sid.c_str(), 18026, 0LL);
    s.set_audio_play_energy(ReadStatus(sid, 18043));
  } else {
    s.set_audio_capture_energy(ReadStatus(sid, 14019));
    s.set_audio_capture_energy_after3a(ReadStatus(sid, 14020));
    s.set_audio_device_detection(ReadStatus(sid, 14032));
  }
  return s;
}

void KivoDataReportManager::collectAudioStatForKeyPoint(const std::string& id, bool local) {
  auto bucket = audio::AudioEngine::GetInstance()->GetStatus(kAudioStatIntervalSeconds);
  const std::string& sid = local ? std::string(kLocalStatusId) : id;
  if (!basic::CheckStatusExist(sid.c_str(), bucket.get())) return;
  ZVCKeyPointReportModule* report = ZVCKeyPointReportModule::getInstance();
  if (local) {
    static constexpr int kLocalKeys[][2] = {
        {14017, 40024}, {14019, 40066}, {14020, 40068}, {14018, 40025}, {14021, 40069},
        {14022, 40070}, {14023, 40071}, {14024, 40072}, {14025, 40073}, {14026, 40074},
        {14027, 40075}, {14028, 40076}, {14029, 40077}, {14030, 40078}, {14031, 40079},
    };
    for (const auto& k : kLocalKeys) report->setLocalQuality(k[1], ReadStatus(sid, k[0]), KivoStreamTypeAudio);
    return;
  }
  static constexpr int kRemoteKeys[][2] = {{18030, 40009}, {18028, 40010}, {18043, 40067}};
  for (const auto& k : kRemoteKeys) report->setRemoteQuality(sid, k[1], ReadStatus(sid, k[0]), KivoStreamTypeAudio);
}

JQ_StatusReport KivoDataReportManager::collectUpStreamStatusReport(const std::map<std::string, uint32_t>& masks,
                                                                   uint32_t, const std::string&, const std::string&,
                                                                   uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (collected_.size() >= 256) collected_.erase(collected_.begin());
  collected_.push_back({true, masks});
  return JQ_StatusReport();
}

JQ_StatusReport KivoDataReportManager::collectDownStreamStatusReport(const std::map<std::string, uint32_t>& masks,
                                                                     uint32_t, const std::string&,
                                                                     const std::string&, uint64_t,
                                                                     size_t* downStreams) {
  size_t count = 0;
  for (const auto& entry : masks) {
    if (entry.second != 0) ++count;
  }
  if (downStreams) *downStreams = count;
  std::lock_guard<std::mutex> lock(mutex_);
  if (collected_.size() >= 256) collected_.erase(collected_.begin());
  collected_.push_back({false, masks});
  return JQ_StatusReport();
}

std::vector<KivoDataReportManager::CollectedReport> KivoDataReportManager::takeCollectedReportsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CollectedReport> out;
  out.swap(collected_);
  return out;
}

}  // namespace zvmorvik
