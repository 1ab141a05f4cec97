// kivo-broadcast-ext: the broadcast extension's side of the screen-share
// tunnel as a program. It waits for the app's socket notice, connects, sends
// x264-encoded colour bars and a tone for the given time, then posts the
// finish notice and prints the commands the app sent.
//
//   kivo-broadcast-ext --app-bundle-id ID --app-group GROUP [--data-root DIR]
//       [--notify-dir DIR] [--seconds N] [--tone HZ] [--width W --height H]
//       [--fps N] [--no-finish]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "broadcast-ext/broadcast_ext.h"
#include "platform/bundle.h"
#include "platform/darwin_notify.h"
#include "platform/data_root.h"

namespace {

void Usage() {
  std::printf(
      "usage: kivo-broadcast-ext --app-bundle-id ID --app-group GROUP [--data-root DIR]\n"
      "           [--notify-dir DIR] [--seconds N] [--tone HZ] [--width W] [--height H]\n"
      "           [--fps N] [--no-finish]\n");
}

}  // namespace

int main(int argc, char** argv) {
  kivo::tools::BroadcastExtensionOptions options;
  double seconds = 10;
  bool finish = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&]() -> const char* {
      if (!value) {
        std::fprintf(stderr, "missing value for %s\n", arg.c_str());
        std::exit(2);
      }
      ++i;
      return value;
    };
    if (arg == "--help") {
      Usage();
      return 0;
    } else if (arg == "--app-bundle-id") {
      options.appBundleId = take();
    } else if (arg == "--app-group") {
      options.appGroup = take();
    } else if (arg == "--data-root") {
      kivo::platform::SetDataRoot(take());
    } else if (arg == "--notify-dir") {
      kivo::platform::ZVDarwinNotifyCenter::SetFolder(take());
    } else if (arg == "--seconds") {
      seconds = std::atof(take());
    } else if (arg == "--tone") {
      options.toneHz = std::atof(take());
    } else if (arg == "--width") {
      options.width = std::atoi(take());
    } else if (arg == "--height") {
      options.height = std::atoi(take());
    } else if (arg == "--fps") {
      options.fps = std::atoi(take());
    } else if (arg == "--no-finish") {
      finish = false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  if (options.appBundleId.empty() || options.appGroup.empty()) {
    Usage();
    return 2;
  }
  kivo::platform::SetAppExtension(true, options.appBundleId);
  kivo::tools::BroadcastExtension extension(options);
  extension.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Waits for the connection (the app may start listening later), then runs.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!extension.isConnected()) extension.connectNow(extension.announcedPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (finish) extension.postFinish();
  std::printf("connected=%d frames=%llu audio_blocks=%llu commands:", extension.isConnected() ? 1 : 0,
              static_cast<unsigned long long>(extension.framesSent()),
              static_cast<unsigned long long>(extension.audioBlocksSent()));
  for (uint16_t cmd : extension.commandNumbers()) std::printf(" %u", cmd);
  std::printf("\n");
  std::fflush(stdout);
  // Gives the finish notice time to leave before the socket closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  extension.disconnect();
  return extension.commandNumbers().empty() ? 1 : 0;
}
