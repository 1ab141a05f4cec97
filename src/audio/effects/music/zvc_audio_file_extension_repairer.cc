/*
 * Finds a path under which an extensionless local file appears with an extension, by hard-linking
 * it into a private temporary folder. A request for the repaired path checks the raw path,
 * resolves a symbolic link, creates the hard link and remembers it for later requests. Whenever a
 * step fails, the raw path is returned instead, so callers get a path either way. The link is
 * deleted before its folder.
 */
#include "audio/effects/music/zvc_audio_file_extension_repairer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/log/zvc_log.h"
#include "platform/app_directories.h"

namespace zvmorvik::audio {

namespace {

constexpr char kTag[] = "AudioEngine:";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Trailing slashes are dropped first, so "/a/song/" gives "song". The root "/" gives an empty
// name, which the link creation refuses.
std::string LastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

ZVCAudioFileExtensionRepairer::ZVCAudioFileExtensionRepairer(const std::string& path) : raw_file_path_(path) {}

ZVCAudioFileExtensionRepairer::~ZVCAudioFileExtensionRepairer() {
  // rmdir removes only an empty folder, so the link has to go first.
  deleteHardLinkFile();
  if (!link_folder_.empty()) ::rmdir(link_folder_.c_str());
}

void ZVCAudioFileExtensionRepairer::setRawFilePath(const std::string& path) {
  // Setting the same path again keeps the existing link usable. After a change the folder stays
  // and serves the next link.
  if (path == raw_file_path_) return;
  raw_file_path_ = path;
  deleteHardLinkFile();
}

std::string ZVCAudioFileExtensionRepairer::repairedFilePath() {
  return needRepair(raw_file_path_) ? repairRawFilePath() : raw_file_path_;
}

std::string ZVCAudioFileExtensionRepairer::repairRawFilePath() {
  // Only a successful link is remembered; after a failure the next call tries again.
  if (!hard_link_file_path_.empty()) return hard_link_file_path_;
  return repairFilePathInternal();
}

bool ZVCAudioFileExtensionRepairer::isValidFilePath(const std::string& path) {
  if (path.empty() || StartsWith(path, "http") || StartsWith(path, "https")) return false;
  if (path.front() != '/') return false;
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
  // does not.
  return ::lstat(path.c_str(), &st) == 0;
}

bool ZVCAudioFileExtensionRepairer::needRepair(const std::string& path) {
  return isValidFilePath(path) && !std::filesystem::path(path).has_extension();
}

bool ZVCAudioFileExtensionRepairer::canDelete(const std::string& path) {
  if (!isValidFilePath(path)) return false;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Deleting an entry needs write and search permission on its folder, not on the file.
  return ::access(folder.empty() ? "/" : folder.c_str(), W_OK | X_OK) == 0;
}

std::string ZVCAudioFileExtensionRepairer::repairFilePathInternal() {
  const std::string regular = convertToRegularFile(raw_file_path_);
  // An empty result, a relative link target and a target that already has an extension all fail
  // this check, and the raw path is used as it is.
  if (!needRepair(regular)) return raw_file_path_;
  const std::string link = createHardLinkFileWithExtension(regular);
  if (link.empty()) return raw_file_path_;
  hard_link_file_path_ = link;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s repair file, file path details[%s to %s]", kTag,
          raw_file_path_.c_str(), link.c_str());
  return link;
}

std::string ZVCAudioFileExtensionRepairer::convertToRegularFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return path;
  if (S_ISLNK(st.st_mode)) return removeSymbolicLink(path);
  return "";
}

std::string ZVCAudioFileExtensionRepairer::removeSymbolicLink(const std::string& path) {
  // Reads the link's destination; nothing is removed.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s remove symbolic link of file[%s] failed[error code:%ld]",
            kTag, path.c_str(), static_cast<long>(ec.value()));
    return "";
  }
  // The target is returned exactly as stored in the link, so it may be relative.
  return target.string();
}

std::string ZVCAudioFileExtensionRepairer::createHardLinkFileWithExtension(const std::string& path) {
  const std::string name = LastPathComponent(path);
  if (name.empty() || name == "/") return "";
  if (link_folder_.empty()) {
    const std::string temporary = kivo::platform::TemporaryDirectory();
    if (temporary.empty()) return "";
    std::string pattern = temporary + "/link-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
              "%s create hard link file failed[error code:%ld], file path details[%s to %s]", kTag,
              static_cast<long>(errno), path.c_str(), pattern.c_str());
      return "";
    }
    // Stored only after success, so a failed attempt is repeated on the next call and the
    // destructor never removes a folder that was not made.
    link_folder_ = buffer.data();
  }
  const std::string directory = link_folder_ + "/";
  // "/m/song" becomes "song_jq_link.mp3" in the private folder. An entry left under that name is
  // unlinked first, because linkat fails when the new name exists.
  const std::string link = directory + name + "_jq_link.mp3";
  ::unlink(link.c_str());
  // linkat without AT_SYMLINK_FOLLOW links the file itself, never what a
  // symbolic link put in its place would point to.
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, link.c_str(), 0) != 0) {
    // Hard links cannot cross file systems, so a file on another volume ends up here and is read
    // through its raw path.
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
            "%s create hard link file failed[error code:%ld], file path details[%s to %s]", kTag,
            static_cast<long>(errno), path.c_str(), link.c_str());
    return "";
  }
  return link;
}

void ZVCAudioFileExtensionRepairer::deleteFile(const std::string& path) {
  // A link that has already disappeared fails this check and is skipped without a warning.
  if (!canDelete(path)) return;
  if (::unlink(path.c_str()) != 0) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s delete file[path:%s] failed[error code:%ld]", kTag,
            path.c_str(), static_cast<long>(errno));
  }
}

void ZVCAudioFileExtensionRepairer::deleteHardLinkFile() {
  if (hard_link_file_path_.empty()) return;
  deleteFile(hard_link_file_path_);
  // Cleared even when the deletion failed, so that the next repair creates a link for the current
  // raw path.
  hard_link_file_path_.clear();
}

}  // namespace zvmorvik::audio
