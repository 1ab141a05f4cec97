/*
 * Packs log files into a zip archive in the caches folder and keeps the log configuration text in
 * the user defaults. Archive building goes file by file through a helper that streams each one
 * into its own entry, and the first failure ends the whole archive. Slicing and copying are passed
 * on to ZVCLog, whose initialisation in turn calls initUploadLog().
 */
#include "base/logfacade/zvc_log_utils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "base/path/zvc_path.h"
#include "platform/app_directories.h"
#include "platform/user_defaults.h"

namespace zvmorvik {

namespace {

constexpr const char* kLogConfigKey = "__KIVO_LOG_CONFIG_DISK__";

bool AddFileToZip(zipFile zip, const std::string& path) {
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  zip_fileinfo info{};
  struct stat st {};
  // If fstat fails, the zeroed structures stay as they are: the entry gets no date and is treated
  // as small.
  if (fstat(fileno(in), &st) == 0) {
    const time_t mtime = st.st_mtime;
    struct tm local;
    localtime_r(&mtime, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    // The entry takes the calendar year, so a tm_year of 124 is stored as 2024.
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  // A plain zip entry holds sizes in 32 bits with 0xFFFFFFFF reserved as a marker, so files of
  // 4,294,967,295 bytes or more need the zip64 form.
  const int zip64 = st.st_size >= 0xFFFFFFFFLL ? 1 : 0;
  const std::string entry = ZVCPath(path).filename();
  bool ok = zipOpenNewFileInZip64(zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) == ZIP_OK;
  if (ok) {
    char piece[16384];
    size_t n;
    while (ok && (n = fread(piece, 1, sizeof(piece), in)) > 0) {
      ok = zipWriteInFileInZip(zip, piece, static_cast<unsigned>(n)) == ZIP_OK;
    }
    // fread returns 0 both at the end of the file and on a read error; ferror tells the two apart.
    ok = !ferror(in) && ok;
    // The close stands before the && so that it runs even when a read or write has already failed.
    ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
  }
  fclose(in);
  return ok;
}

}  // namespace

std::string sliceLogFile(const std::string& suffix, int* result) {
  return ZVCLog::sliceLogFile(suffix, result);
}

std::string copyLogFile(const std::string& suffix, int* result) {
  return ZVCLog::copyLogFile(suffix, result);
}

bool compressFileToZip(const std::vector<std::string>& files, const std::string& name,
                       std::string& zipPath) {
  // The name becomes a file name in the caches folder and nothing else.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    zipPath.clear();
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "compressFileToZip: bad archive name %s",
            name.c_str());
    return false;
  }
  zipPath = kivo::platform::CachesDirectory() + "/" + name + ".zip";
  // Archives carry log files: owner only, like the logs themselves.
  const int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  zipFile zip = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  for (const std::string& file : files) {
    if (!AddFileToZip(zip, file)) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "addFileToZip:%s failed", file.c_str());
      zipClose(zip, nullptr);  // release the handle; the result is still a failure
      return false;
    }
  }
  // Closing writes the archive's central directory, without which it cannot be read normally, so
  // its result decides success. An empty file list still yields an archive without entries.
  return zipClose(zip, nullptr) == ZIP_OK;
}

bool writeLogConfigToDisk(const std::string& config) {
  kivo::platform::UserDefaults::Standard().SetString(kLogConfigKey, config);
  return true;
}

std::string readLogConfigFromDisk() {
  // A key that was never written and a stored empty text both come back as "".
  return kivo::platform::UserDefaults::Standard().GetString(kLogConfigKey).value_or("");
}

std::string getDataReportFilePath() {
  return kivo::platform::LibraryDirectory() + "/datareport.mmap";
}

// ZVCLog::init() calls this inside its call_once, before the appender is opened, so code placed
// here must not call back into init().
void initUploadLog() {}

}  // namespace zvmorvik
