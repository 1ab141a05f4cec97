// ZVCAudioFileExtensionRepairer: gives a local music file without an
// extension a hard link with one ("<name>_jq_link.mp3"), so that the media
// layer can tell its type. The link lives in a folder of its own inside the
// process's private temporary folder (two repairers of one file never touch
// each other's link) and is removed with the repairer or when the raw path
// changes.
// Used by one thread at a time (its reader's).
#pragma once

#include <string>

namespace zvmorvik::audio {

class ZVCAudioFileExtensionRepairer {
 public:
  explicit ZVCAudioFileExtensionRepairer(const std::string& path);
  ~ZVCAudioFileExtensionRepairer();
  ZVCAudioFileExtensionRepairer(const ZVCAudioFileExtensionRepairer&) = delete;
  ZVCAudioFileExtensionRepairer& operator=(const ZVCAudioFileExtensionRepairer&) = delete;

  // Stores a different path and deletes the current hard link.
  void setRawFilePath(const std::string& path);
  const std::string& rawFilePath() const { return raw_file_path_; }
  // The hard link when the raw path needs one (made on first need), else
  // the raw path.
  std::string repairedFilePath();
  const std::string& hardLinkFilePath() const { return hard_link_file_path_; }

  // Not empty, starting with neither "http" nor "https", absolute, existing.
  static bool isValidFilePath(const std::string& path);
  // Valid and without an extension.
  static bool needRepair(const std::string& path);
  // Valid and deletable (its folder is writable).
  static bool canDelete(const std::string& path);

 private:
  std::string repairRawFilePath();
  std::string repairFilePathInternal();
  // The path itself for a regular file, the destination for a symbolic
  // link, else "".
  std::string convertToRegularFile(const std::string& path);
  std::string removeSymbolicLink(const std::string& path);
  std::string createHardLinkFileWithExtension(const std::string& path);
  void deleteFile(const std::string& path);
  void deleteHardLinkFile();

  std::string raw_file_path_;
  std::string hard_link_file_path_;
  std::string link_folder_;  // this repairer's folder, made on first link
};

}  // namespace zvmorvik::audio
