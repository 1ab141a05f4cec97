#include "base/logfile/zvc_mmap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/zvc_log.h"

namespace {

// Mapped cache files hold log lines (user ids, server addresses): owner only.
constexpr mode_t kFileMode = 0600;

}  // namespace

void ZVCMMapFile::Fail(const char* what) {
  const int saved_errno = errno;
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  fd_ = -1;
  size_ = 0;
  params_ = ZVCMMapFileParams();
  error_ = true;
  zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s", what);
  errno = saved_errno;
}

void ZVCMMapFile::open(const ZVCMMapFileParams& params) {
  if (is_open()) return;
  params_ = params;
  error_ = false;
  const bool readwrite = params.flags == ZVCMMapFileParams::readwrite;
  int oflags = (readwrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (readwrite && params.new_file_size != 0) oflags |= O_CREAT;
  fd_ = ::open(params.path.str().c_str(), oflags, kFileMode);
  if (fd_ < 0) {
    // The map step of a failed open fails as well; both are reported.
    Fail("failed opening file");
    Fail("failed mapping file");
    return;
  }
  // A shared writable mapping belongs to one holder at a time: another
  // process (or another holder here) resizing the file under it would turn
  // the next store into SIGBUS. The lock is taken before any truncation and
  // released with the descriptor; whoever finds it taken goes without the
  // mapping.
  if (readwrite && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    Fail("file is in use by another process");
    return;
  }
  // File data protection classes do not exist here: nothing to relax.
  if (readwrite && params.new_file_size != 0 &&
      (ftruncate(fd_, 0) != 0 || ftruncate(fd_, static_cast<off_t>(params.new_file_size)) != 0)) {
    Fail("failed setting file size");
    return;
  }
  if (params.length == static_cast<size_t>(-1)) {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      Fail("failed querying file size");
      return;
    }
    size_ = static_cast<size_t>(st.st_size);
  } else {
    size_ = params.length;
  }
  if (!MapNow()) Fail("failed mapping file");
}

bool ZVCMMapFile::MapNow() {
  const int prot = params_.flags == ZVCMMapFileParams::readonly ? PROT_READ : PROT_READ | PROT_WRITE;
  const int flags = params_.flags == ZVCMMapFileParams::priv ? MAP_PRIVATE : MAP_SHARED;
  void* hint = const_cast<void*>(params_.hint);
  void* at = mmap(hint, size_, prot, flags, fd_, static_cast<off_t>(params_.offset));
  if (at == MAP_FAILED && hint != nullptr) {
    params_.hint = nullptr;
    at = mmap(nullptr, size_, prot, flags, fd_, static_cast<off_t>(params_.offset));
  }
  if (at == MAP_FAILED) return false;
  data_ = static_cast<char*>(at);
  return true;
}

void ZVCMMapFile::close() {
  if (data_ == nullptr && fd_ < 0) return;
  bool failed = false;
  if (data_ != nullptr && munmap(data_, size_) != 0) failed = true;
  if (fd_ >= 0 && ::close(fd_) != 0) failed = true;
  data_ = nullptr;
  fd_ = -1;
  size_ = 0;
  params_ = ZVCMMapFileParams();
  error_ = failed;
}

void ZVCMMapFile::resize(size_t new_size) {
  if (!is_open() || params_.flags != ZVCMMapFileParams::readwrite ||
      static_cast<int64_t>(new_size) <= params_.offset) {
    return;
  }
  if (munmap(data_, size_) != 0) {
    Fail("failed unmapping file");
    return;
  }
  data_ = nullptr;
  if (ftruncate(fd_, static_cast<off_t>(new_size)) != 0) {
    Fail("failed resizing mapped file");
    return;
  }
  size_ = new_size;
  if (!MapNow()) Fail("failed mapping file");
}

size_t ZVCMMapFile::alignment() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool zvf_open_mmap_file(const char* path, uint32_t size, ZVCMMapFile& file) {
  if (path == nullptr || strnlen(path, 128) == 0 || size == 0) return false;
  if (file.is_open()) {
    zvf_close_mmap_file(file);
    if (file.is_open()) return false;
  }
  ZVCMMapFileParams params;
  params.path = ZVCPath(path);
  params.flags = ZVCMMapFileParams::readwrite;
  const bool is_new = !params.path.exists();
  if (is_new) params.new_file_size = size;
  file.open(params);
  if (is_new && file.is_open()) {
    // Allocate the storage now, so that a full disk shows here rather than
    // as a fault on a later store into the mapping.
    bool filled = false;
    if (FILE* fp = fopen(path, "r+b")) {
      static const char kZeros[4096] = {};
      size_t left = size;
      while (left > 0) {
        const size_t n = left < sizeof(kZeros) ? left : sizeof(kZeros);
        if (fwrite(kZeros, 1, n, fp) != n) break;
        left -= n;
      }
      filled = left == 0 && fflush(fp) == 0;
      filled = (fclose(fp) == 0) && filled;
    }
    if (!filled) {
      file.close();
      remove(path);
      return false;
    }
  }
  return file.is_open();
}

void zvf_close_mmap_file(ZVCMMapFile& file) {
  if (file.is_open()) file.close();
}

bool zvf_is_mmap_file_open_success(const ZVCMMapFile& file) { return file.is_open(); }
