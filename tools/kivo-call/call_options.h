// Command-line options of kivo-call and their checks. Everything here runs
// before the library starts, on the main thread: a bad option or input
// file ends the program with exit code 2 and one message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivocall {

// One host call made during the call, `at_ms` after the enter (--at).
struct TimedCall {
  uint32_t at_ms = 0;
  // muteLocalAudio, stopLocalAudio, startLocalAudio, muteRemoteAudio,
  // muteAllRemoteAudio; the virtual session's beginInterruption,
  // endInterruption, plugHeadset (a wired headset) and unplugHeadset
  std::string call;
  std::string user;  // muteRemoteAudio's user
  bool on = false;   // the mute's value
};

struct CallOptions {
  std::string env_path;        // "" none, "-" standard input, else a file
  uint32_t room = 1234;
  std::string user;            // "" until chosen (user-<pid>)
  uint32_t seconds = 0;        // 0: until SIGINT/SIGTERM
  std::string mic_path;        // "" a generated test signal
  std::string speaker_path;    // "" nothing written
  bool stats = false;
  bool json = false;
  bool no_3a = false;
  bool help = false;
  std::vector<TimedCall> timed_calls;  // in the order given
};

// Parses argv. False with `error` set (one line, no newline) on an unknown
// option, a missing or bad value.
bool ParseOptions(int argc, char** argv, CallOptions* options, std::string* error);

// The --help text.
std::string UsageText();

// Checks the input files before anything starts: the microphone WAV must
// exist, be readable and hold PCM (16-bit integer or 32-bit float) audio the
// virtual microphone can play; the speaker WAV's folder must accept a new
// file. False with `error` set.
bool CheckFiles(const CallOptions& options, std::string* error);

// Reads the environment override (a file or "-" for standard input) into
// `text`, refusing anything that is not one JSON object. The text may hold
// keys: it is never printed, and errors never quote it.
bool ReadEnvOverride(const std::string& path, std::string* text, std::string* error);

}  // namespace kivocall
