// Lower-casing and the bounded printf-style formatter.
#include "base/util/str_util.h"

#include <gtest/gtest.h>

#include <string>

namespace zvmorvik {
namespace {

TEST(StrUtil, ToLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(str_util<std::string>::to_lower("AbC-09_XyZ"), "abc-09_xyz");
  EXPECT_EQ(str_util<std::string>::to_lower(""), "");
  const std::string bytes("\xC3\x84Q\0Z", 5);
  EXPECT_EQ(str_util<std::string>::to_lower(bytes), std::string("\xC3\x84q\0z", 5));
}

TEST(StringFormat, FormatsLikePrintf) {
  EXPECT_EQ(string_format("%s:%d:%.2f", "a", 42, 1.5), "a:42:1.50");
  EXPECT_EQ(string_format("plain"), "plain");
}

TEST(StringFormat, KeepsAtMost4094Characters) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(string_format("%s", long_text.c_str()), std::string(4094, 'x'));
  const std::string exact(4094, 'y');
  EXPECT_EQ(string_format("%s", exact.c_str()), exact);
}

TEST(StringFormat, NullFormatGivesEmptyText) {
  // Called through a pointer: the format check rightly refuses a null literal.
  std::string (*format)(const char*, ...) = &string_format;
  EXPECT_EQ(format(nullptr), "");
}

}  // namespace
}  // namespace zvmorvik
