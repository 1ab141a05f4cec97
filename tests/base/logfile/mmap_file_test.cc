/*
 * Checks the mapped cache file against the real file system: what a new file looks like, how an
 * existing one is opened, and which calls are refused. Each test works in its own temporary folder
 * and compares the mapping with what stat or a plain read sees of the same file.
 */
#include "base/logfile/zvc_mmap_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ZVCMMapFileTest, CreatesZeroFilledOwnerOnlyFile) {
  kivo::test::TempDir tmp;
  const std::string path = tmp.file("cache.mmap2");
  ZVCMMapFile file;
  ASSERT_TRUE(zvf_open_mmap_file(path.c_str(), 153600, file));
  EXPECT_TRUE(zvf_is_mmap_file_open_success(file));
  EXPECT_EQ(file.size(), 153600u);
  EXPECT_EQ(file.flags(), ZVCMMapFileParams::readwrite);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 153600);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(path), std::string(153600, '\0'));

  memcpy(file.data(), "kept", 4);  // shared: reaches the file
  zvf_close_mmap_file(file);
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(file.error());
  EXPECT_EQ(ReadAll(path).substr(0, 4), "kept");
}

TEST(ZVCMMapFileTest, ExistingFileIsMappedAtItsOwnSize) {
  kivo::test::TempDir tmp;
  const std::string path = tmp.file("old.mmap2");
  std::ofstream(path, std::ios::binary) << "previous contents";
  ZVCMMapFile file;
  ASSERT_TRUE(zvf_open_mmap_file(path.c_str(), 153600, file));
  // The requested size applies only to new files; this one keeps its 17 bytes.
  EXPECT_EQ(file.size(), 17u);
  EXPECT_EQ(std::string(file.data(), 17), "previous contents");

  // Growing extends the file itself, keeps the old bytes and fills the rest with zeros.
  file.resize(4096);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(file.size(), 4096u);
  EXPECT_EQ(std::string(file.data(), 8), "previous");
  EXPECT_EQ(file.data()[4095], 0);

  // Opening again on an open object first closes it.
  ASSERT_TRUE(zvf_open_mmap_file(path.c_str(), 10, file));
  // The 10 asked for is ignored again: the file on disk has been 4096 bytes long since the resize.
  EXPECT_EQ(file.size(), 4096u);
}

TEST(ZVCMMapFileTest, RefusesBadArgumentsAndReportsFailures) {
  kivo::test::TempDir tmp;
  ZVCMMapFile file;
  EXPECT_FALSE(zvf_open_mmap_file("", 100, file));
  EXPECT_FALSE(zvf_open_mmap_file(nullptr, 100, file));
  EXPECT_FALSE(zvf_open_mmap_file(tmp.file("x").c_str(), 0, file));
  // The refused call with size 0 must not leave an empty file behind.
  EXPECT_FALSE(ZVCPath(tmp.file("x")).exists());

  EXPECT_FALSE(zvf_open_mmap_file(tmp.file("no/such/dir").c_str(), 100, file));
  EXPECT_TRUE(file.error());
  EXPECT_EQ(file.data(), nullptr);

  ZVCMMapFileParams params;
  params.path = ZVCPath(tmp.file("missing"));
  // Read-only mode does not create a missing file, so the open fails.
  params.flags = ZVCMMapFileParams::readonly;
  file.open(params);
  EXPECT_FALSE(file.is_open());
  EXPECT_TRUE(file.error());
  EXPECT_GT(ZVCMMapFile::alignment(), 0u);
}

}  // namespace
