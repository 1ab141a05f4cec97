#include "kivo-call/call_host.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <sys/resource.h>

#include "api/kivo_records.h"
#include "audio/engine/audio_delay_ledger.h"
#include "base/status/zvc_status_recorder.h"
#include "base/util/str_util.h"
#include "platform/audio/virtual_audio_hardware.h"

namespace kivocall {
namespace {

constexpr int64_t kLevelError = 4;  // the library's error level

int64_t UnixMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// "-" or the number, for the text line.
template <typename T>
std::string Text(const std::optional<T>& v, const char* unit = "") {
  return v ? std::to_string(*v) + unit : std::string("-");
}

// "null" or the number, for the JSON line.
template <typename T>
std::string Json(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string("null");
}

// Remote audio figures of the status store, per remote user and report
// period: frames expected, frames missing at playout after repair.
constexpr int kKeyAudioExpected = 18006;
constexpr int kKeyAudioLostAfterRepair = 18013;
// The receive buffer's target delay (ms) of the last report period: what it
// aims to hold, where the public "jitterBufferDelay" is what it holds.
constexpr int kKeyAudioJitterTarget = 2021;

// The largest target over the remote users; none before a report.
std::optional<uint32_t> JitterTargetMs() {
  auto* store = zvmorvik::ZVCStatusRecorder::sharedInstance();
  std::optional<uint32_t> target;
  for (const std::string& id : store->getAllId()) {
    if (id == zvmorvik::kZVCStatusLocalID) continue;
    const long long v = store->getIntValue(id.c_str(), kKeyAudioJitterTarget);
    if (v > 0) target = std::max<uint32_t>(target.value_or(0), static_cast<uint32_t>(v));
  }
  return target;
}

// The share of remote audio the receive buffers concealed in the last
// report period, over every remote user: the frames missing where playout
// took them, after repair, against the frames expected. A frame that came
// too late (its repair included) left a gap there already, so the expired
// count is not added: it would count each late repair twice. The public
// statistics count stalls only, so this reads the library's status store.
std::optional<double> ConcealedPercent() {
  auto* store = zvmorvik::ZVCStatusRecorder::sharedInstance();
  long long expected = 0, concealed = 0;
  for (const std::string& id : store->getAllId()) {
    if (id == zvmorvik::kZVCStatusLocalID) continue;
    expected += std::max(0LL, store->getIntValue(id.c_str(), kKeyAudioExpected));
    concealed += std::max(0LL, store->getIntValue(id.c_str(), kKeyAudioLostAfterRepair));
  }
  if (expected <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(std::min(concealed, expected)) / static_cast<double>(expected);
}

std::string Percent(const std::optional<double>& v, const char* none) {
  if (!v) return none;
  char buf[32];
  snprintf(buf, sizeof(buf), "%.1f", *v);
  return buf;
}

// The sound card's own gaps between two readings: cycles that ran late,
// were dropped (the callback returned too late to be called for them) or
// skipped (a stall or interruption). A dropped or skipped cycle is a period
// the listener hears as silence whatever the receive buffer reports.
struct DeviceGaps {
  uint64_t late = 0, dropped = 0, skipped = 0;
  // Dropped and skipped cycles in % of all the card's cycles; none without
  // a cycle.
  std::optional<double> gap_pct;
};

DeviceGaps GapsBetween(const kivo::platform::VirtualAudioStats& from, const kivo::platform::VirtualAudioStats& to) {
  // A counter below its earlier reading was reset in between: it counts
  // from zero.
  auto since = [](uint64_t a, uint64_t b) { return b >= a ? b - a : b; };
  DeviceGaps g;
  g.late = since(from.late, to.late);
  g.dropped = since(from.dropped, to.dropped);
  g.skipped = since(from.skipped, to.skipped);
  const uint64_t all = since(from.cycles, to.cycles) + g.dropped + g.skipped;
  if (all > 0) g.gap_pct = 100.0 * static_cast<double>(g.dropped + g.skipped) / static_cast<double>(all);
  return g;
}

std::string GapsJson(const DeviceGaps& g, const char* prefix) {
  char buf[160];
  snprintf(buf, sizeof(buf), ",\"%slate\":%" PRIu64 ",\"%sdropped\":%" PRIu64 ",\"%sskipped\":%" PRIu64, prefix,
           g.late, prefix, g.dropped, prefix, g.skipped);
  char pct[32] = "null";
  if (g.gap_pct) snprintf(pct, sizeof(pct), "%.2f", *g.gap_pct);
  return std::string(buf) + ",\"" + prefix + "gap_pct\":" + pct;
}

std::string GapsText(const DeviceGaps& g) {
  char pct[32] = "-";
  if (g.gap_pct) snprintf(pct, sizeof(pct), "%.2f%%", *g.gap_pct);
  char buf[160];
  snprintf(buf, sizeof(buf), "device gaps %s (late %" PRIu64 ", dropped %" PRIu64 ", skipped %" PRIu64 ")", pct,
           g.late, g.dropped, g.skipped);
  return buf;
}

std::string Seconds(double s) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.3f", s);
  return buf;
}

}  // namespace

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string JsonQuote(const std::string& text) {
  std::string out;
  zvmorvik::AppendJsonString(out, text);
  return out;
}

class CallHost::AudioTap : public kivo::api::KIVOAudioFrameDelegate {
 public:
  explicit AudioTap(CallHost* host) : host_(host) {}
  MethodSet implementedMethods() const override {
    return MethodSet().set(static_cast<size_t>(Method::kOnCapturedRawAudioFrame));
  }
  void onCapturedRawAudioFrame(kivo::api::KIVOAudioFrame&) override { host_->OnCapturedBlock(); }

 private:
  CallHost* const host_;
};

class CallHost::LogTap : public kivo::api::KIVOLogDelegate {
 public:
  explicit LogTap(CallHost* host) : host_(host) {}
  void onLog(const std::string& log, int64_t level, const std::string&) override { host_->OnLogLine(log, level); }

 private:
  CallHost* const host_;
};

CallHost::CallHost(bool json, uint32_t room, std::chrono::steady_clock::time_point start)
    : json_(json),
      room_(room),
      start_(start),
      audio_tap_(std::make_shared<AudioTap>(this)),
      log_tap_(std::make_shared<LogTap>(this)) {}

double CallHost::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void CallHost::WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mutex_);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void CallHost::Event(const std::string& name, const std::string& text, const std::string& json_fields) {
  const double t = Elapsed();
  if (json_) {
    WriteLine("{\"type\":\"event\",\"t\":" + Seconds(t) + ",\"event\":" + JsonQuote(name) +
              (json_fields.empty() ? "" : "," + json_fields) + "}");
  } else {
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "[%8.3fs] ", t);
    WriteLine(stamp + text);
  }
}

void CallHost::ReportTimedCall(const std::string& call) {
  Event("timed-call", "called " + call,
        "\"call\":" + JsonQuote(call) + ",\"unix_ms\":" + std::to_string(UnixMs()));
}

void CallHost::PrintMessage(const std::string& text) {
  if (json_) {
    WriteLine("{\"type\":\"message\",\"t\":" + Seconds(Elapsed()) + ",\"text\":" + JsonQuote(text) + "}");
  } else {
    WriteLine(text);
  }
}

void CallHost::onError(int32_t errCode, const std::string& errMsg, const json::Object&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enter_state_ == EnterState::kFailed && errCode == enter_code_ && enter_message_.empty())
      enter_message_ = errMsg.empty() ? "(no message)" : errMsg;
  }
  Event("error", "error " + std::to_string(errCode) + ": " + errMsg,
        "\"code\":" + std::to_string(errCode) + ",\"message\":" + JsonQuote(errMsg));
}

void CallHost::onWarning(int32_t warningCode, const std::string& warningMsg, const json::Object&) {
  Event("warning", "warning " + std::to_string(warningCode) + ": " + warningMsg,
        "\"code\":" + std::to_string(warningCode) + ",\"message\":" + JsonQuote(warningMsg));
}

void CallHost::onEnterRoom(int64_t result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result >= 0) {
      enter_state_ = EnterState::kEntered;
      state_ = "in-room";
    } else {
      enter_state_ = EnterState::kFailed;
      enter_code_ = result;
      state_ = "failed";
    }
  }
  if (result >= 0) {
    // What the program spent before the call: its start-up, the library's
    // and the sound card's (none of which the call's CPU figures count).
    char cpu[32];
    snprintf(cpu, sizeof(cpu), "%.3f", ProcessCpuSeconds());
    Event("entered", "entered room " + std::to_string(room_) + " in " + std::to_string(result) + " ms (CPU " + cpu + " s so far)",
          "\"room\":" + std::to_string(room_) + ",\"elapsed_ms\":" + std::to_string(result) + ",\"cpu_s\":" + cpu);
  } else {
    Event("enter-failed", "entering room " + std::to_string(room_) + " failed: " + std::to_string(result),
          "\"room\":" + std::to_string(room_) + ",\"code\":" + std::to_string(result));
  }
}

void CallHost::onExitRoom(int64_t reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    state_ = "left";
  }
  static const char* kReasons[] = {"left", "kicked out", "room dismissed"};
  const std::string why = reason >= 0 && reason <= 2 ? kReasons[reason] : "reason " + std::to_string(reason);
  Event("exited", "exited the room (" + why + ")", "\"reason\":" + std::to_string(reason));
}

void CallHost::onRemoteUserEnterRoom(const std::string& userId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    users_.insert(userId);
  }
  Event("user-joined", "user " + userId + " joined", "\"user\":" + JsonQuote(userId));
}

void CallHost::onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    users_.erase(userId);
  }
  Event("user-left", "user " + userId + " left (reason " + std::to_string(reason) + ")",
        "\"user\":" + JsonQuote(userId) + ",\"reason\":" + std::to_string(reason));
}

void CallHost::onUserAudioAvailable(const std::string& userId, bool available) {
  Event("audio-available", "user " + userId + (available ? " sends audio" : " stopped audio"),
        "\"user\":" + JsonQuote(userId) + ",\"available\":" + (available ? "true" : "false"));
}

void CallHost::onFirstAudioFrame(const std::string& userId) {
  Event("first-audio", "first audio from " + userId, "\"user\":" + JsonQuote(userId));
}

void CallHost::onSendFirstLocalAudioFrame() { Event("first-local-audio", "sent the first local audio", ""); }

void CallHost::onMicDidReady() { Event("mic-ready", "microphone ready", ""); }

void CallHost::onNetworkQuality(std::shared_ptr<kivo::api::KIVOQualityInfo> localQuality,
                                const std::vector<std::shared_ptr<kivo::api::KIVOQualityInfo>>&) {
  if (!localQuality) return;
  std::lock_guard<std::mutex> lock(mutex_);
  quality_ = localQuality->quality;
}

void CallHost::onStatistics(std::shared_ptr<kivo::api::KIVOStatistics> statistics) {
  if (!statistics) return;
  std::lock_guard<std::mutex> lock(mutex_);
  stats_ = statistics->copy();
  conceal_ = ConcealedPercent();
  if (conceal_) {
    conceal_sum_ += *conceal_;
    ++conceal_samples_;
  }
}

void CallHost::onConnectionLost() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = "lost";
  }
  Event("connection-lost", "connection lost", "");
}

void CallHost::onTryToReconnect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = "reconnecting";
  }
  Event("reconnecting", "reconnecting", "");
}

void CallHost::onConnectionRecovery() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = "in-room";
  }
  Event("connection-recovered", "connection recovered", "");
}

void CallHost::onUserVoiceVolume(const std::vector<std::shared_ptr<kivo::api::KIVOVolumeInfo>>& userVolumes,
                                 int64_t totalVolume) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& v : userVolumes) {
    // The local user's entry carries no id (or an empty one).
    if (v && (!v->userId || v->userId->empty())) mic_level_ = v->volume;
  }
  speaker_level_ = totalVolume;
}

void CallHost::onAudioRouteChanged(int64_t route, int64_t fromRoute) {
  Event("audio-route", "audio route " + std::to_string(fromRoute) + " -> " + std::to_string(route),
        "\"route\":" + std::to_string(route) + ",\"from\":" + std::to_string(fromRoute));
}

void CallHost::OnCapturedBlock() {
  // Audio thread: one clock read and one atomic store, once.
  if (first_capture_unix_ms_.load(std::memory_order_relaxed) == 0)
    first_capture_unix_ms_.store(UnixMs(), std::memory_order_relaxed);
}

void CallHost::OnLogLine(const std::string& log, int64_t level) {
  if (level < kLevelError) return;
  // The debug dashboard writes its event lines ("event:Successfully entered
  // the room") at the error level; they report events, not errors.
  if (log.compare(0, 6, "event:") == 0) return;
  // Some warnings are written at the error level too (a slow heartbeat
  // answer: "RTT Serious Warning"); they name themselves.
  if (log.find("Warning") != std::string::npos) return;
  log_errors_.fetch_add(1);
  std::lock_guard<std::mutex> lock(print_mutex_);
  fprintf(stderr, "kivo-call: library error: %s\n", log.c_str());
}

CallHost::EnterState CallHost::enterState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enter_state_;
}

int64_t CallHost::enterCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enter_code_;
}

std::string CallHost::enterMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enter_message_;
}

bool CallHost::exited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exited_;
}

// The sound card's clock origins as wall-clock ms: when the microphone
// file's sample 0 was captured and the speaker file's sample 0 played. The
// first block the host sees comes 30-420 ms later (start-up of the capture
// chain), so mouth-to-ear delays are measured from these.
static std::string CardStartFields() {
  const kivo::platform::VirtualAudioStats card = kivo::platform::VirtualAudioHardware::Instance().Stats();
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t mono_ms = static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
  const int64_t to_unix = UnixMs() - mono_ms;
  auto field = [&](const char* name, int64_t ns) {
    return std::string(",\"") + name + "\":" + (ns == 0 ? "null" : std::to_string(ns / 1000000 + to_unix));
  };
  return field("mic_start_unix_ms", card.mic_start_ns) + field("speaker_start_unix_ms", card.speaker_start_ns) +
         ",\"pts_minus_tick_ms\":" + std::to_string(zvmorvik::audio::AudioDelayLedger::PtsMinusTickMs());
}

// The mean age (ms) of the audio at each point of the engine's send and
// receive paths since the last status line (audio_delay_ledger.h); null
// where none passed. Receive points carry the sender's PTS base.
static std::string DelayPointsJson() {
  using zvmorvik::audio::AudioDelayLedger;
  static const char* const kNames[AudioDelayLedger::kPointCount] = {"after_3a", "encoder_input", "packet_out",
                                                                    "arrived",  "decoded",       "played_out",
                                                                    "packet_out_captured"};
  const AudioDelayLedger::Figures f = AudioDelayLedger::Take();
  std::string out = "{";
  for (int i = 0; i < AudioDelayLedger::kPointCount; ++i) {
    char value[32] = "null";
    if (f.count[i] > 0) snprintf(value, sizeof(value), "%.2f", f.mean_ms[i]);
    out += std::string(i == 0 ? "" : ",") + "\"" + kNames[i] + "\":" + value;
  }
  return out + "}";
}

void CallHost::ReportAudioStart() {
  const int64_t capture_ms = first_capture_unix_ms_.load(std::memory_order_relaxed);
  if (capture_ms != 0 && !capture_reported_.exchange(true)) {
    Event("audio-started", "audio device started", "\"unix_ms\":" + std::to_string(capture_ms) + CardStartFields());
  }
}

void CallHost::PrintStatus() {

  std::string state, users_text, users_json = "[";
  std::optional<uint32_t> rtt, loss_up, loss_down, jb, send_kbps, recv_kbps;
  const std::optional<uint32_t> jb_target = JitterTargetMs();
  std::optional<double> conceal;
  std::optional<int64_t> quality, speaker;
  std::optional<uint64_t> mic;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
    for (const auto& u : users_) {
      users_text += (users_text.empty() ? "" : ",") + u;
      users_json += (users_json.size() > 1 ? "," : "") + JsonQuote(u);
    }
    if (stats_) {
      rtt = stats_->rtt;
      loss_up = stats_->upLoss;
      loss_down = stats_->downLoss;
      for (const auto& l : stats_->localStatistics)
        if (l) send_kbps = send_kbps.value_or(0) + l->audioBitrate + l->videoBitrate;
      for (const auto& r : stats_->remoteStatistics) {
        if (!r) continue;
        recv_kbps = recv_kbps.value_or(0) + r->audioBitrate + r->videoBitrate;
        jb = std::max(jb.value_or(0), r->jitterBufferDelay);
      }
      conceal = conceal_;
    }
    quality = quality_;
    mic = mic_level_;
    speaker = speaker_level_;
  }
  users_json += "]";
  const kivo::platform::VirtualAudioStats card = kivo::platform::VirtualAudioHardware::Instance().Stats();
  const DeviceGaps gaps = GapsBetween(status_card_, card);
  status_card_ = card;
  const double t = Elapsed();
  if (json_) {
    WriteLine("{\"type\":\"stats\",\"t\":" + Seconds(t) + ",\"state\":" + JsonQuote(state) +
              ",\"users\":" + users_json + ",\"rtt_ms\":" + Json(rtt) + ",\"loss_up_pct\":" + Json(loss_up) +
              ",\"loss_down_pct\":" + Json(loss_down) + ",\"jitter_buffer_ms\":" + Json(jb) +
              ",\"jitter_target_ms\":" + Json(jb_target) +
              ",\"send_kbps\":" + Json(send_kbps) + ",\"recv_kbps\":" + Json(recv_kbps) +
              ",\"conceal_pct\":" + Percent(conceal, "null") + GapsJson(gaps, "device_") +
              ",\"quality\":" + Json(quality) +
              ",\"mic_level\":" + Json(mic) + ",\"speaker_level\":" + Json(speaker) +
              ",\"delay_points_ms\":" + DelayPointsJson() + "}");
    return;
  }
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "[%8.3fs] ", t);
  WriteLine(std::string(stamp) + state + " | heard: " + (users_text.empty() ? "-" : users_text) +
            " | rtt " + Text(rtt, " ms") + " | loss up " + Text(loss_up, "%") + " down " +
            Text(loss_down, "%") + " | jitter buffer " + Text(jb, " ms") + " | send " +
            Text(send_kbps, " kbps") + " recv " + Text(recv_kbps, " kbps") + " | concealed " +
            Percent(conceal, "-") + (conceal ? "%" : "") + ", " + GapsText(gaps) + " | mic " + Text(mic) +
            " speaker " + Text(speaker));
}

void CallHost::PrintSummary(double call_seconds, double call_cpu_seconds, double process_cpu_seconds,
                            std::optional<double> settled_cpu_per_s) {
  std::optional<double> conceal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conceal_samples_ > 0) conceal = conceal_sum_ / conceal_samples_;
  }
  const DeviceGaps gaps = GapsBetween({}, kivo::platform::VirtualAudioHardware::Instance().Stats());
  const int64_t capture_ms = first_capture_unix_ms_.load();
  const double per = call_seconds > 0 ? call_cpu_seconds / call_seconds : 0;
  char buf[768];
  if (json_) {
    char conceal_text[32] = "null", settled_text[32] = "null";
    if (conceal) snprintf(conceal_text, sizeof(conceal_text), "%.2f", *conceal);
    if (settled_cpu_per_s) snprintf(settled_text, sizeof(settled_text), "%.4f", *settled_cpu_per_s);
    snprintf(buf, sizeof(buf),
             "{\"type\":\"summary\",\"t\":%.3f,\"call_s\":%.3f,\"cpu_s\":%.3f,\"cpu_per_call_s\":%.4f,"
             "\"cpu_settled_per_call_s\":%s,\"cpu_process_s\":%.3f,\"log_errors\":%" PRIu64
             ",\"conceal_pct_mean\":%s%s,\"audio_start_unix_ms\":%s}",
             Elapsed(), call_seconds, call_cpu_seconds, per, settled_text, process_cpu_seconds, logErrors(),
             conceal_text, GapsJson(gaps, "device_").c_str(),
             capture_ms ? std::to_string(capture_ms).c_str() : "null");
  } else {
    char conceal_text[32] = "-", settled_text[64] = "";
    if (conceal) snprintf(conceal_text, sizeof(conceal_text), "%.2f%%", *conceal);
    if (settled_cpu_per_s) snprintf(settled_text, sizeof(settled_text), ", %.3f s settled", *settled_cpu_per_s);
    snprintf(buf, sizeof(buf),
             "summary: in the room %.1f s, CPU in the room %.2f s (%.3f s per call-second%s), %.2f s in all, "
             "library error lines %" PRIu64 ", concealed %s, %s",
             call_seconds, call_cpu_seconds, per, settled_text, process_cpu_seconds, logErrors(), conceal_text,
             GapsText(gaps).c_str());
  }
  WriteLine(buf);
}

}  // namespace kivocall
