/*
 * Turns argv into a CallOptions and tests the files it names, so that main can refuse a bad run
 * before it touches the audio or the room. main calls ParseOptions first, fills in a missing user
 * id, then calls CheckFiles, and calls ReadEnvOverride last if an override was named. The helpers
 * in the unnamed namespace do the strict text checks on numbers, timed calls and JSON depth.
 * Nothing is kept between calls: results and the error text go out through the caller's pointers.
 */
#include "kivo-call/call_options.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <fstream>
#include <sstream>

#include "net/json/json.h"
#include "platform/audio/riff_wav.h"

namespace kivocall {
namespace {

// Largest environment override read: a few kilobytes in practice.
constexpr size_t kMaxEnvBytes = 256 * 1024;

// Accepts decimal digits only, from 0 to `max`. strtoull alone would also take leading blanks, a
// sign or trailing text, so the digit loop runs first and "-1" fails there. Twenty characters hold
// the largest 64-bit value; leading zeros count towards them. `out` is written on success only.
bool ParseUint(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // strtoull flags overflow through errno and does not clear it on success, so it is zeroed first.
  // 99999999999999999999 has 20 digits and passes the length check, but is caught this way.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Names the folder whose permissions CheckFiles tests: "out.wav" gives ".", "/out.wav" gives "/"
// and "a/b/out.wav" gives "a/b". Without the middle case a file in the root would give an empty
// name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The deepest nesting of arrays and objects in `text`, outside strings.
int NestingDepth(const std::string& text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string and brackets after it still count as text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // The bracket just opened is counted before the comparison: {"a":[1]} gives 2, and text
      // without brackets gives 0.
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// "MS:CALL[:ARGS]" of --at.
bool ParseTimedCall(const std::string& text, TimedCall* out) {
  std::vector<std::string> parts;
  size_t from = 0;
  // Splits at every colon and keeps empty parts: "1500:muteRemoteAudio:bob:1" gives four, while
  // "5:stopLocalAudio:" gives three, the last one empty, and is refused by the count check below.
  for (size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1) {
    parts.push_back(text.substr(from, colon - from));
  }
  parts.push_back(text.substr(from));
  uint64_t ms = 0;
  // The size test comes first because parts[1] is read below. 86400000 ms is 24 hours, the same
  // ceiling as --seconds, and fits the uint32_t cast.
  if (parts.size() < 2 || !ParseUint(parts[0], 86400000, &ms)) return false;
  TimedCall t;
  t.at_ms = static_cast<uint32_t>(ms);
  t.call = parts[1];
  auto flag = [](const std::string& s, bool* on) {
    if (s != "0" && s != "1") return false;
    *on = s == "1";
    return true;
  };
  if (t.call == "stopLocalAudio" || t.call == "startLocalAudio" || t.call == "beginInterruption" ||
      t.call == "endInterruption" || t.call == "plugHeadset" || t.call == "unplugHeadset") {
    if (parts.size() != 2) return false;
  } else if (t.call == "muteLocalAudio" || t.call == "muteAllRemoteAudio") {
    if (parts.size() != 3 || !flag(parts[2], &t.on)) return false;
  } else if (t.call == "muteRemoteAudio") {
    if (parts.size() != 4 || parts[2].empty() || parts[2].size() > 64 || !flag(parts[3], &t.on)) return false;
    t.user = parts[2];
  } else {
    // An unlisted name ends here, so main's chain of call names has no fallback branch; a new call
    // has to be added in both places.
    return false;
  }
  *out = t;
  return true;
}

}  // namespace

// Ranges and defaults are typed out by hand, so a limit changed in ParseOptions or a default
// changed in CallOptions has to be changed here too.
std::string UsageText() {
  return
      "usage: kivo-call [options]\n"
      "Enters one room as one user, sends the microphone, plays what it hears\n"
      "into the speaker file, and leaves cleanly on SIGINT/SIGTERM or after\n"
      "--seconds.\n"
      "\n"
      "  --env FILE|-       environment override: the JSON line room-service\n"
      "                     prints, from a file or standard input (-); never\n"
      "                     printed. Default: the built-in environment\n"
      "  --room ID          room number, 1..4294967294 (default 1234)\n"
      "  --user ID          user id (default user-<pid>)\n"
      "  --seconds N        leave after N seconds (default: run until interrupted)\n"
      "  --mic FILE.wav     what the microphone plays: PCM 16-bit or float WAV,\n"
      "                     mono or stereo (default: a generated test signal)\n"
      "  --speaker FILE.wav where the speaker writes everything played (mode 0600)\n"
      "  --stats            one status line per second\n"
      "  --json             events and status as JSON lines on standard output\n"
      "  --no-3a            switch off echo cancellation, noise suppression and\n"
      "                     gain control\n"
      "  --at MS:CALL       make a host call MS milliseconds after the enter\n"
      "                     (repeatable): muteLocalAudio:0|1, stopLocalAudio,\n"
      "                     startLocalAudio, muteRemoteAudio:USER:0|1,\n"
      "                     muteAllRemoteAudio:0|1; and on the virtual audio\n"
      "                     session: beginInterruption, endInterruption,\n"
      "                     plugHeadset, unplugHeadset"
      "  --help             this text\n"
      "\n"
      "Exit codes: 0 left cleanly, 1 the room could not be entered, 2 bad\n"
      "options or input files.\n";
}

// Fills a local copy and assigns it at the end, so `options` is untouched on failure. A repeated
// option replaces the earlier value, except --at, which adds to the list. --help does not stop the
// scan, so a bad option after it still fails.
bool ParseOptions(int argc, char** argv, CallOptions* options, std::string* error) {
  CallOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the value and moves `i` past it, so the loop does not read it as
    // an option. Its look is not checked: "--user --json" makes the user id "--json".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--stats") {
      o.stats = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--no-3a") {
      o.no_3a = true;
    } else if (arg == "--env") {
      if (!value(&o.env_path)) return false;
      // An empty env_path stands for no override, so an empty value let through here would be
      // silently ignored.
      if (o.env_path.empty()) {
        *error = "--env needs a file name or -";
        return false;
      }
    } else if (arg == "--room") {
      if (!value(&v)) return false;
      // ParseUint has no lower bound of its own, so zero is excluded separately. The upper bound
      // is 2^32 - 2, so the cast below loses nothing.
      if (!ParseUint(v, 4294967294ull, &n) || n == 0) {
        *error = "--room needs a number from 1 to 4294967294";
        return false;
      }
      o.room = static_cast<uint32_t>(n);
    } else if (arg == "--user") {
      if (!value(&o.user)) return false;
      if (o.user.empty() || o.user.size() > 64) {
        *error = "--user needs an id of 1 to 64 characters";
        return false;
      }
    } else if (arg == "--seconds") {
      if (!value(&v)) return false;
      if (!ParseUint(v, 86400, &n) || n == 0) {
        *error = "--seconds needs a number from 1 to 86400";
        return false;
      }
      o.seconds = static_cast<uint32_t>(n);
    } else if (arg == "--mic") {
      if (!value(&o.mic_path)) return false;
    } else if (arg == "--speaker") {
      if (!value(&o.speaker_path)) return false;
    } else if (arg == "--at") {
      if (!value(&v)) return false;
      TimedCall t;
      if (!ParseTimedCall(v, &t)) {
        *error = "--at needs MS:CALL with a call of --help's list";
        return false;
      }
      o.timed_calls.push_back(t);
    } else {
      *error = "unknown option " + arg + " (see --help)";
      return false;
    }
  }
  *options = o;
  return true;
}

bool CheckFiles(const CallOptions& options, std::string* error) {
  if (!options.mic_path.empty()) {
    // Read as the sound card reads it (16-bit, no float copy of a long file).
    kivo::platform::WavPcm16 audio;
    const int r = kivo::platform::ReadWavFileS16(options.mic_path, &audio);
    if (r != kivo::platform::kWavOk) {
      *error = "--mic " + options.mic_path + ": " + kivo::platform::WavResultText(r);
      return false;
    }
  }
  if (!options.speaker_path.empty()) {
    struct stat st {};
    // A failed stat is not an error here: the speaker file may not exist yet.
    if (stat(options.speaker_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = "--speaker " + options.speaker_path + ": is a folder";
      return false;
    }
    const std::string folder = FolderOf(options.speaker_path);
    // Adding a file to a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      *error = "--speaker " + options.speaker_path + ": cannot write in " + folder + " (" +
               strerror(errno) + ")";
      return false;
    }
  }
  return true;
}

bool ReadEnvOverride(const std::string& path, std::string* text, std::string* error) {
  std::string data;
  if (path == "-") {
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), stdin)) > 0) {
      data.append(buf, n);
      if (data.size() > kMaxEnvBytes) break;
    }
  } else {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "--env " + path + ": " + strerror(errno);
      return false;
    }
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
      data.append(buf, static_cast<size_t>(n));
      // Tested after each block, so an endless input is dropped at most one 4096-byte block past
      // the limit. The limit covers all the data read, not just the first line.
      if (data.size() > kMaxEnvBytes) break;
    }
    // close may change errno, so the error of the read is saved before it.
    const int read_errno = errno;
    close(fd);
    if (n < 0) {
      *error = "--env " + path + ": " + strerror(read_errno);
      return false;
    }
  }
  const std::string where = path == "-" ? "standard input" : path;
  if (data.size() > kMaxEnvBytes) {
    *error = "--env " + where + ": larger than " + std::to_string(kMaxEnvBytes) + " bytes";
    return false;
  }
  // room-service prints the override as its first line; the line of its
  // public key after it is not part of the override.
  const size_t newline = data.find('\n');
  std::string first = newline == std::string::npos ? data : data.substr(0, newline);
  // Measured before the parse, so a line nested past the JSON library's limit never reaches
  // Deserialize.
  if (NestingDepth(first) > json::kMaxNestingDepth) {
    *error = "--env " + where + ": the first line nests deeper than " + std::to_string(json::kMaxNestingDepth) +
             " levels";
    return false;
  }
  json::Value root = json::Deserialize(first);
  if (root.GetType() != json::ObjectVal) {
    *error = "--env " + where + ": the first line is not a JSON object";
    return false;
  }
  // An empty list would leave the library asking its built-in addresses
  // until its time-out: there is nobody to ask.
  if (root.HasKey("kivo_env") && root["kivo_env"].GetType() == json::ObjectVal &&
      root["kivo_env"].HasKey("access_ip") && root["kivo_env"]["access_ip"].GetType() == json::ArrayVal &&
      root["kivo_env"]["access_ip"].ToArray().size() == 0) {
    *error = "--env " + where + ": the access list (kivo_env.access_ip) is empty";
    return false;
  }
  *text = std::move(first);
  return true;
}

}  // namespace kivocall
