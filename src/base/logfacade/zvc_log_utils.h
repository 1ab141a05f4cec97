// Log-file services for native code: cutting or copying the current log
// file, zip archives for upload, the uploader's persisted configuration and
// the data-report cache path. Every function may be called from any thread.
#ifndef KIVO_BASE_LOGFACADE_ZVC_LOG_UTILS_H_
#define KIVO_BASE_LOGFACADE_ZVC_LOG_UTILS_H_

#include <string>
#include <vector>

namespace zvmorvik {

// ZVCLog::sliceLogFile / ZVCLog::copyLogFile.
std::string sliceLogFile(const std::string& suffix, int* result);
std::string copyLogFile(const std::string& suffix, int* result);
// Packs `files` (each under its file name, without folders) into
// "<caches>/<name>.zip" (zipPath). False when the archive cannot be created,
// a file cannot be added, or `name` holds a separator or "..".
bool compressFileToZip(const std::vector<std::string>& files, const std::string& name,
                       std::string& zipPath);
// The log uploader's configuration under "__KIVO_LOG_CONFIG_DISK__" of the
// standard user defaults.
bool writeLogConfigToDisk(const std::string& config);
std::string readLogConfigFromDisk();
// "<library>/datareport.mmap".
std::string getDataReportFilePath();
void initUploadLog();

}  // namespace zvmorvik

#endif  // KIVO_BASE_LOGFACADE_ZVC_LOG_UTILS_H_
