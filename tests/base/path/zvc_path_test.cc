/*
 * Tests a path type that keeps text as a list of components plus an absolute flag and a separator
 * style, and the free functions and directory iterator that go with it. The first tests are pure
 * text: parse, inspect, rebuild, join. The later ones build small trees in a temporary directory
 * and compare what the path type reports with sizes, times and names the test has set up itself.
 * Queries on a missing file yield zero, false or an empty result rather than an exception.
 */
#include "base/path/zvc_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/test_support.h"

namespace {

using Components = std::vector<std::string>;

// The temporary stream is closed at the end of the statement, so the file has its full size once
// this returns.
void WriteBytes(const std::string& path, size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

// One input and what parsing it must give. posix_text is what str() returns without an argument,
// which uses forward slashes even for a path set as Windows text.
struct TextCase {
  const char* input;
  ZVCPath::path_type type;
  Components components;
  bool absolute;
  const char* posix_text;
};

TEST(ZVCPathTest, SplitsAndRebuildsText) {
  const TextCase cases[] = {
      {"a//b/", ZVCPath::posix_path, {"a", "b"}, false, "a/b"},
      {"a/b", ZVCPath::posix_path, {"a", "b"}, false, "a/b"},
      {"/a/b", ZVCPath::posix_path, {"a", "b"}, true, "/a/b"},
      {"/", ZVCPath::posix_path, {}, true, "/"},
      {"", ZVCPath::posix_path, {}, false, ""},
      {"./a/../b", ZVCPath::posix_path, {".", "a", "..", "b"}, false, "./a/../b"},
      {"a\\b", ZVCPath::posix_path, {"a\\b"}, false, "a\\b"},
      {"x", ZVCPath::windows_path, {"x"}, false, "x"},
      {"rel\\dir/f", ZVCPath::windows_path, {"rel", "dir", "f"}, false, "rel/dir/f"},
  };
  // The style decides what separates: a backslash is an ordinary character in a posix path, so a\b
  // is one component, while Windows text splits at both kinds of slash.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    ZVCPath path;
    path.set(c.input, c.type);
    EXPECT_EQ(path.components(), c.components);
    EXPECT_EQ(path.is_absolute(), c.absolute);
    EXPECT_EQ(path.str(), c.posix_text);
    EXPECT_FALSE(path.is_wide());
    // Length counts components, not characters: /a/b gives 2. The root therefore counts as empty
    // although it is absolute.
    EXPECT_EQ(path.length(), c.components.size());
    EXPECT_EQ(path.empty(), c.components.empty());
  }
  EXPECT_EQ(ZVCPath("a//b/"), ZVCPath("a/b"));
  EXPECT_EQ(ZVCPath(std::string("/a/b")).str(), "/a/b");
}

TEST(ZVCPathTest, WindowsForms) {
  ZVCPath drive;
  drive.set("C:\\x\\y", ZVCPath::windows_path);
  EXPECT_TRUE(drive.is_absolute());
  // The drive stays an ordinary first component, which is why the posix text C:/x/y has no leading
  // slash even though the path is absolute.
  EXPECT_EQ(drive.components(), (Components{"C:", "x", "y"}));
  EXPECT_EQ(drive.str(ZVCPath::windows_path), "C:\\x\\y");
  EXPECT_EQ(drive.str(ZVCPath::posix_path), "C:/x/y");

  ZVCPath share;
  share.set("\\\\srv\\share", ZVCPath::windows_path);
  EXPECT_TRUE(share.is_absolute());
  // The two leading backslashes are kept only as the absolute flag, and writing Windows text puts
  // them back.
  EXPECT_EQ(share.components(), (Components{"srv", "share"}));
  EXPECT_EQ(share.str(ZVCPath::windows_path), "\\\\srv\\share");

  ZVCPath one;
  one.set("\\", ZVCPath::windows_path);  // shorter than 2: relative
  EXPECT_FALSE(one.is_absolute());
  ZVCPath single;
  // Long enough this time, but a single leading backslash without a drive is still relative.
  single.set("\\a", ZVCPath::windows_path);
  EXPECT_FALSE(single.is_absolute());
}

TEST(ZVCPathTest, NamePartsAndParents) {
  EXPECT_EQ(ZVCPath("d/x.kelm").extension(), "kelm");
  EXPECT_EQ(ZVCPath("archive").extension(), "");
  EXPECT_EQ(ZVCPath("a.tar.gz").extension(), "gz");
  // The extension is whatever follows the last dot, even when that dot is the first character of
  // the name.
  EXPECT_EQ(ZVCPath(".profile").extension(), "profile");
  EXPECT_EQ(ZVCPath("d/x.kelm").filename(), "x.kelm");
  EXPECT_EQ(ZVCPath("").filename(), "");

  // Removing the only component leaves an empty relative path, not a dot.
  const ZVCPath of_a = ZVCPath("a").parent_path();
  EXPECT_TRUE(of_a.empty());
  EXPECT_FALSE(of_a.is_absolute());
  EXPECT_EQ(of_a.str(), "");
  EXPECT_EQ(ZVCPath("/a").parent_path().str(), "/");
  // With nothing left to remove, a relative path goes up to .. while the root stays the root.
  EXPECT_EQ(ZVCPath("").parent_path().str(), "..");
  EXPECT_EQ(ZVCPath("/").parent_path().str(), "/");
  EXPECT_EQ(ZVCPath("/a/b/c").parent_path().str(), "/a/b");

  // Joining appends the right side's components and ignores its absolute flag, so /b/c does not
  // replace /a.
  const ZVCPath joined = ZVCPath("/a") / ZVCPath("/b/c");
  EXPECT_EQ(joined.str(), "/a/b/c");
  ZVCPath grow("x");
  grow /= ZVCPath("y");
  EXPECT_EQ(grow.str(), "x/y");
  EXPECT_EQ(ZVCPath("/a/b"), ZVCPath("a/b"));  // flags are not compared
  EXPECT_NE(ZVCPath("a/b"), ZVCPath("a/c"));

  std::ostringstream os;
  os << ZVCPath("/p//q");
  EXPECT_EQ(os.str(), "/p/q");

  ZVCPath win;
  win.set("C:\\x", ZVCPath::windows_path);
  ZVCPath copy;
  copy = win;
  // Type and flag are checked one by one, since comparing the two paths would not notice a lost
  // flag.
  EXPECT_EQ(copy.type(), ZVCPath::windows_path);
  EXPECT_TRUE(copy.is_absolute());
  EXPECT_EQ(copy.components(), win.components());
}

TEST(ZVCPathTest, FileSystemQueries) {
  kivo::test::TempDir tmp;
  const ZVCPath root(tmp.path());
  WriteBytes(tmp.file("ten"), 10);
  ASSERT_EQ(mkdir(tmp.file("sub").c_str(), 0700), 0);
  WriteBytes(tmp.file("sub/five"), 5);
  ASSERT_EQ(mkdir(tmp.file("sub/deeper").c_str(), 0700), 0);

  // The size of a directory is the sum of the files below it at any depth: 10 + 5 = 15, with the
  // directories themselves adding nothing.
  EXPECT_EQ(root.file_size(), 15u);
  EXPECT_EQ(ZVCPath(tmp.file("ten")).file_size(), 10u);
  EXPECT_EQ(ZVCPath(tmp.file("missing")).file_size(), 0u);
  EXPECT_TRUE(root.exists());
  EXPECT_TRUE(root.is_directory());
  EXPECT_FALSE(root.is_file());
  EXPECT_TRUE(ZVCPath(tmp.file("ten")).is_file());
  EXPECT_FALSE(ZVCPath(tmp.file("missing")).exists());

  // A set, because directory order is not fixed. Only direct children are expected, each with its
  // full path, so sub/five must not appear.
  std::set<std::string> names;
  for (const ZVCPath& child : root.childs()) names.insert(child.str());
  EXPECT_EQ(names, (std::set<std::string>{tmp.file("ten"), tmp.file("sub")}));
  EXPECT_TRUE(ZVCPath(tmp.file("missing")).childs().empty());

  // utimensat takes the access time first and the modification time second, here 1000 and 2000
  // whole seconds.
  struct timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tmp.file("ten").c_str(), times, 0), 0);
  EXPECT_EQ(ZVCPath(tmp.file("ten")).last_access_time(), 1000);
  EXPECT_EQ(ZVCPath(tmp.file("ten")).last_modified_time(), 2000);
  // The test cannot set this time, so it only asks for a plausible value.
  EXPECT_GT(ZVCPath(tmp.file("ten")).creation_time(), 0);
  EXPECT_EQ(ZVCPath(tmp.file("missing")).last_modified_time(), 0);

  EXPECT_TRUE(ZVCPath(tmp.file("ten")).resize_file(3));
  EXPECT_EQ(ZVCPath(tmp.file("ten")).file_size(), 3u);
  EXPECT_TRUE(ZVCPath(tmp.file("ten")).remove_file());
  EXPECT_FALSE(ZVCPath(tmp.file("ten")).exists());
  // The file is already gone, and removing nothing counts as failure.
  EXPECT_FALSE(ZVCPath(tmp.file("ten")).remove_file());

  EXPECT_EQ(root.make_absolute(), ZVCPath(tmp.path()).make_absolute());
  EXPECT_TRUE(ZVCPath(tmp.file("missing")).make_absolute().empty());
  EXPECT_TRUE(ZVCPath::getcwd().is_absolute());
}

TEST(ZVCPathTest, DirectorySizeNeitherFollowsNorCountsLinks) {
  kivo::test::TempDir tmp;
  const std::string root = tmp.file("root");
  const std::string elsewhere = tmp.file("elsewhere");
  // One call creates both root and sub, so missing parents are made too.
  ASSERT_TRUE(ZVCPath(root + "/sub").create_directory());
  ASSERT_TRUE(ZVCPath(elsewhere).create_directory());
  WriteBytes(root + "/four", 4);
  WriteBytes(root + "/sub/two", 2);
  WriteBytes(elsewhere + "/big", 1000);
  ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/linked_dir").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere + "/big").c_str(), (root + "/sub/linked_file").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);  // would never end
  // 4 + 2 = 6. Following linked_dir or linked_file would add 1000 each, and counting the links
  // themselves would add the lengths of their targets.
  EXPECT_EQ(ZVCPath(root).file_size(), 6u);
  EXPECT_TRUE(ZVCPath(root + "/linked_dir").is_symlink());
  EXPECT_TRUE(ZVCPath(root + "/linked_dir").is_directory());  // followed by the plain query
  EXPECT_FALSE(ZVCPath(root + "/sub").is_symlink());
  EXPECT_FALSE(ZVCPath(root + "/missing").is_symlink());
  // A link given as the starting point is the caller's choice: it is followed.
  const std::string top_link = tmp.file("top_link");
  ASSERT_EQ(symlink(root.c_str(), top_link.c_str()), 0);
  EXPECT_EQ(ZVCPath(top_link).file_size(), 6u);
}

TEST(ZVCPathTest, MkdirpAndCreateDirectory) {
  kivo::test::TempDir tmp;
  // The doubled and trailing slashes must not produce extra or empty directory names.
  const std::string deep = tmp.file("a//b/c/");
  EXPECT_EQ(mkdirp(deep.c_str(), 0700), 0);
  struct stat st;
  ASSERT_EQ(stat(tmp.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A usual umask clears only group and other bits, which 0700 does not have, so the mode comes
  // through unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(mkdirp(tmp.file("a/b").c_str(), 0700), 0);  // already there

  WriteBytes(tmp.file("plain"), 1);
  // A regular file stands where a parent directory is needed, so nothing can be created below it.
  EXPECT_EQ(mkdirp(tmp.file("plain/below").c_str(), 0700), -1);
  EXPECT_EQ(mkdirp(nullptr, 0700), -1);
  EXPECT_FALSE(ZVCPath(tmp.file("plain/below")).create_directory());
  EXPECT_TRUE(ZVCPath(tmp.file("x/y")).create_directory());
  EXPECT_TRUE(ZVCPath(tmp.file("x/y")).create_directory());
}

TEST(ZVCPathTest, NormalizeCollapsesSlashes) {
  char* out = path_normalize("//a///b/c//");
  ASSERT_NE(out, nullptr);
  // Each run of slashes becomes one, including the trailing run, which is kept here although
  // ZVCPath drops it when parsing.
  EXPECT_STREQ(out, "/a/b/c/");
  // The result is heap memory that the caller has to release with free.
  free(out);
  EXPECT_EQ(path_normalize(nullptr), nullptr);
}

TEST(ZVCPathIteratorTest, WalksEveryEntryOnce) {
  kivo::test::TempDir tmp;
  WriteBytes(tmp.file("f1"), 1);
  WriteBytes(tmp.file("f2"), 1);
  ASSERT_EQ(mkdir(tmp.file("d").c_str(), 0700), 0);

  // A multiset would show an entry visited twice, and the exact match also rules out the dot
  // entries.
  std::multiset<std::string> seen;
  for (ZVCPathIterator it(ZVCPath(tmp.path())); it.valid(); it = it.next()) {
    seen.insert(it.path().filename());
    EXPECT_EQ(it.path().parent_path().str(), tmp.path());
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"d", "f1", "f2"}));

  EXPECT_FALSE(ZVCPathIterator(ZVCPath(tmp.file("missing"))).valid());

  kivo::test::TempDir empty;
  // With the dot entries skipped there is nothing to point at, so the iterator is invalid from the
  // start.
  EXPECT_FALSE(ZVCPathIterator(ZVCPath(empty.path())).valid());

  // An iterator dropped halfway and one built on a handle leave no handle open.
  DIR* handle = opendir(tmp.path().c_str());
  ASSERT_NE(handle, nullptr);
  // The iterator takes over the open handle, so the test does not call closedir on it.
  ZVCPathIterator adopted(ZVCPath(tmp.path()), handle);
  EXPECT_TRUE(adopted.valid());
  ZVCPathIterator second = adopted.next();
  EXPECT_TRUE(second.valid());
  // The first iterator still reports its own entry after next, which is what makes this comparison
  // meaningful.
  EXPECT_NE(second.path(), adopted.path());
}

}  // namespace
