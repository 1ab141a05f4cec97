// The model files manager against a loopback HTTPS server: first download,
// re-verification, clearing of an altered folder, download and unzip
// retries on a steered clock, Reset dropping a pending retry, archives
// whose entries would land outside the folder, and the default of no
// content server.
#include "audio/processing/obra_file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/processing/audio_3a_processor_adsp.h"
#include "base/path/zvc_path.h"
#include "model_files_test_util.h"
#include "net/https/https_client.h"
#include "platform/data_root.h"
#include "recording_3a.h"
#include "support/model_files_writer.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace zvmorvik::audio::test {
namespace {

// Downloads, unpacking and retries run on the manager's and the HTTPS
// workers; a loaded machine can stretch a chain of three to many seconds.
constexpr std::chrono::seconds kLoaded(40);

using kivo::test::ModelFile;
using kivo::test::TlsTestServer;
using kivo::test::WaitUntil;
using kivo::test::ZipEntry;

// access() follows symbolic links, so a link whose target is missing reads as absent.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A directory listing comes in no fixed order, so the names are sorted; tests can then compare the
// result with a literal vector and catch an extra file as well as a missing one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const ZVCPath& p : ZVCPath(dir).childs()) out.push_back(p.filename());
  std::sort(out.begin(), out.end());
  return out;
}

// One result of the manager's callback.
struct Delivery {
  // Expected to end in a slash: the manager hands out dir_ + "/".
  std::string folder;
  std::vector<std::string> names;
};

// Every test gets its own folders, signing key, certificates and server. Much of what SetUp
// changes is process-wide (data root, public key, CA file, base URL), so TearDown has to put each
// one back or the next test would inherit it. The server's handler and the manager's callback run
// on other threads and report through members guarded by mutex_.
class ObraFileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AdspAIModelFilesManagerApple::BaseFolder() lies below this root, so the tests that go
    // through the device entry write into the temporary folder too.
    kivo::platform::SetDataRoot(root_.path());
    // Read before the test key is installed on the next line, so that TearDown can put back the
    // key that was in force.
    default_key_ = ZVCAIModelsSignVerify::PublicKey();
    ASSERT_TRUE(ZVCAIModelsManager::SetSignPublicKey(key_.PublicPoint()));
    pki_ = std::make_unique<kivo::test::TestPki>(certs_.path());
    // The server's certificate comes from this private authority; without its CA file the client
    // would have no reason to accept the connection.
    kivo::net::HttpsClient::SetExtraCaFile(pki_->ca_file());
    archive_ = kivo::test::SignedArchive(key_, files_, certs_.path());
    ASSERT_FALSE(archive_.empty());
    server_ = std::make_unique<TlsTestServer>(*pki_, [this](const TlsTestServer::Request& r) {
      // This runs on the server's side, so the lock covers both the recording of the target and
      // the reading of the steered answer. The target is recorded before the answer goes out:
      // Requests() can already be n + 1 while the manager has not yet counted that download as
      // failed. An empty body_ stands for the good archive, even with status 503, so a failing
      // status has to be judged by the status alone.
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(r.target);
      return TlsTestServer::Response{status_, {}, body_.empty() ? archive_ : body_, -1};
    });
    // Comes after the server is built because Url() needs the running server. The result is
    // asserted since a base URL can be refused, as a plain http one is in the last manager test.
    ASSERT_TRUE(ZVCAIModelsManager::SetContentBaseUrl(server_->Url("/")));
    warnings_ = ModelWarnings::Register();
    base_ = root_.path() + "/base";
    dir_ = base_ + "/1.0";
  }
  // The manager goes first so that no new work is started, then the server, whose handler uses
  // this fixture's members. The process-wide settings are put back only after both are gone.
  void TearDown() override {
    manager_.reset();
    server_.reset();
    AudioEventDispatcher::GetInstance()->RemoveCallback(warnings_);
    ZVCAIModelsManager::SetContentBaseUrl("");
    ZVCAIModelsSignVerify::SetPublicKey(default_key_);
    kivo::net::HttpsClient::SetExtraCaFile("");
    kivo::platform::SetDataRoot("");
    // The tests through the device entry leave model files with the processor class itself, beyond
    // the life of any object here, so they are cleared separately.
    Audio3aProcessorAdsp::ResetModelsFilesForTesting();
  }

  // Takes effect from the next request on. The default empty body selects the good archive, so a
  // plain Serve(200) undoes both an earlier error status and an earlier bad body.
  void Serve(int status, const std::string& body = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
  }
  size_t Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_.size();
  }
  // Created on first use and then kept, because the failure counters belong to the manager and
  // tests compare them across calls. After manager_.reset() the next call makes a fresh one with
  // fresh counters. The clock is read through the fixture, so AdvanceMs reaches a manager that
  // already exists.
  std::shared_ptr<ZVCAIModelsManager> Manager() {
    if (!manager_) manager_ = ZVCAIModelsManager::Create([this] { return clock_ns_.load(); });
    return manager_;
  }
  // The callback may run on a worker or, for a folder that is already valid, inside
  // GetAiModulesFileList itself. It takes mutex_, which is not recursive, so a test must not hold
  // that mutex while making the call.
  ZVCAIModelsManager::Callback Collect() {
    return [this](int32_t code, const std::string& folder, const std::vector<std::string>& names) {
      EXPECT_EQ(code, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries_.push_back({folder, names});
    };
  }
  size_t Deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_.size();
  }
  // With nothing delivered yet this gives an empty Delivery, so a comparison fails with a message
  // where back() on an empty vector would be undefined.
  Delivery Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_.empty() ? Delivery{} : deliveries_.back();
  }
  // Milliseconds to nanoseconds: 5000 becomes 5,000,000,000. Nothing is notified here; the manager
  // notices by reading its clock, which is why tests wait for the effect afterwards.
  void AdvanceMs(int64_t ms) { clock_ns_ += ms * 1000000; }
  // A short look for something that must not happen.
  bool StaysFalse(const std::function<bool()>& condition) {
    return !WaitUntil(condition, std::chrono::milliseconds(300));
  }

  // The order matters: deliveries are compared with names_ position by position, and the
  // altered-file test takes index 1 to be gru_32k.bin.
  const std::vector<ModelFile> files_ = {{"gru_16k.bin", std::string(5000, 'a')},
                                         {"gru_32k.bin", std::string(7000, 'b')},
                                         {"chimera_20ms_leakecho.json.en", "{\"x\":1}"}};
  const std::vector<std::string> names_ = {"gru_16k.bin", "gru_32k.bin", "chimera_20ms_leakecho.json.en"};
  // root_ is the data root, and one test requires its listing to be exactly "base". Certificates
  // and hand-made archives therefore go into certs_.
  kivo::test::TempDir root_, certs_;
  kivo::test::ModelSigningKey key_;
  std::string default_key_, archive_, base_, dir_;
  std::unique_ptr<kivo::test::TestPki> pki_;
  std::unique_ptr<TlsTestServer> server_;
  std::shared_ptr<ModelWarnings> warnings_;
  // Starts at 2,000,000,000 ms, which is 2,000,000 seconds. The LL suffix is needed because the
  // product, 2e15 ns, does not fit a 32-bit int. Atomic, since the manager's workers read it while
  // the test moves it.
  std::atomic<int64_t> clock_ns_{2000000000LL * 1000000};
  std::shared_ptr<ZVCAIModelsManager> manager_;

  // Guards the four members below, which the test, the server's handler and the manager's callback
  // all touch.
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> targets_;
  std::vector<Delivery> deliveries_;
};

// Asks twice with the same manager. The first call finds nothing and has to download; the second
// finds a folder that verifies and answers from disk.
TEST_F(ObraFileManagerTest, FirstStartDownloadsThenAValidFolderNeedsNoNetwork) {
  Manager()->GetAiModulesFileList(base_, Collect());
  struct stat st{};
  // Checked straight after the call, without waiting: the folder must exist before the download
  // has finished. The mask on the next line leaves only the permission bits, so 0700 means access
  // for the owner alone.
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WaitUntil([&] { return Deliveries() == 1; }, kLoaded));
  EXPECT_EQ(Last().folder, dir_ + "/");
  EXPECT_EQ(Last().names, names_);
  EXPECT_FALSE(Exists(dir_ + "/OBRA.zip")) << "the archive is removed once unpacked";
  for (const auto& [name, bytes] : files_) EXPECT_EQ(kivo::test::ReadBytes(dir_ + "/" + name), bytes);
  ASSERT_EQ(Requests(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The base URL was set with a trailing slash, yet the target begins with a single one, so
    // joining the two must not double it.
    EXPECT_EQ(targets_[0], "/sdkres/kivo/AiVoiceEnhancement/iOS/OBRA_iOS_1.0.zip");
  }
  // Verified again, no request, callback inside the call.
  Manager()->GetAiModulesFileList(base_, Collect());
  EXPECT_EQ(Deliveries(), 2u);
  EXPECT_EQ(Last().names, names_);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(warnings_->Count(), 0u);
}

TEST_F(ObraFileManagerTest, AnAlteredFileClearsTheFolderAndDownloadsOnce) {
  Manager()->GetAiModulesFileList(base_, Collect());
  ASSERT_TRUE(WaitUntil([&] { return Deliveries() == 1; }, kLoaded));
  std::string bytes = kivo::test::ReadBytes(dir_ + "/gru_32k.bin");
  // Flips one bit ('b', 0x62, becomes 0x22) and keeps the length at 7000, so only a check of the
  // content can notice.
  bytes[10] ^= 0x40;
  ASSERT_TRUE(kivo::test::WriteBytes(dir_ + "/gru_32k.bin", bytes));
  // A file the signed list does not name; its disappearance shows that clearing is not limited to
  // the listed files.
  ASSERT_TRUE(kivo::test::WriteBytes(dir_ + "/stray.txt", "left over"));
  // Hold the new download back so the cleared folder can be seen.
  Serve(503);
  Manager()->GetAiModulesFileList(base_, Collect());
  // Read without waiting: a folder that fails verification gives no delivery, and the warning
  // compared next is already out when the call returns.
  EXPECT_EQ(Deliveries(), 1u);
  ASSERT_EQ(warnings_->Texts(), std::vector<std::string>{std::string(kLoadFailedPrefix) +
                                                          ", md5 checked failed, md5 failed file:gru_32k.bin"});
  EXPECT_TRUE(Entries(dir_).empty()) << "every file in the folder is removed";
  // The failure has to be counted before the clock moves. The five seconds run from the failure,
  // so an earlier advance would be lost and the retry would still lie in the future.
  ASSERT_TRUE(WaitUntil([&] { return Manager()->download_failed_times() == 1; }, kLoaded));
  EXPECT_EQ(Requests(), 2u);
  // Set before the clock is advanced, so the retry that becomes due is certain to meet the good
  // archive.
  Serve(200);
  AdvanceMs(5000);
  ASSERT_TRUE(WaitUntil([&] { return Deliveries() == 2; }, kLoaded));
  // One request for the first download, one answered with 503 and one for the retry.
  EXPECT_EQ(Requests(), 3u);
  EXPECT_EQ(Last().names, names_);
  EXPECT_EQ(kivo::test::ReadBytes(dir_ + "/gru_32k.bin"), files_[1].second);
  // A successful download sets the counter back to 0, so earlier failures do not shorten a later
  // series of retries.
  EXPECT_EQ(Manager()->download_failed_times(), 0);
}

// The wait grows by five seconds with each failure, and the fourth failure ends the series: one
// first request plus three retries.
TEST_F(ObraFileManagerTest, FailedDownloadsRetryAfterFiveTenAndFifteenSeconds) {
  Serve(503);
  Manager()->GetAiModulesFileList(base_, Collect());
  for (int n = 1; n <= 3; ++n) {
    // Waiting for the counter makes sure the pause has begun before the clock is moved; the
    // request count alone rises earlier, when the server receives the request.
    ASSERT_TRUE(WaitUntil([&] { return Manager()->download_failed_times() == n; }, kLoaded)) << n;
    ASSERT_EQ(Requests(), static_cast<size_t>(n));
    // Stops one millisecond short of the due time, then completes it below. For n = 2 that is 9999
    // ms with no request and the third request at 10000 ms, which pins the boundary exactly.
    AdvanceMs(n * 5000 - 1);
    EXPECT_TRUE(StaysFalse([&] { return Requests() > static_cast<size_t>(n); })) << "retry " << n << " came early";
    AdvanceMs(1);
    ASSERT_TRUE(WaitUntil([&] { return Requests() == static_cast<size_t>(n + 1); }, kLoaded)) << n;
  }
  const std::string warning = std::string(kLoadFailedPrefix) + ", obra file unzip failed, request result:-1";
  ASSERT_TRUE(WaitUntil([&] { return warnings_->Count() == 1; }, kLoaded));
  EXPECT_EQ(warnings_->Texts()[0], warning);
  // A minute is longer than the longest pause of 15 seconds, so a retry still scheduled would come
  // due here and show as a fifth request.
  AdvanceMs(60000);
  EXPECT_TRUE(StaysFalse([&] { return Requests() > 4; }));
  EXPECT_EQ(Deliveries(), 0u);
  // The counter is kept: a later request on the same manager gives up at
  // its first failure.
  Manager()->GetAiModulesFileList(base_, Collect());
  // The clock stands still from here on, so this second warning can only come from the request's
  // own first failure, not from a retry.
  ASSERT_TRUE(WaitUntil([&] { return warnings_->Count() == 2; }, kLoaded));
  EXPECT_EQ(warnings_->Texts()[1], warning);
  EXPECT_EQ(Requests(), 5u);
}

// The downloads succeed with status 200, so the unzip counter rises and not the download counter.
// The clock is never advanced, which shows that a new attempt after a failed unpacking does not
// wait for the five-second steps.
TEST_F(ObraFileManagerTest, ThreeCorruptArchivesEndWithTheUnzipWarning) {
  kivo::test::LogCapture log;
  Serve(200, "this is not a zip archive");
  Manager()->GetAiModulesFileList(base_, Collect());
  ASSERT_TRUE(WaitUntil([&] { return warnings_->Count() == 1; }, kLoaded));
  EXPECT_EQ(warnings_->Texts()[0], std::string(kLoadFailedPrefix) + ", obra file unzip failed, unzip times:3");
  EXPECT_EQ(Requests(), 3u);
  // The line and the reset follow the warning on the manager's worker.
  EXPECT_TRUE(WaitUntil(
      [&] { return log.CountContaining("Unzip Obra File Failed  unzip_failed_times_ 3") == 1; }, kLoaded));
  // Unlike the download counter, which is kept after giving up, this one returns to 0, so a later
  // request starts with a full set of attempts.
  EXPECT_TRUE(WaitUntil([&] { return Manager()->unzip_failed_times() == 0; }, kLoaded));
  EXPECT_EQ(Deliveries(), 0u);
  // A good archive afterwards is taken.
  Serve(200);
  Manager()->GetAiModulesFileList(base_, Collect());
  ASSERT_TRUE(WaitUntil([&] { return Deliveries() == 1; }, kLoaded));
}

TEST_F(ObraFileManagerTest, ArchivesReachingOutsideTheFolderAreRefused) {
  // The signed files are genuine; only the extra entry is hostile.
  struct Case {
    const char* what;
    ZipEntry bad;
  } cases[] = {
      {"parent component", {"../../escaped.bin", "x", false}},
      {"parent component after a folder", {"sub/../../escaped.bin", "x", false}},
      {"backslash parent component", {"..\\escaped.bin", "x", false}},
      {"absolute path", {root_.path() + "/escaped.bin", "x", false}},
      {"symbolic link", {"gru_16k.bin", root_.path() + "/escaped.bin", true}},
  };
  for (const Case& c : cases) {
    std::vector<ZipEntry> entries;
    for (const auto& [name, bytes] : files_) entries.push_back({name, bytes, false});
    // The signed list matches the genuine files, so a refusal cannot come from the signature. The
    // bad entry is placed last: an unpacker that checked names only as it reached them would
    // already have written the others.
    entries.push_back({"obra.sign.en", kivo::test::SignedListFor(key_, files_), false});
    entries.push_back(c.bad);
    const std::string zip = certs_.path() + "/bad.zip";
    ASSERT_TRUE(kivo::test::WriteZip(zip, entries));
    warnings_->Clear();
    // Each case gets a new manager, so no counter or unfinished work of the previous case carries
    // over. The warnings and targets are cleared for the same reason, keeping the expected counts
    // of 1 and 3 valid per case.
    manager_.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.clear();
    }
    Serve(200, kivo::test::ReadBytes(zip));
    Manager()->GetAiModulesFileList(base_, Collect());
    ASSERT_TRUE(WaitUntil([&] { return warnings_->Count() == 1; }, kLoaded)) << c.what;
    EXPECT_EQ(warnings_->Texts()[0], std::string(kLoadFailedPrefix) + ", obra file unzip failed, unzip times:3")
        << c.what;
    EXPECT_EQ(Requests(), 3u) << c.what;
    EXPECT_EQ(Deliveries(), 0u) << c.what;
    // The refused download itself stays behind, in contrast to a successful run, where the archive
    // is removed. The next case therefore starts with this file in the folder and must still
    // produce only the unzip warning.
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"OBRA.zip"}) << c.what << ": nothing unpacked";
    EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"base"}) << c.what;
    EXPECT_EQ(Entries(base_), std::vector<std::string>{"1.0"}) << c.what;
  }
}

TEST_F(ObraFileManagerTest, ResetDropsAPendingRetry) {
  Serve(503);
  AdspAIModelFilesManagerApple files([this] { return clock_ns_.load(); });
  files.ApplyFiles();
  auto manager = files.manager_for_testing();
  ASSERT_NE(manager, nullptr);
  // After the first counted failure a retry is due in five seconds; this is the state Reset has to
  // cancel.
  ASSERT_TRUE(WaitUntil([&] { return manager->download_failed_times() == 1; }, kLoaded));
  std::weak_ptr<ZVCAIModelsManager> weak = manager;
  // The local reference must go as well, otherwise the weak pointer below could never expire.
  manager.reset();
  files.Reset();
  EXPECT_EQ(files.manager_for_testing(), nullptr);
  // A completion still running may hold the manager a moment longer.
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }, kLoaded));
  // Well past the five seconds, so a surviving retry would reach the server. The warning count is
  // checked too: dropping the retry is silent.
  AdvanceMs(60000);
  EXPECT_TRUE(StaysFalse([&] { return Requests() > 1; }));
  EXPECT_EQ(warnings_->Count(), 0u);
}

TEST_F(ObraFileManagerTest, TheDeviceEntryHandsTheDocumentsFolderToTheProcessor) {
  kivo::test::LogCapture log;
  AdspAIModelFilesManagerApple files([this] { return clock_ns_.load(); });
  files.ApplyFiles();
  const std::string folder = AdspAIModelFilesManagerApple::BaseFolder() + "/1.0/";
  EXPECT_EQ(folder, root_.path() + "/Documents/morvik/ai_audio_enhancement/1.0/");
  // Each name is preceded by a space, hence the one after the opening bracket and none before the
  // closing one.
  const std::string line =
      "recv model files , base dir[" + folder + "], file name[ gru_16k.bin gru_32k.bin chimera_20ms_leakecho.json.en]";
  ASSERT_TRUE(WaitUntil([&] { return log.Contains(line); }, kLoaded));
  // With the folder valid, the next capture start hands it over at once.
  files.ApplyFiles();
  // Counted without waiting, so the second hand-over must happen inside ApplyFiles. The request
  // count of 1 shows that it came from disk.
  EXPECT_EQ(log.CountContaining(line), 2);
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(ObraFileManagerTest, NoContentServerMeansNoRequestAndNoEvent) {
  // A plain http address is refused and the earlier setting survives. That setting was Url("/")
  // but reads back as Url(""), so the trailing slash is dropped when it is stored.
  EXPECT_FALSE(ZVCAIModelsManager::SetContentBaseUrl("http://127.0.0.1:1"));
  EXPECT_EQ(ZVCAIModelsManager::ContentBaseUrl(), server_->Url(""));
  // An empty URL is a valid setting meaning no server, whereas the http one above was rejected.
  ASSERT_TRUE(ZVCAIModelsManager::SetContentBaseUrl(""));
  kivo::test::LogCapture log;
  AdspAIModelFilesManagerApple files([this] { return clock_ns_.load(); });
  files.ApplyFiles();
  files.ApplyFiles();
  // The folder is prepared even though no download can follow.
  EXPECT_TRUE(Exists(AdspAIModelFilesManagerApple::BaseFolder() + "/1.0"));
  EXPECT_EQ(log.CountContaining("Setup OBRA File Download"), 2);
  EXPECT_TRUE(StaysFalse([&] { return Requests() > 0 || warnings_->Count() > 0; }));
}

// --- The unpacker on its own.

class ObraZipUtilsTest : public ::testing::Test {
 protected:
  // The archive is written to scratch_, outside the destination's tree, so whatever appears under
  // root_ came from the unpacker.
  bool Unzip(const std::vector<ZipEntry>& entries) {
    const std::string zip = scratch_.path() + "/a.zip";
    EXPECT_TRUE(kivo::test::WriteZip(zip, entries));
    return ObraZipUtils().UnZipFile(zip, dest());
  }
  // Two levels below root_, so that a name such as "../x.bin" would land in root_/d, still inside
  // the temporary folder, where the test can look for it. The fixture does not create this folder.
  std::string dest() const { return root_.path() + "/d/e"; }
  kivo::test::TempDir root_, scratch_;
};

TEST_F(ObraZipUtilsTest, UnpacksFoldersAndOverwritesFiles) {
  ASSERT_EQ(mkdirp(dest().c_str(), 0700), 0);
  // The old file is longer than the new one: overwriting without truncating would leave its tail
  // behind and fail the comparison.
  ASSERT_TRUE(kivo::test::WriteBytes(dest() + "/a.bin", "old contents, longer than the new"));
  // "sub/" is an explicit folder entry, but "sub/deeper" has none, so the unpacker must create
  // missing parents itself.
  ASSERT_TRUE(Unzip({{"a.bin", "new", false}, {"sub/", "", false}, {"sub/deeper/b.bin", std::string(200000, 'z'), false}}));
  EXPECT_EQ(kivo::test::ReadBytes(dest() + "/a.bin"), "new");
  EXPECT_EQ(kivo::test::ReadBytes(dest() + "/sub/deeper/b.bin"), std::string(200000, 'z'));
  // A name with dots that is not a parent reference is fine.
  EXPECT_TRUE(Unzip({{"..a..b", "x", false}}));
  EXPECT_TRUE(Exists(dest() + "/..a..b"));
}

TEST_F(ObraZipUtilsTest, RefusesTheWholeArchiveBeforeWritingAnything) {
  for (const ZipEntry& bad : std::vector<ZipEntry>{{"../x.bin", "x", false},
                                                   {"/tmp/x.bin", "x", false},
                                                   {"a/../../x.bin", "x", false},
                                                   {"C:\\x.bin", "x", false},
                                                   {"link", "/etc/passwd", true}}) {
    // The harmless entry comes first. Its absence afterwards shows that all names are checked
    // before the first byte is written.
    EXPECT_FALSE(Unzip({{"first.bin", "1", false}, bad})) << bad.name;
    EXPECT_FALSE(Exists(dest() + "/first.bin")) << bad.name << ": nothing is written";
    EXPECT_FALSE(Exists(root_.path() + "/d/x.bin")) << bad.name;
    EXPECT_FALSE(Exists(dest() + "/link")) << bad.name;
  }
  EXPECT_FALSE(ObraZipUtils().UnZipFile(scratch_.path() + "/missing.zip", dest()));
  // Begins with the two letters of a zip signature but has no valid structure after them; like a
  // missing file, it must give false.
  ASSERT_TRUE(kivo::test::WriteBytes(scratch_.path() + "/junk.zip", "PK junk"));
  EXPECT_FALSE(ObraZipUtils().UnZipFile(scratch_.path() + "/junk.zip", dest()));
}

}  // namespace
}  // namespace zvmorvik::audio::test
