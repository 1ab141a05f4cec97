// kivo-call: a command-line host of the room object. It enters one room on
// a room service as one user, sends the virtual microphone (a WAV file or a
// generated signal), writes what the virtual speaker plays to a WAV file,
// prints events and status lines, and leaves cleanly on SIGINT/SIGTERM or
// after --seconds (exitRoom, destroy, exit 0).
//
// It uses the room object's public interface as any host would. Two
// process-wide settings stand outside it: the server environment override
// (the library's environment configuration call) and the virtual sound
// card's files (KIVO_MIC_WAV / KIVO_SPEAKER_WAV, read when the card is
// first used, and closed here before the process ends).
//
// Threading: main() runs the options, the checks and the wait loop on the
// main thread, with SIGINT/SIGTERM blocked in every thread and taken by
// sigtimedwait; the room callbacks run on the host queue "KivoCallHost".
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "kivo-call/call_host.h"
#include "kivo-call/call_options.h"
#include "kivo-call/test_signal.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/riff_wav.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"
#include "platform/dispatch_queue.h"

namespace {

using kivocall::CallHost;
using kivocall::CallOptions;

// A first enter gives up on its own 20 s after it was asked, at the first
// time-out past that; this only guards against a library that never
// answers, counted from the enter (not the program's start).
constexpr double kEnterTimeoutS = 60.0;
constexpr double kExitTimeoutS = 3.0;
constexpr uint32_t kAppId = 1400000001;
constexpr int64_t kSceneAudioCall = 2;
constexpr int64_t kLogLevelNone = 6;
// The settled CPU figure is taken from this far into the run on.
constexpr double kSettledFromS = 5.0;

int Fail(const std::string& message) {
  fprintf(stderr, "kivo-call: %s\n", message.c_str());
  return 2;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

constexpr int kRemoveAttempts = 20;
constexpr timespec kRemoveRetry{0, 50 * 1000 * 1000};
// How long the room object's teardown may take after destroySharedIntance.
constexpr double kTeardownTimeoutS = 5.0;

// Passes every log line to the host's tap and notes the room object's last
// line, "KIVOEngine dealloc self:%p": after it no task of the room object
// writes into the data root any more.
class TeardownWatch : public kivo::api::KIVOLogDelegate {
 public:
  explicit TeardownWatch(std::shared_ptr<kivo::api::KIVOLogDelegate> next) : next_(std::move(next)) {}
  void onLog(const std::string& log, int64_t level, const std::string& module) override {
    if (log.find("KIVOEngine dealloc self:") != std::string::npos) done_.store(true);
    next_->onLog(log, level, module);
  }
  bool done() const { return done_.load(); }

 private:
  const std::shared_ptr<kivo::api::KIVOLogDelegate> next_;
  std::atomic<bool> done_{false};
};

// The folder this process owns (mode 0700): the library's data root (token,
// settings, logs) and the generated microphone signal. Removed at exit.
class PrivateFolder {
 public:
  bool Make() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kivo-call.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return false;
    path_ = buf.data();
    return true;
  }
  ~PrivateFolder() { Remove(); }
  // Removes the folder and checks it is gone: a library thread that was
  // still writing may have recreated an entry meanwhile, so the removal is
  // repeated a few times. False when the folder is still there.
  bool Remove() {
    if (path_.empty()) return true;
    bool gone = false;
    for (int attempt = 0; attempt < kRemoveAttempts && !gone; ++attempt) {
      if (attempt > 0) nanosleep(&kRemoveRetry, nullptr);
      nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
      struct stat st {};
      gone = lstat(path_.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (gone) path_.clear();
    return gone;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates (or empties) the speaker file with mode 0600 before the sound
// card opens it, so what it writes is never readable by others.
bool PrepareSpeakerFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    *error = "--speaker " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The times printed count from here.
  const auto started = std::chrono::steady_clock::now();
  // Everything this process and the library create is private to its user.
  umask(077);

  CallOptions options;
  std::string error;
  if (!kivocall::ParseOptions(argc, argv, &options, &error)) return Fail(error);
  if (options.help) {
    fputs(kivocall::UsageText().c_str(), stdout);
    return 0;
  }
  if (options.user.empty()) options.user = "user-" + std::to_string(getpid());
  if (!kivocall::CheckFiles(options, &error)) return Fail(error);
  std::string env_text;
  if (!options.env_path.empty() && !kivocall::ReadEnvOverride(options.env_path, &env_text, &error))
    return Fail(error);

  // Signals are taken by the wait loop only: block them before any thread
  // starts, so every library thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  PrivateFolder folder;
  if (!folder.Make()) return Fail(std::string("cannot make a private folder: ") + strerror(errno));
  setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
  const std::string log_dir = folder.path() + "/log";
  mkdir(log_dir.c_str(), 0700);

  std::string mic = options.mic_path;
  if (mic.empty()) {
    mic = folder.path() + "/test-signal.wav";
    const uint32_t seconds = options.seconds > 0 ? options.seconds + 30 : 300;
    if (!kivocall::WriteTestSignalWav(mic, seconds, 1)) return Fail("cannot write the test signal");
  }
  // The card takes the file as it is and converts what it reads to its own
  // rate as the call goes: nothing of a long file is converted up front.
  setenv("KIVO_MIC_WAV", mic.c_str(), 1);
  if (!options.speaker_path.empty()) {
    if (!PrepareSpeakerFile(options.speaker_path, &error)) return Fail(error);
    setenv("KIVO_SPEAKER_WAV", options.speaker_path.c_str(), 1);
  } else {
    unsetenv("KIVO_SPEAKER_WAV");
  }
  if (!env_text.empty() && zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(env_text.c_str()) != 0)
    return Fail("the environment override was refused");
  env_text.assign(env_text.size(), '\0');

  auto host = std::make_shared<CallHost>(options.json, options.room, started);
  using kivo::api::KIVOCloud;
  KIVOCloud::setConsoleEnabled(false);
  KIVOCloud::setLogDirPath(log_dir);
  auto log_watch = std::make_shared<TeardownWatch>(host->logTap());
  KIVOCloud::setLogDelegate(log_watch);

  auto queue = kivo::platform::DispatchQueue::Create("KivoCallHost");
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(queue);
  cloud->setDelegate(host);
  cloud->setAudioFrameDelegate(host->audioTap());
  if (options.no_3a) {
    for (const char* api : {"enableAudioAEC", "enableAudioANS", "enableAudioAGC"})
      cloud->callExperimentalAPI(std::string("{\"api\":\"") + api + "\",\"params\":{\"enable\":0}}");
  }
  cloud->setDefaultStreamRecvMode(true, false);
  cloud->enableAudioVolumeEvaluation(1000);

  auto params = std::make_shared<kivo::api::KIVOParams>();
  params->sdkAppId = kAppId;
  params->userId = options.user;
  params->userSig = "kivo-call-" + options.user;
  params->roomId = options.room;
  host->PrintMessage("entering room " + std::to_string(options.room) + " as " + options.user);
  cloud->startLocalAudio();
  const double enter_asked_at = host->Elapsed();
  cloud->enterRoom(params, kSceneAudioCall);

  int exit_code = 0;
  const timespec tick{0, 100 * 1000 * 1000};
  // The call's CPU counts from the enter: the start-up before it (the
  // library's, the card's) is not the call's.
  double entered_at = -1, entered_cpu = 0;
  double next_status = 1.0;
  bool leaving = false;
  double leave_started = 0, leave_cpu = 0;
  // The settled call: from kSettledFromS on (the enter, the card's and the
  // 3A's start-up are over) to the start of the leave.
  double settled_from = -1, settled_from_cpu = 0;
  std::vector<kivocall::TimedCall> timed = options.timed_calls;
  std::stable_sort(timed.begin(), timed.end(),
                   [](const kivocall::TimedCall& a, const kivocall::TimedCall& b) { return a.at_ms < b.at_ms; });
  size_t next_timed = 0;
  for (;;) {
    // Short waits while something is awaited (the enter, the first captured
    // block, the exit); once the call runs, the wait lasts until the next
    // status line or the end of the call: this thread has nothing else to do.
    timespec wait = tick;
    if (!leaving && entered_at >= 0 && host->audioStartReported()) {
      double until = options.stats ? next_status : host->Elapsed() + 1.0;
      if (options.seconds > 0) until = std::min(until, entered_at + options.seconds);
      if (next_timed < timed.size()) until = std::min(until, entered_at + timed[next_timed].at_ms / 1000.0);
      const double s = std::clamp(until - host->Elapsed(), 0.001, 1.0);
      wait.tv_sec = static_cast<time_t>(s);
      wait.tv_nsec = static_cast<long>((s - static_cast<double>(wait.tv_sec)) * 1e9);
    }
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    const double now = host->Elapsed();
    if (leaving) {
      // A second signal, the exit callback or the time-out ends the wait.
      if (sig > 0 || host->exited() || now - leave_started > kExitTimeoutS) break;
      continue;
    }
    if (sig > 0) {
      host->PrintMessage(std::string("got ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", leaving");
    }
    const auto state = host->enterState();
    if (state == CallHost::EnterState::kFailed) {
      // onError brings the message right after the failed enter.
      const double failed_at = now;
      while (host->enterMessage().empty() && host->Elapsed() - failed_at < 1.0) nanosleep(&tick, nullptr);
      const std::string msg = host->enterMessage();
      fprintf(stderr, "kivo-call: could not enter room %u: error %lld%s%s\n", options.room,
              static_cast<long long>(host->enterCode()), msg.empty() ? "" : ": ", msg.c_str());
      exit_code = 1;
      break;
    }
    if (state == CallHost::EnterState::kPending && sig <= 0 && now - enter_asked_at > kEnterTimeoutS) {
      fprintf(stderr, "kivo-call: could not enter room %u: no answer within %.0f s\n", options.room,
              kEnterTimeoutS);
      exit_code = 1;
      break;
    }
    if (state == CallHost::EnterState::kEntered && entered_at < 0) {
      entered_at = now;
      entered_cpu = kivocall::ProcessCpuSeconds();
    }
    if (entered_at >= 0 && settled_from < 0 && now >= kSettledFromS) {
      settled_from = now;
      settled_from_cpu = kivocall::ProcessCpuSeconds();
    }
    const bool time_up = options.seconds > 0 && entered_at >= 0 && now - entered_at >= options.seconds;
    if (sig > 0 || time_up) {
      leave_cpu = kivocall::ProcessCpuSeconds();
      cloud->exitRoom();
      leaving = true;
      leave_started = now;
      continue;
    }
    for (; entered_at >= 0 && next_timed < timed.size() && (now - entered_at) * 1000 >= timed[next_timed].at_ms;
         ++next_timed) {
      const kivocall::TimedCall& t = timed[next_timed];
      std::string what = t.call;
      if (t.call == "muteLocalAudio") {
        cloud->muteLocalAudio(t.on);
      } else if (t.call == "stopLocalAudio") {
        cloud->stopLocalAudio();
      } else if (t.call == "startLocalAudio") {
        cloud->startLocalAudio();
      } else if (t.call == "muteRemoteAudio") {
        cloud->muteRemoteAudio(t.user, t.on);
        what += ":" + t.user;
      } else if (t.call == "muteAllRemoteAudio") {
        cloud->muteAllRemoteAudio(t.on);
      } else if (t.call == "beginInterruption") {
        kivo::platform::VirtualAudioSession::sharedInstance().BeginInterruption();
      } else if (t.call == "endInterruption") {
        kivo::platform::VirtualAudioSession::sharedInstance().EndInterruption();
      } else if (t.call == "plugHeadset") {
        kivo::platform::VirtualAudioSession::sharedInstance().PlugOutput(
            kivo::platform::VirtualAudioSession::OutputKind::kWiredHeadset);
      } else if (t.call == "unplugHeadset") {
        kivo::platform::VirtualAudioSession::sharedInstance().Unplug();
      }
      if (t.call.rfind("mute", 0) == 0) what += t.on ? ":1" : ":0";
      host->ReportTimedCall(what);
    }
    if (!host->audioStartReported()) {
      host->ReportAudioStart();
      // The frame receiver is only there to stamp the first captured block.
      // Left installed, it would have the engine mix, copy and post its
      // mixed-all frame to the host queue every 20 ms for the rest of the
      // call, which this host never takes.
      if (host->audioStartReported()) cloud->setAudioFrameDelegate(nullptr);
    }
    if (options.stats && now >= next_status) {
      host->PrintStatus();
      next_status = std::floor(now) + 1.0;
    }
  }
  if (leaving && !host->exited()) host->PrintMessage("no exit callback; destroying the room object");
  // The call lasts from the enter to the start of the leave.
  const double call_end = leaving ? leave_started : host->Elapsed();
  const double call_seconds = entered_at >= 0 ? call_end - entered_at : 0.0;
  const double call_end_cpu = leaving ? leave_cpu : kivocall::ProcessCpuSeconds();
  const double call_cpu = entered_at >= 0 ? call_end_cpu - entered_cpu : 0.0;
  std::optional<double> settled_cpu_per_s;
  if (settled_from >= 0 && call_end - settled_from >= 1.0) {
    settled_cpu_per_s = (call_end_cpu - settled_from_cpu) / (call_end - settled_from);
  }
  cloud->setAudioFrameDelegate(nullptr);
  cloud.reset();
  KIVOCloud::destroySharedIntance();
  // The teardown runs on the library's queues: wait for its last line
  // before the private folder goes, or a late write (the cached token, a
  // log file) leaves the folder behind.
  const double teardown_started = host->Elapsed();
  while (!log_watch->done() && host->Elapsed() - teardown_started < kTeardownTimeoutS) nanosleep(&tick, nullptr);
  if (!log_watch->done()) host->PrintMessage("the room object's teardown did not finish in time");
  // Nothing more is written to the log files from here on.
  KIVOCloud::setLogDelegate(nullptr);
  KIVOCloud::setLogLevel(kLogLevelNone);
  host->PrintSummary(call_seconds, call_cpu, kivocall::ProcessCpuSeconds(), settled_cpu_per_s);

  // The library's loops finish the room object's release on their own
  // threads, which outlive main(); ending through exit() would destroy
  // static state under them. So the speaker file is finished here and the
  // process ends without running destructors.
  if (!options.speaker_path.empty()) kivo::platform::VirtualAudioHardware::Instance().Close();
  const std::string folder_path = folder.path();
  if (!folder.Remove()) {
    fprintf(stderr, "kivo-call: could not remove the private folder %s\n", folder_path.c_str());
    if (exit_code == 0) exit_code = 1;
  }
  fflush(stdout);
  fflush(stderr);
  _exit(exit_code);
}
