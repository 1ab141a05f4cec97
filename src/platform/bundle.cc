#include "platform/bundle.h"

#include <mutex>

#include "platform/device_info.h"

namespace kivo::platform {
namespace {

std::mutex gMutex;
// Never destroyed: the library's threads may still read them while the process exits.
std::string& gIdentifier = *new std::string;     // guarded by gMutex
std::string& gContainingApp = *new std::string;  // guarded by gMutex
bool gIsExtension = false;    // guarded by gMutex

}  // namespace

std::string BundleIdentifier() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gIdentifier.empty()) return gIdentifier;
  }
  return "com.kivo." + BundleName();
}

void SetBundleIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(gMutex);
  gIdentifier = identifier;
}

bool IsAppExtension() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gIsExtension;
}

void SetAppExtension(bool isExtension) {
  std::lock_guard<std::mutex> lock(gMutex);
  gIsExtension = isExtension;
}

void SetAppExtension(bool isExtension, const std::string& containingAppIdentifier) {
  std::lock_guard<std::mutex> lock(gMutex);
  gIsExtension = isExtension;
  gContainingApp = containingAppIdentifier;
}

std::string MainAppBundleIdentifier() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gIsExtension && !gContainingApp.empty()) return gContainingApp;
  }
  return BundleIdentifier();
}

}  // namespace kivo::platform
