// ZVCMMapFile: one memory-mapped file, used by its owner under the owner's
// lock (nothing here locks in memory). A read-write mapping holds an
// exclusive advisory lock (flock) on the file while open: a second holder,
// in this process or another, fails to open it and goes without. Failures
// log one error line, leave the object closed with error() set, and never
// throw. New files are created 0600.
#ifndef KIVO_BASE_LOGFILE_ZVC_MMAP_FILE_H_
#define KIVO_BASE_LOGFILE_ZVC_MMAP_FILE_H_

#include <cstddef>
#include <cstdint>

#include "base/path/zvc_path.h"

struct ZVCMMapFileParams {
  enum Mode : int32_t { readonly = 1, readwrite = 2, priv = 4 };

  ZVCPath path;
  int32_t flags = 0;
  int64_t offset = 0;
  size_t length = static_cast<size_t>(-1);  // all ones: the whole file
  size_t new_file_size = 0;                 // 0: no file is created
  const void* hint = nullptr;

  void normalize() {}
};

class ZVCMMapFile {
 public:
  ZVCMMapFile() = default;
  ~ZVCMMapFile() { close(); }
  ZVCMMapFile(const ZVCMMapFile&) = delete;
  ZVCMMapFile& operator=(const ZVCMMapFile&) = delete;

  // Opens and maps; no effect when already open.
  void open(const ZVCMMapFileParams& params);
  bool is_open() const { return data_ != nullptr && fd_ >= 0; }
  void close();
  // Read-write shared mappings only: sets the file size and maps it again.
  void resize(size_t new_size);

  char* data() const { return data_; }
  size_t size() const { return size_; }
  int32_t flags() const { return params_.flags; }
  bool error() const { return error_; }
  static size_t alignment();

 private:
  // Closes the descriptor (errno kept), resets to closed with the error set
  // and logs `what`.
  void Fail(const char* what);
  bool MapNow();

  char* data_ = nullptr;
  ZVCMMapFileParams params_;
  size_t size_ = 0;
  int fd_ = -1;
  bool error_ = false;
};

// Maps `path` read-write; a missing file is created with `size` zero bytes
// (their storage allocated now), an existing one is mapped at its own size.
bool zvf_open_mmap_file(const char* path, uint32_t size, ZVCMMapFile& file);
void zvf_close_mmap_file(ZVCMMapFile& file);
bool zvf_is_mmap_file_open_success(const ZVCMMapFile& file);

#endif  // KIVO_BASE_LOGFILE_ZVC_MMAP_FILE_H_
