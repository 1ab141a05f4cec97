// The persisted settings store: file format, atomic replacement, damaged
// files, domain names and the data root.
#include "platform/user_defaults.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "platform/data_root.h"
#include "support/test_support.h"

namespace kivo::platform {
namespace {

// Gives an empty string for a file that cannot be opened, so comparing with the expected content
// also catches a missing file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the data is in the file on return.
// Earlier content is replaced.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Names come in the order readdir gives them, which is unspecified; sort before comparing more
// than one. Hidden files are listed, and a folder that cannot be opened reads as empty.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Collects every log line so tests can count warnings and look for values.
class LogLines {
 public:
  // The hook is a plain function without a context argument, so it finds the collector through
  // Current(). That allows one live LogLines at a time. The pointer is set before the hook goes in
  // and cleared after it is taken out.
  LogLines() {
    Current() = this;
    zvf_log_set_hooker(&LogLines::Hook);
  }
  ~LogLines() {
    zvf_log_set_hooker(nullptr);
    Current() = nullptr;
  }
  // Returns a copy, so callers can loop over it without holding the mutex while other lines
  // arrive.
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int CountAtLeast(int level) {
    int n = 0;
    for (const auto& [l, text] : lines()) n += l >= level;
    return n;
  }
  bool Contains(const std::string& needle) {
    for (const auto& [l, text] : lines()) {
      if (text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static LogLines*& Current() {
    static LogLines* current = nullptr;
    return current;
  }
  // Runs on whichever thread logs, hence the lock around the append.
  static void Hook(ZVELogLevel level, const char*, const char* message) {
    if (LogLines* self = Current()) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->lines_.emplace_back(level, message);
    }
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Each test gets its own data root, so files written by one are not seen by another.
  void SetUp() override { SetDataRoot(dir_.path()); }
  void TearDown() override { SetDataRoot(""); }
  std::string Path(const std::string& name) { return dir_.file(name); }

  // Destroyed after TearDown has run, so the data root no longer points at the folder when it goes
  // away.
  test::TempDir dir_;
};

// Compares the file byte for byte: control characters are escaped, UTF-8 text stays as it is, and
// a whole double is written as 2.0 so that it does not turn into an integer on reload.
TEST_F(UserDefaultsTest, WritesTheDomainAsOneJsonObject) {
  UserDefaults d(Path("d.json"));
  EXPECT_TRUE(d.SetString("a", "x\"y\\\n\x01é"));
  EXPECT_TRUE(d.SetUInt64("b", 18446744073709551615ULL));
  EXPECT_TRUE(d.SetBool("c", true));
  EXPECT_TRUE(d.SetDouble("d", 0.5));
  EXPECT_TRUE(d.SetInt64("e", -3));
  EXPECT_TRUE(d.SetDouble("f", 2.0));
  EXPECT_EQ(
      "{\"a\":\"x\\\"y\\\\\\n\\u0001é\",\"b\":18446744073709551615,\"c\":true,\"d\":0.5,"
      "\"e\":-3,\"f\":2.0}\n",
      ReadFile(Path("d.json")));
}

TEST_F(UserDefaultsTest, ReadsAHandWrittenFile) {
  WriteFile(Path("d.json"),
            " {\n \"ts\" : 1300000 , \"neg\":-5, \"pi\":3.25e0,\n"
            "\"on\":false, \"s\":\"a\\u00e9\\ud83d\\ude00\\/\\t\", \"gone\":null,\n"
            "\"nested\":{\"x\":[1,{\"y\":[]}]}, \"dup\":1, \"dup\":2 }\n");
  UserDefaults d(Path("d.json"));
  EXPECT_EQ(1300000u, d.GetUInt64("ts"));
  EXPECT_EQ(-5, d.GetInt64("neg"));
  EXPECT_DOUBLE_EQ(3.25, *d.GetDouble("pi"));
  EXPECT_EQ(false, d.GetBool("on"));
  EXPECT_EQ("a\xc3\xa9\xf0\x9f\x98\x80/\t", d.GetString("s"));
  EXPECT_FALSE(d.Has("gone"));
  EXPECT_FALSE(d.Has("nested"));
  EXPECT_EQ(2, d.GetInt64("dup"));
}

TEST_F(UserDefaultsTest, ValuesSurviveAReloadExactly) {
  {
    // The inner scope ends this instance before the second one is built, so the values checked
    // below can only come from the file.
    UserDefaults d(Path("d.json"));
    d.SetUInt64("big", 18446744073709551615ULL);
    d.SetInt64("min", INT64_MIN);
    // Checked with exact equality later, so the writer must print enough digits (17 always suffice
    // for a double) to get the same bits back.
    d.SetDouble("third", 1.0 / 3.0);
    // The explicit length keeps the leading NUL, where a plain C string would end. The byte ff is
    // not valid UTF-8 and must still come back unchanged.
    d.SetString("bytes", std::string("\0\x7f\xff", 3));
    d.SetBool("flag", true);
    d.SetString("gone", "x");
    d.Remove("gone");
  }
  UserDefaults d(Path("d.json"));
  EXPECT_EQ(18446744073709551615ULL, d.GetUInt64("big"));
  EXPECT_EQ(INT64_MIN, d.GetInt64("min"));
  EXPECT_EQ(1.0 / 3.0, d.GetDouble("third"));
  EXPECT_EQ(std::string("\0\x7f\xff", 3), d.GetString("bytes"));
  EXPECT_EQ(true, d.GetBool("flag"));
  EXPECT_FALSE(d.Has("gone"));
}

// A number converts only if the target type can hold it: -1 has no unsigned form and
// 18446744073709551615 exceeds the int64 range, so both give nullopt. Fractions are cut, 2.75 to
// 2, and any nonzero number is true. Text is never parsed, so "5" is not a number.
TEST_F(UserDefaultsTest, TypedReadsConvertOnlyBetweenNumbersAndBooleans) {
  UserDefaults d(Path("d.json"));
  d.SetInt64("neg", -1);
  d.SetDouble("frac", 2.75);
  d.SetBool("yes", true);
  d.SetString("text", "5");
  d.SetUInt64("huge", 18446744073709551615ULL);
  EXPECT_EQ(std::nullopt, d.GetUInt64("neg"));
  EXPECT_EQ(2, d.GetInt64("frac"));
  EXPECT_EQ(2u, d.GetUInt64("frac"));
  EXPECT_EQ(1, d.GetInt64("yes"));
  EXPECT_EQ(true, d.GetBool("neg"));
  EXPECT_EQ(std::nullopt, d.GetInt64("text"));
  EXPECT_EQ(std::nullopt, d.GetString("neg"));
  EXPECT_EQ(std::nullopt, d.GetInt64("huge"));
  EXPECT_EQ(std::nullopt, d.GetInt64("missing"));
  // JSON has no form for NaN, so the value is refused and not even kept in memory.
  EXPECT_FALSE(d.SetDouble("nan", std::nan("")));
  EXPECT_FALSE(d.Has("nan"));
}

TEST_F(UserDefaultsTest, DamagedFilesReadAsEmptyWithOneWarning) {
  // A file is taken whole or not at all: "ts" in the cut-off cases is complete, yet must not be
  // read. The list also holds trailing text, a number with a leading zero, a lone surrogate, and
  // brackets nested 100000 deep, which would exhaust the stack of a parser that recurses without a
  // limit.
  const std::string cases[] = {
      "",
      "{",
      "{\"ts\":1300000",
      "{\"ts\":1300000,\"utc\":17",
      "not json",
      "[1,2]",
      "{\"a\":1}x",
      std::string("\0\x01\x02", 3),
      "{\"a\":01}",
      "{\"a\":\"\\ud800\"}",
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"a\":" + std::string(100000, '[') + "}",
  };
  int i = 0;
  for (const std::string& content : cases) {
    const std::string path = Path("bad" + std::to_string(i++) + ".json");
    WriteFile(path, content);
    // Installed before the store is built, so a warning is counted whether the file is read in the
    // constructor or at the first access.
    LogLines log;
    UserDefaults d(path);
    EXPECT_FALSE(d.Has("ts")) << i;
    EXPECT_FALSE(d.Has("a")) << i;
    EXPECT_EQ(1, log.CountAtLeast(kLevelWarn)) << i;
    // The next write replaces the damaged file with a valid one.
    EXPECT_TRUE(d.SetUInt64("ts", 7));
    // The new content holds only the key just set; nothing of the damaged text is carried over.
    EXPECT_EQ("{\"ts\":7}\n", ReadFile(path));
    EXPECT_EQ(1, log.CountAtLeast(kLevelWarn)) << i;
  }
}

// A missing file is the normal state of a first start, unlike a damaged one, so it must stay
// quiet.
TEST_F(UserDefaultsTest, MissingFileIsEmptyWithoutWarning) {
  LogLines log;
  UserDefaults d(Path("none.json"));
  EXPECT_FALSE(d.Has("x"));
  EXPECT_EQ(0, log.CountAtLeast(kLevelWarn));
}

TEST_F(UserDefaultsTest, FilesAreOwnerOnlyAndNoTemporaryIsLeft) {
  // With a zero umask nothing is masked out, so the owner-only modes below must come from the
  // store itself. The umask belongs to the whole process, so it is put back right after the
  // writes.
  const mode_t old_mask = umask(0);
  UserDefaults::Standard().SetString("KIVO.0x0.Token", "secret");
  // The second write covers replacing an existing file, not only creating one.
  UserDefaults::Standard().SetString("KIVO.0x0.Token", "secret2");
  umask(old_mask);
  const std::string folder = dir_.path() + "/UserDefaults";
  EXPECT_EQ((std::vector<std::string>{"standard.json"}), ListDir(folder));
  struct stat st {};
  ASSERT_EQ(0, stat((folder + "/standard.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

// A process that died between writing its temporary file and renaming it
// left the settings (tokens, keys) behind in "<file>.tmp.<pid>.<n>": the
// next load removes the files of dead processes, and leaves a live
// process's (it may rename it any moment) and other files alone.
TEST_F(UserDefaultsTest, LeftoverTemporariesOfDeadProcessesAreRemovedAtLoad) {
  // Yields a process id that is known to be dead. The waitpid is needed because an unreaped child
  // still occupies its id and would look alive. The child leaves through _exit, so it runs none of
  // the test program's exit handlers.
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(dead, waitpid(dead, &status, 0));
  const std::string dead_pid = std::to_string(dead);
  // The parent process stands in for a live writer, since it normally outlives the test.
  const std::string live_pid = std::to_string(getppid());
  WriteFile(Path("d.json"), "{\"k\":\"v\"}");
  // A temporary carrying this process's own id counts as left over too, as no write is under way
  // during the load.
  const std::vector<std::string> removed = {"d.json.tmp." + dead_pid + ".0", "d.json.tmp." + dead_pid + ".17",
                                            "d.json.tmp." + std::to_string(getpid()) + ".3"};
  // In order: a live process, another settings file, an id that is not a number, and a name
  // without the final counter.
  const std::vector<std::string> kept = {"d.json.tmp." + live_pid + ".0", "e.json.tmp." + dead_pid + ".0",
                                         "d.json.tmp.x.0", "d.json.tmp." + dead_pid};
  for (const auto& name : removed) WriteFile(Path(name), "{\"KIVO.0x0.Token\":\"secret\"}");
  for (const auto& name : kept) WriteFile(Path(name), "{}");
  UserDefaults d(Path("d.json"));
  EXPECT_EQ("v", d.GetString("k"));
  std::vector<std::string> expected = kept;
  expected.push_back("d.json");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed = ListDir(dir_.path());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(expected, listed);
}

TEST_F(UserDefaultsTest, ValuesNeverReachTheLog) {
  LogLines log;
  // A data root below a regular file cannot be created: every write fails.
  WriteFile(Path("file"), "x");
  // mkdir fails below a regular file even for root, so the write error does not depend on the user
  // running the test.
  SetDataRoot(Path("file") + "/root");
  UserDefaults& d = UserDefaults::Suite("zv.localConfig.Cache");
  EXPECT_FALSE(d.SetString("LastEncodeTypeKey", "TOPSECRET-VALUE"));
  EXPECT_EQ("TOPSECRET-VALUE", d.GetString("LastEncodeTypeKey"));  // kept in memory
  // The closing brace is left out, so the parser fails after it has already seen the value, when
  // quoting the input in a warning would be easiest.
  WriteFile(Path("corrupt.json"), "{\"k\":\"TOPSECRET-VALUE\"");
  UserDefaults corrupt(Path("corrupt.json"));
  EXPECT_FALSE(corrupt.Has("k"));
  // The damaged file and the failed write each have to be reported; otherwise the search below
  // could pass just because nothing was logged.
  EXPECT_GE(log.CountAtLeast(kLevelWarn), 2);
  EXPECT_FALSE(log.Contains("TOPSECRET"));
}

TEST_F(UserDefaultsTest, DomainNamesStayInsideTheSettingsFolder) {
  // Only a leading dot is escaped, so ".." becomes "%2E." while inner dots stay. Slash, percent
  // and NUL are escaped wherever they stand. Since a percent sign turns into %25, two different
  // names cannot end up sharing a file.
  const std::pair<std::string, std::string> cases[] = {
      {"zv.localConfig.Cache", "zv.localConfig.Cache"},
      {"zv.tableName.DeviceInfo", "zv.tableName.DeviceInfo"},
      {"..", "%2E."},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {"a/b", "a%2Fb"},
      {".hidden", "%2Ehidden"},
      {"", "%"},
      {"%2E", "%252E"},  // escaping stays one-to-one
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(file, UserDefaultsFileName(name));

  UserDefaults& evil = UserDefaults::Suite("../../escape");
  EXPECT_TRUE(evil.SetBool("k", true));
  EXPECT_EQ(dir_.path() + "/UserDefaults/suites/%2E.%2F..%2Fescape.json", evil.path());
  EXPECT_EQ((std::vector<std::string>{"UserDefaults"}), ListDir(dir_.path()));
}

// A suite named "standard" is not the standard domain: one lives in the suites folder, the other
// directly in UserDefaults. Changing the data root makes Standard() give a domain of the new root
// instead of the values loaded earlier.
TEST_F(UserDefaultsTest, DomainsAreSeparateAndSharedPerRoot) {
  UserDefaults::Standard().SetInt64("k", 1);
  UserDefaults::Suite("standard").SetInt64("k", 2);
  EXPECT_EQ(&UserDefaults::Standard(), &UserDefaults::Standard());
  EXPECT_EQ(1, UserDefaults::Standard().GetInt64("k"));
  EXPECT_EQ(2, UserDefaults::Suite("standard").GetInt64("k"));

  test::TempDir other;
  SetDataRoot(other.path());
  EXPECT_FALSE(UserDefaults::Standard().Has("k"));
  EXPECT_EQ(other.path() + "/UserDefaults/standard.json", UserDefaults::Standard().path());
}

TEST_F(UserDefaultsTest, MemoryOnlyDomainsStaySeparate) {
  // No data folder: nothing is written, yet each domain keeps its own values.
  UserDefaults& standard = UserDefaults::UnderRootForTesting("", "");
  UserDefaults& cache = UserDefaults::UnderRootForTesting("", "zv.localConfig.Cache");
  UserDefaults& info = UserDefaults::UnderRootForTesting("", "zv.tableName.DeviceInfo");
  UserDefaults& named_standard = UserDefaults::UnderRootForTesting("", "standard");
  EXPECT_NE(&standard, &cache);
  EXPECT_NE(&cache, &info);
  EXPECT_NE(&standard, &named_standard);
  // The same root and name give the same instance, which matters here because no file exists
  // through which two instances could share values.
  EXPECT_EQ(&cache, &UserDefaults::UnderRootForTesting("", "zv.localConfig.Cache"));
  // The setters return whether the value reached the disk, not whether it was accepted; the reads
  // below still find it.
  EXPECT_FALSE(standard.SetInt64("k", 1));  // memory only: not persisted
  EXPECT_FALSE(cache.SetInt64("k", 2));
  EXPECT_FALSE(info.SetString("k", "three"));
  EXPECT_EQ(1, standard.GetInt64("k"));
  EXPECT_EQ(2, cache.GetInt64("k"));
  EXPECT_EQ("three", info.GetString("k"));
  EXPECT_FALSE(named_standard.Has("k"));
  EXPECT_TRUE(standard.path().empty());
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

// The threads share one instance and write separate keys: thread 3 uses k300 to k319. Every write
// replaces the whole file, so a save from an outdated copy would lose keys of another thread.
TEST_F(UserDefaultsTest, ConcurrentWritersAllLand) {
  UserDefaults& d = UserDefaults::Suite("threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 20; ++i) d.SetInt64("k" + std::to_string(t * 100 + i), i);
    });
  }
  for (auto& th : threads) th.join();
  // A separate instance reads the file, so all 160 keys must have been persisted, not just held in
  // memory.
  UserDefaults reread(d.path());
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i, reread.GetInt64("k" + std::to_string(t * 100 + i)));
  }
}

// Puts one environment variable back when the scope ends, including the case that it was not set
// at all. It keeps the name as a bare pointer, so pass a string that outlives it, such as a
// literal.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // Copied, because a later setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(DataRoot, DefaultFollowsXdgThenHome) {
  ScopedEnv xdg("XDG_DATA_HOME");
  ScopedEnv home("HOME");
  // Drops any root set explicitly, since that would take precedence over the environment.
  SetDataRoot("");
  setenv("XDG_DATA_HOME", "/xdg/data/", 1);
  EXPECT_EQ("/xdg/data/kivo", DataRoot());
  // A relative XDG_DATA_HOME counts as unset, so the root falls back to .local/share below HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ("/home/someone/.local/share/kivo", DataRoot());
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ("/home/someone/.local/share/kivo", DataRoot());
  SetDataRoot("/set/by/host/");
  // A root set by the host is used as given, without adding "kivo"; only the trailing slash goes.
  EXPECT_EQ("/set/by/host", DataRoot());
  SetDataRoot("");
}

TEST(DataRoot, MakeDirectoriesCreatesParents) {
  test::TempDir dir;
  EXPECT_TRUE(MakeDirectories(dir.path() + "/a/b/c"));
  // Folders that already exist count as success, so callers may repeat the call freely.
  EXPECT_TRUE(MakeDirectories(dir.path() + "/a/b/c"));
  std::ofstream(dir.file("f")) << "x";
  EXPECT_FALSE(MakeDirectories(dir.file("f") + "/sub"));
}

// Each value keeps its kind through a reload from the file.
TEST_F(UserDefaultsTest, DataAndNumbersSurviveAReloadExactly) {
  // Covers every byte value, so an encoding slip with NUL or with bytes above 7f would show.
  std::vector<uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<uint8_t>(i);
  {
    UserDefaults d(Path("k.json"));
    EXPECT_TRUE(d.SetData("blob", every_byte));
    EXPECT_TRUE(d.SetData("empty", {}));
    EXPECT_TRUE(d.SetInt64("max", 9223372036854775807LL));
    EXPECT_TRUE(d.SetDouble("tenth", 0.1));
    EXPECT_TRUE(d.SetString("text", "{\"$data\":\"AA==\"}"));
  }
  const std::string file = ReadFile(Path("k.json"));
  // The bytes 00 01 02 03 04 start with these characters in base64. The closing quote is left out
  // because the text goes on.
  EXPECT_NE(std::string::npos, file.find("\"blob\":{\"$data\":\"AAECAw"));
  UserDefaults d(Path("k.json"));
  EXPECT_EQ(every_byte, d.GetData("blob"));
  // Empty data is a stored value and differs from nullopt, which stands for a missing key or
  // another kind.
  EXPECT_EQ(std::vector<uint8_t>{}, d.GetData("empty"));
  EXPECT_EQ(std::nullopt, d.GetString("blob"));
  EXPECT_EQ(std::nullopt, d.GetInt64("blob"));
  EXPECT_EQ(9223372036854775807LL, d.GetInt64("max"));
  EXPECT_EQ(0.1, d.GetDouble("tenth"));
  // A text that looks like a data object stays a text.
  EXPECT_EQ("{\"$data\":\"AA==\"}", d.GetString("text"));
  EXPECT_EQ(std::nullopt, d.GetData("text"));
}

// The file is valid JSON here and only the data object is wrong, so just that key is dropped,
// unlike a syntax error, which empties the whole domain.
TEST_F(UserDefaultsTest, MalformedDataObjectsReadAsNothingAndKeepTheRest) {
  struct Case {
    const char* value;
  } cases[] = {{"{\"$data\":\"AAE\"}"},          // length not a multiple of 4
               {"{\"$data\":\"A=AA\"}"},         // padding inside
               {"{\"$data\":\"AA==\",\"x\":1}"},  // another member
               {"{\"$data\":12}"},
               {"{\"other\":\"AA==\"}"}};
  for (const Case& c : cases) {
    WriteFile(Path("m.json"), std::string("{\"bad\":") + c.value + ",\"ok\":\"v\"}");
    UserDefaults d(Path("m.json"));
    EXPECT_EQ(std::nullopt, d.GetData("bad")) << c.value;
    EXPECT_EQ("v", d.GetString("ok")) << c.value;
  }
}

TEST_F(UserDefaultsTest, DataValuesNeverReachTheLog) {
  LogLines log;
  const std::string secret = "s3cr3t-token-bytes";
  UserDefaults d(Path("t.json"));
  EXPECT_TRUE(d.SetData("KIVO.0x0.Token", std::vector<uint8_t>(secret.begin(), secret.end())));
  // The one brace closes the inner object and the outer one stays open, so the load fails with the
  // token already read.
  WriteFile(Path("t.json"), "{\"KIVO.0x0.Token\":{\"$data\":\"c2VjcmV0\"}");  // truncated
  UserDefaults reread(Path("t.json"));
  EXPECT_EQ(std::nullopt, reread.GetData("KIVO.0x0.Token"));
  EXPECT_FALSE(log.Contains(secret));
  // The token could leak in its stored base64 form as well as in plain bytes, so both are searched
  // for.
  EXPECT_FALSE(log.Contains("c2VjcmV0"));
}

}  // namespace
}  // namespace kivo::platform
