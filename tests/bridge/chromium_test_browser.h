// The one headless browser of a test program: started on first use (a few
// seconds on a loaded machine) and closed at the program's end. Where the
// browser is missing, a test is skipped on a developer's machine and fails
// under CI=true.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/chromium_web_view.h"

namespace kivo::test {

// The shared view, or nullptr with `why` set.
std::shared_ptr<ChromiumWebView> TestBrowser(std::string* why);
// Closes the shared browser (at program end).
void CloseTestBrowser();

inline bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace kivo::test

// Takes the shared browser into `view`, or skips (fails under CI) the test.
#define KIVO_REQUIRE_BROWSER(view)                                                    \
  do {                                                                                \
    std::string kivoWhy;                                                              \
    view = ::kivo::test::TestBrowser(&kivoWhy);                                       \
    if (!view) {                                                                      \
      if (!::kivo::test::ChromiumWebView::Installed() && !::kivo::test::RunningInCi()) \
        GTEST_SKIP() << kivoWhy;                                                      \
      FAIL() << "no browser: " << kivoWhy;                                            \
    }                                                                                 \
  } while (0)
