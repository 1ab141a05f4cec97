// libkivo.so, the library hosts link, exports its public surface only: the
// room object, its records and receivers, the web-page bridge, the dispatch
// queues and the virtual sound card (with their type information and
// tables), plus the few types public signatures name from elsewhere: the
// view KIVOView derives from (with its gesture recognisers and picture
// helpers), the encoded-data listener's byte buffer and the JSON values of
// the callbacks. Everything else is local, so calls inside the library bind
// directly and a host cannot come to depend on the library's insides.
// Whether every public type links from the library alone is shown by
// host_example (built with the tests), which uses each of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ShellLines(const std::string& command) {
  std::vector<std::string> lines;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[8192];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(std::move(line));
    }
    pclose(p);
  }
  return lines;
}

TEST(PublicExportsTest, LibkivoExportsThePublicNamespacesOnly) {
  if (!ShellLines("command -v nm >/dev/null || echo missing").empty()) GTEST_SKIP() << "binutils missing";
  const std::string lib = std::string(KIVO_BINARY_DIR) + "/libkivo.so";
  // "address type name", demangled.
  const std::vector<std::string> lines = ShellLines("nm -D -C --defined-only '" + lib + "' 2>/dev/null");
  ASSERT_GT(lines.size(), 100u) << "no dynamic symbols read from " << lib;
  const std::regex decoration("^(typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to|"
                              "virtual thunk to) ");
  const std::regex publicName(
      "^(kivo::(api|bridge|platform)::|json::|zvmorvik::(ZVView|ZVGestureRecognizer|ZVTapGestureRecognizer|"
      "ZVPinchGestureRecognizer|ZVBuffer)(::|$)|zvmorvik::(ZVMainScreenScale|ZVSetMainScreenScale|ZVWritePNG|"
      "ZVReadPNG|ZVCropImage)\\()");
  std::vector<std::string> foreign;
  bool entry = false;
  bool view = false;
  for (const std::string& line : lines) {
    const size_t at = line.find(' ', line.find(' ') + 1);
    if (at == std::string::npos) continue;
    const std::string name = std::regex_replace(line.substr(at + 1), decoration, "");
    if (!std::regex_search(name, publicName)) foreign.push_back(name);
    entry = entry || name.rfind("kivo::api::KIVOCloud::sharedInstance()", 0) == 0;
    view = view || name.rfind("zvmorvik::ZVView::ZVView(", 0) == 0;
  }
  EXPECT_TRUE(entry) << "the room object's entry point is not exported";
  // A host makes its own KIVOView, whose base is built in the library.
  EXPECT_TRUE(view) << "the view a KIVOView derives from is not exported";
  std::string text;
  for (size_t i = 0; i < foreign.size() && i < 20; ++i) text += "  " + foreign[i] + "\n";
  EXPECT_TRUE(foreign.empty()) << foreign.size() << " symbols outside the public surface, e.g.:\n" << text;
}

}  // namespace
