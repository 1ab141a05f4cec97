/*
 * Launches a browser on the first request and hands the same view to later callers, until the test
 * environment's teardown closes it.
 */
#include "bridge/chromium_test_browser.h"

#include <mutex>

namespace kivo::test {
namespace {

std::mutex gMutex;
std::shared_ptr<ChromiumWebView> gView;
std::string gError;
bool gTried = false;

class BrowserEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { CloseTestBrowser(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);

}  // namespace

std::shared_ptr<ChromiumWebView> TestBrowser(std::string* why) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gTried) {
    // Set before launching, so a failed start is not repeated and later callers get the stored
    // gError.
    gTried = true;
    gView = ChromiumWebView::Launch({}, &gError);
  }
  if (!gView || !gView->Alive()) *why = gView ? "the browser has gone" : gError;
  return gView && gView->Alive() ? gView : nullptr;
}

void CloseTestBrowser() {
  std::shared_ptr<ChromiumWebView> view;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    view = std::move(gView);
  }
  // Released outside gMutex, because the view's destructor may wait seconds for the browser.
  view.reset();
}

}  // namespace kivo::test
