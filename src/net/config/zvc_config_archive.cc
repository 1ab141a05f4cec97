/*
 * Copies one named top-level entry out of a zip archive into a file, using minizip. The name is
 * checked first, then the archive's entries are walked until one matches exactly, and its bytes
 * are streamed to a temporary file beside the target. A rename puts that file in place only after
 * the size, checksum, flush and close have all succeeded, so a failed run leaves an earlier output
 * file as it was.
 */
#include "net/config/zvc_config_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zvmorvik {
namespace {

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// Repeats until all bytes are out, since write may take only part of the data or be interrupted by
// a signal.
bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the current entry into `out_path`; the file is complete or absent.
ArchiveResult ReadCurrent(unzFile zip, const std::string& out_path, size_t max_size) {
  if (unzOpenCurrentFile(zip) != UNZ_OK) return ArchiveResult::kBadEntry;
  std::string pattern = out_path + ".XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    unzCloseCurrentFile(zip);
    return ArchiveResult::kWriteFailed;
  }
  ArchiveResult result = ArchiveResult::kOk;
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    int n = unzReadCurrentFile(zip, buf.data(), static_cast<unsigned>(buf.size()));
    if (n == 0) break;
    if (n < 0) {
      result = ArchiveResult::kBadEntry;
      break;
    }
    total += static_cast<size_t>(n);
    // Counts the bytes really unpacked, because the size in the entry's header is only a claim.
    // Exactly max_size bytes still pass.
    if (total > max_size) {
      result = ArchiveResult::kBadEntry;
      break;
    }
    if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) {
      result = ArchiveResult::kWriteFailed;
      break;
    }
  }
  // The CRC is checked when the entry is closed after a full read.
  if (unzCloseCurrentFile(zip) != UNZ_OK && result == ArchiveResult::kOk) {
    result = ArchiveResult::kBadEntry;
  }
  bool closed = ::fsync(fd) == 0;
  // The close call stands first so that the descriptor is released even when fsync failed.
  closed = ::close(fd) == 0 && closed;
  if (result == ArchiveResult::kOk && !closed) result = ArchiveResult::kWriteFailed;
  if (result == ArchiveResult::kOk && ::rename(temp.data(), out_path.c_str()) != 0) {
    result = ArchiveResult::kWriteFailed;
  }
  if (result != ArchiveResult::kOk) ::unlink(temp.data());
  return result;
}

}  // namespace

ArchiveResult ExtractArchiveEntry(const std::string& zip_path, const std::string& entry,
                                  const std::string& out_path, size_t max_size) {
  if (!IsPlainName(entry)) return ArchiveResult::kNoEntry;
  unzFile zip = unzOpen64(zip_path.c_str());
  if (zip == nullptr) return ArchiveResult::kCannotOpen;
  ArchiveResult result = ArchiveResult::kNoEntry;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    char name[512];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) {
      continue;
    }
    // The length test must come first: minizip leaves a name that fills the buffer unterminated,
    // so strlen could run past it. The strlen comparison refuses names with an embedded null.
    if (info.size_filename >= sizeof(name) || std::strlen(name) != info.size_filename ||
        entry != name) {
      continue;
    }
    result = info.uncompressed_size > max_size ? ArchiveResult::kBadEntry
                                               : ReadCurrent(zip, out_path, max_size);
    break;
  }
  unzClose(zip);
  return result;
}

}  // namespace zvmorvik
