// room-service: runs the loopback room service until its lifetime ends or
// it gets SIGINT/SIGTERM. On start it prints the client's environment
// override (one JSON line) and the service's public key to standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "room-service/room_speed_test.h"
#include "room-service/test_room.h"

namespace {

// A signal handler may write an object of this type without tearing it, and volatile makes the
// wait loop in main read it again on each turn.
volatile sig_atomic_t g_stop = 0;

// Sets the flag and nothing else, because very few calls are allowed inside a signal handler; main
// calls stop() once it sees the flag.
void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  fprintf(out,
          "usage: room-service [--address 127.0.0.N] [--access-port PORT] [--data-dir DIR]\n"
          "                    [--lifetime SECONDS] [--tag-length 8|16] [--nocrypt]\n"
          "                    [--loss PCT] [--jitter MS] [--seed N] [--no-qos-push]\n"
          "                    [--speed-test]\n"
          "Serves 127.0.0.0/8 only. Secrets live in DIR (default\n"
          "$XDG_DATA_HOME/kivo/room-service or ~/.local/share/kivo/room-service).\n"
          "--loss, --jitter and --seed impair the relayed media on its way to each\n"
          "receiver: PCT percent of the packets lost, up to MS extra delay, from a\n"
          "random source seeded with N, so runs repeat. --no-qos-push leaves every\n"
          "sender's redundancy and resend ceiling to the client, whatever the loss.\n"
          "--speed-test serves the speed test (an HTTPS list under a private\n"
          "certificate authority and a UDP access point).\n"
          "Prints the environment JSON (for ZVLiveBase::setGlobalEnv) on the first\n"
          "line, then \"public key: HEX\" and, with --speed-test, \"ca file: PATH\"\n"
          "(for ZVLiveBase::setTrustedCaFile).\n");
}

// Both variables count only when they hold an absolute path: XDG_DATA_HOME=/srv/d gives
// /srv/d/kivo/room-service, while a relative value falls through to HOME. An empty result makes
// main exit with 2 unless --data-dir names a folder.
std::string DefaultDataDir() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kivo/room-service";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/kivo/room-service";
  return std::string();
}

// Accepts decimal text that strtoul reads to its very end and whose value is at most max; out is
// written only on success. "12x" fails on the leftover x. An overflowing number comes back as
// ULONG_MAX and is refused for every max below that.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testroom::TestRoomOptions options;
  options.data_dir = DefaultDataDir();
  testroom::Impairment impairment;
  bool impaired = false;
  bool qos_push = true;
  bool speed_test = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Guards each read of argv[i + 1] below. An option whose value is missing or out of range
    // matches no branch and ends in the last else, which prints the usage text and returns 2.
    const bool has_value = i + 1 < argc;
    unsigned long number = 0;
    if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--access-port" && has_value && ParseNumber(argv[i + 1], 65535, &number)) {
      options.access_port = static_cast<uint16_t>(number);
      ++i;
    } else if (arg == "--data-dir" && has_value) {
      options.data_dir = argv[++i];
    } else if (arg == "--lifetime" && has_value && ParseNumber(argv[i + 1], 86400, &number) &&
               number > 0) {
      options.lifetime_s = static_cast<uint32_t>(number);
      ++i;
    } else if (arg == "--tag-length" && has_value && ParseNumber(argv[i + 1], 16, &number) &&
               (number == 8 || number == 16)) {
      options.tag_length = static_cast<uint32_t>(number);
      ++i;
    } else if (arg == "--loss" && has_value && ParseNumber(argv[i + 1], 100, &number)) {
      // Percent to fraction: --loss 5 gives 0.05. Even --loss 0 sets impaired, so the impairment
      // is still handed to the room.
      impairment.loss = static_cast<double>(number) / 100.0;
      impaired = true;
      ++i;
    } else if (arg == "--jitter" && has_value && ParseNumber(argv[i + 1], 2000, &number)) {
      impairment.jitter_ms = static_cast<uint32_t>(number);
      impaired = true;
      ++i;
    } else if (arg == "--seed" && has_value && ParseNumber(argv[i + 1], 0xFFFFFFFFul, &number)) {
      // Does not set impaired, so a seed without --loss or --jitter is never passed on.
      impairment.seed = number;
      ++i;
    } else if (arg == "--speed-test") {
      speed_test = true;
    } else if (arg == "--no-qos-push") {
      qos_push = false;
    } else if (arg == "--nocrypt") {
      options.nocrypt = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (options.data_dir.empty()) {
    fprintf(stderr, "TestRoom: no data folder (set --data-dir or HOME)\n");
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  // Installed before the room starts, so a signal during start() only sets the flag; the wait loop
  // then ends at once and stop() still runs.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  testroom::TestRoom room(options);
  if (!room.start()) return 1;
  room.setLossDrivenQos(qos_push);
  if (impaired) room.setImpairment(testroom::Direction::kDownlink, impairment);
  // Before the environment line, which names the endpoint once it runs.
  if (speed_test && !room.startSpeedTest()) {
    fprintf(stderr, "TestRoom: the speed test cannot be served\n");
    room.stop();
    return 1;
  }
  // Run on its own, the service has no event-report collector beside it.
  printf("%s\n", room.envOverrideJson(false).c_str());
  printf("public key: %s\n", room.publicKeyHex().c_str());
  if (speed_test) printf("ca file: %s\n", room.speedTest()->caFile().c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a parent process
  // waiting for these lines would see nothing while the loop below runs.
  fflush(stdout);
  while (!g_stop && room.running()) usleep(100 * 1000);
  // A signal and running() turning false both end the loop and both come through here.
  room.stop();
  return 0;
}
