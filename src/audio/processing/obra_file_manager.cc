/*
 * Gets a set of model files onto disk and passes their folder and names to a callback after
 * signature verification. ApplyFiles starts the work; GetAiModulesFileList uses a verified local
 * set or starts a download, which ends in OnDownloaded. That method unpacks the archive, schedules
 * another attempt through the message loop, or reports failure, with one counter for failed
 * requests and one for failed unpacking. The content server setting is shared by the whole
 * process, and while it is empty no download starts and the callback is not called.
 */
#include "audio/processing/obra_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "audio/processing/audio_3a_processor_adsp.h"
#include "base/log/zvc_log.h"
#include "base/path/zvc_path.h"
#include "platform/app_directories.h"

namespace zvmorvik::audio {
namespace {

constexpr char kThreadName[] = "ZVCAIModelsManager thread";
constexpr char kArchiveName[] = "/OBRA.zip";
constexpr unsigned kMaxEntryName = 4096;

std::mutex& SettingsMutex() {
  // A function-local static is built on first use, so callers do not depend on the initialisation
  // order of other globals.
  static std::mutex mutex;
  return mutex;
}
std::string& BaseUrlSetting() {
  static auto* url = new std::string;  // never destroyed
  return *url;
}

// An entry may only name a place inside the destination: relative, no ".."
// component (either separator counts, as archives from other systems use
// '\'), no drive letter, no NUL.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  if (name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Compares whole components: "a/../b" is refused, while "a..b/c" passes. A trailing separator
  // leaves an empty last part, which is accepted because directory entries end that way.
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// Unix "made by" host with S_IFLNK in the high attribute bits.
bool IsSymlinkEntry(const unz_file_info64& info) {
  const unsigned host = static_cast<unsigned>(info.version >> 8);
  // For example, attributes of 0xA1FF0000 give mode 0xA1FF, which S_ISLNK recognises as a link.
  const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
  return host == 3 && S_ISLNK(mode);
}

bool CurrentEntryName(unzFile zip, unz_file_info64* info, std::string* name) {
  char buf[kMaxEntryName];
  if (unzGetCurrentFileInfo64(zip, info, buf, sizeof(buf), nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  // size_filename is the full length even when the buffer held less, so an overlong name is
  // refused instead of being used cut short.
  if (info->size_filename >= sizeof(buf)) return false;
  // Assigned by length, so an embedded NUL stays in the string and IsSafeEntryName can find it.
  name->assign(buf, info->size_filename);
  return true;
}

bool WriteFully(int fd, const char* data, size_t size) {
  // write may take only part of the data, so the loop moves on by what was accepted. An
  // interrupted call is repeated; a result of 0 counts as failure, which prevents an endless loop.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the current entry to `path` (replacing a file there, never
// following a link in its place).
bool ExtractCurrent(unzFile zip, const std::string& path) {
  if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
  // Written under a per-process name and renamed into place: a model file
  // another process of the same data folder reads is replaced whole.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  // O_NOFOLLOW makes the open fail if the temporary name is a link, and O_TRUNC empties a leftover
  // from an earlier run with the same process id.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  static constexpr unsigned kPiece = 64 * 1024;
  std::vector<char> buf(kPiece);
  while (ok) {
    const int n = unzReadCurrentFile(zip, buf.data(), kPiece);
    if (n == 0) break;
    ok = n > 0 && WriteFully(fd, buf.data(), static_cast<size_t>(n));
  }
  // The close stands before "&& ok" so that it runs even after a failed read or write.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  // A bad CRC shows at close.
  ok = unzCloseCurrentFile(zip) == UNZ_OK && ok;
  // The temporary file is in the target's own folder, so the rename stays on one file system and
  // swaps the file in one step. On failure the old file at the path is untouched.
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

// --- ObraZipUtils

bool ObraZipUtils::UnZipFile(const std::string& zip_path, const std::string& dest_dir) const {
  unzFile zip = unzOpen64(zip_path.c_str());
  if (zip == nullptr) return false;
  // Every name is checked before anything is written.
  bool ok = true;
  int rc = unzGoToFirstFile(zip);
  for (; ok && rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    std::string name;
    ok = CurrentEntryName(zip, &info, &name) && IsSafeEntryName(name) && !IsSymlinkEntry(info);
    if (!ok) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "model archive entry refused: [%s]", name.c_str());
    }
  }
  // Any stop other than the end of the list means the directory could not be read through, so
  // nothing is unpacked.
  ok = ok && rc == UNZ_END_OF_LIST_OF_FILE;
  // After a failed first pass rc starts at the end marker and the loop does not run.
  for (rc = ok ? unzGoToFirstFile(zip) : UNZ_END_OF_LIST_OF_FILE; ok && rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    std::string name;
    ok = CurrentEntryName(zip, &info, &name);
    if (!ok) break;
    const std::string path = dest_dir + "/" + name;
    // Calling back() relies on the first pass, which refused empty names. An entry ending in a
    // separator is a folder and has no content to write.
    if (name.back() == '/' || name.back() == '\\') {
      ok = mkdirp(path.c_str(), 0700) == 0;
      continue;
    }
    // Parents are created for each file, as an archive need not list its folders first. Files
    // written before a later entry fails remain in dest_dir.
    const std::string parent = ZVCPath(path).parent_path().str();
    ok = (parent.empty() || mkdirp(parent.c_str(), 0700) == 0) && ExtractCurrent(zip, path);
  }
  ok = ok && rc == UNZ_END_OF_LIST_OF_FILE;
  unzClose(zip);
  return ok;
}

// --- ZVCAIModelsManager

std::shared_ptr<ZVCAIModelsManager> ZVCAIModelsManager::Create(MessageLoop::SteadyNsSource clock) {
  return std::shared_ptr<ZVCAIModelsManager>(new ZVCAIModelsManager(std::move(clock)));
}

ZVCAIModelsManager::ZVCAIModelsManager(MessageLoop::SteadyNsSource clock)
    : loop_(clock ? MessageLoop::CreateWithClockForTesting(kThreadName, std::move(clock))
                  : MessageLoop::Create(kThreadName)) {}

ZVCAIModelsManager::~ZVCAIModelsManager() {
  loop_->Quit();
  loop_.reset();
}

bool ZVCAIModelsManager::SetContentBaseUrl(const std::string& base_url) {
  std::string url = base_url;
  // Cuts a single trailing slash. An empty address is accepted and turns downloads off; a refused
  // one leaves the earlier setting in place.
  if (!url.empty() && url.back() == '/') url.pop_back();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // is case-sensitive: an upper-case scheme is refused.
  if (!url.empty() && url.rfind("https://", 0) != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "model content server refused: not an https URL");
    return false;
  }
  std::lock_guard<std::mutex> lock(SettingsMutex());
  BaseUrlSetting() = url;
  return true;
}

std::string ZVCAIModelsManager::ContentBaseUrl() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  // Returns a copy made under the lock, so a later change does not affect a download already being
  // set up.
  return BaseUrlSetting();
}

bool ZVCAIModelsManager::SetSignPublicKey(const std::string& point) {
  return ZVCAIModelsSignVerify::SetPublicKey(point);
}

// Also creates the version folder when it is missing, which gives the download a place to write. A
// folder just created cannot hold a signature yet, hence the immediate false.
bool ZVCAIModelsManager::IsObraSignExist(const std::string& base) {
  const ZVCPath dir(base + "/" + kVersion);
  if (!dir.exists()) {
    dir.create_directory();
    return false;
  }
  return ZVCPath(base + "/" + kVersion + "/" + ZVCAIModelsSignVerify::kSignFileName).is_file();
}

void ZVCAIModelsManager::GetAiModulesFileList(const std::string& base, Callback callback) {
  const std::string dir = base + "/" + kVersion;
  if (!IsObraSignExist(base)) {
    DownloadOBRAZipAndUnzipFile(dir, std::move(callback));
    return;
  }
  std::vector<std::string> names;
  // Being on disk is not enough: the set is verified on every call. When it passes, the callback
  // runs right here, before this method returns.
  if (sign_verify_.verify_en_file(dir + "/", names)) {
    if (callback) callback(0, dir + "/", names);
    return;
  }
  // A damaged or altered set is never handed on: clear it and fetch anew.
  for (const ZVCPath& child : ZVCPath(dir + "/").childs()) child.remove_file();
  DownloadOBRAZipAndUnzipFile(dir, std::move(callback));
}

void ZVCAIModelsManager::DownloadOBRAZipAndUnzipFile(const std::string& dir, Callback callback) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "Setup OBRA File Download \n");
  const std::string base_url = ContentBaseUrl();
  // No content server configured: nothing leaves the machine.
  if (base_url.empty()) return;
  const std::string archive = dir + kArchiveName;
  // A pending download does not keep the manager alive; a result that arrives after its
  // destruction is ignored.
  std::weak_ptr<ZVCAIModelsManager> weak = weak_from_this();
  download_.downloadFile(base_url + kArchivePath, archive,
                         [weak, dir, archive, callback = std::move(callback)](
                             int result, ZVCopyOnWriteBuffer&, const std::map<std::string, std::string>&) {
                           if (auto self = weak.lock()) self->OnDownloaded(result, dir, archive, callback);
                         });
}

void ZVCAIModelsManager::OnDownloaded(int result, const std::string& dir, const std::string& archive,
                                      const Callback& callback) {
  if (result != 0) {
    // The first three failed requests each schedule a retry, after 1, 2 and 3 times kRetryStepMs.
    // The fourth finds the count at 3 and reports the failure instead.
    if (download_failed_times_.load() > 2) {
      // The text says "unzip" for a failed request too; hosts may match it.
      RaiseObraLoadFailed(", obra file unzip failed, request result:" + std::to_string(result));
      return;
    }
    // The retry is on the loop's clock before the failure is counted, so
    // whoever sees the count also finds the retry already due at its time.
    // One download runs at a time, so nothing else counts in between.
    const int32_t n = download_failed_times_.load() + 1;
    RetryLater(n * kRetryStepMs, dir, callback);
    download_failed_times_.store(n);
    return;
  }
  // A completed request ends the run of failures, so the next one starts again at the shortest
  // delay.
  download_failed_times_.store(0);
  if (zip_.UnZipFile(archive, dir)) {
    std::remove(archive.c_str());
    unzip_failed_times_.store(0);
    std::vector<std::string> names;
    if (sign_verify_.verify_en_file(dir, names) && callback) callback(0, dir + "/", names);
    return;
  }
  // fetch_add returns the old value, so n includes this failure. The first two fetch the archive
  // again without delay; the third reports and clears the count, giving a later call its full
  // number of attempts.
  const int32_t n = unzip_failed_times_.fetch_add(1) + 1;
  if (n > 2) {
    RaiseObraLoadFailed(", obra file unzip failed, unzip times:" + std::to_string(n));
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "Unzip Obra File Failed  unzip_failed_times_ %d\n", n);
    unzip_failed_times_.store(0);
    return;
  }
  // A delay of 0 still goes through the loop, so the new download is posted, not started from
  // inside this completion handler.
  RetryLater(0, dir, callback);
}

void ZVCAIModelsManager::RetryLater(int delay_ms, const std::string& dir, const Callback& callback) {
  // The task owns copies of dir and callback but only a weak pointer to the manager, so a waiting
  // retry does nothing once the manager is gone.
  std::weak_ptr<ZVCAIModelsManager> weak = weak_from_this();
  loop_->PostDelayTask(delay_ms, [weak, dir, callback] {
    if (auto self = weak.lock()) self->DownloadOBRAZipAndUnzipFile(dir, callback);
  });
}

// --- AdspAIModelFilesManagerApple

AdspAIModelFilesManagerApple::AdspAIModelFilesManagerApple(MessageLoop::SteadyNsSource clock)
    : clock_(std::move(clock)) {}

AdspAIModelFilesManagerApple::~AdspAIModelFilesManagerApple() = default;

std::string AdspAIModelFilesManagerApple::BaseFolder() {
  const std::string documents = kivo::platform::DocumentsDirectory();
  // Without this check the result would be a path directly under the file system root; ApplyFiles
  // treats the empty string as a reason to stop.
  if (documents.empty()) return {};
  return documents + "/morvik/ai_audio_enhancement";
}

void AdspAIModelFilesManagerApple::ApplyFiles() {
  // Kept between calls because downloads and retries hold it only weakly, and so the failure
  // counts carry over.
  if (!manager_) manager_ = ZVCAIModelsManager::Create(clock_);
  const std::string base = BaseFolder();
  if (base.empty()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "no documents folder: model files not applied");
    return;
  }
  // The lambda captures nothing, so it does not depend on this object's lifetime. The result code
  // is ignored because the manager calls back only with 0.
  manager_->GetAiModulesFileList(base, [](int32_t, const std::string& folder, const std::vector<std::string>& names) {
    Audio3aProcessorAdsp::SetModelsFiles(folder, names);
  });
}

// Releasing the manager cancels the effect of waiting retries, whose weak pointers no longer lock;
// the next ApplyFiles makes a new one with its counts at their initial values.
void AdspAIModelFilesManagerApple::Reset() { manager_.reset(); }

}  // namespace zvmorvik::audio
