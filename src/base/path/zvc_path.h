// ZVCPath: a small file-system path value (components plus flags) with the
// usual POSIX queries; ZVCPathIterator walks one directory. Values are not
// shared between threads; the file-system calls are as thread-safe as the
// system's. No query throws or logs: failures answer false, 0 or empty.
// path_normalize and mkdirp are plain C helpers.
#ifndef KIVO_BASE_PATH_ZVC_PATH_H_
#define KIVO_BASE_PATH_ZVC_PATH_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
// A malloc'ed copy of `path` with every run of '/' reduced to one; null for
// a null path or when the copy cannot be allocated. The caller frees it.
char* path_normalize(const char* path);
// Creates `path` and its missing parents with `mode`: 0 on success (also
// when it already exists), -1 on failure.
int mkdirp(const char* path, mode_t mode);
}

class ZVCPath {
 public:
  enum path_type : int32_t { windows_path = 0, posix_path = 1 };

  ZVCPath() = default;
  ZVCPath(const char* text);         // NOLINT: implicit like a text
  ZVCPath(const std::string& text);  // NOLINT
  ZVCPath(const ZVCPath& other) = default;
  ZVCPath(ZVCPath&& other) noexcept = default;
  ZVCPath& operator=(const ZVCPath& other);
  ZVCPath& operator=(ZVCPath&& other) noexcept = default;

  // POSIX: split at '/', absolute when it starts with '/'. Windows: split at
  // '/' and '\', absolute for "X:..." or "\\..." (at least 2 characters).
  void set(const std::string& text, path_type type = posix_path);
  // The text in the requested separator form; the prefix ("/" or "\\")
  // follows the path's own form.
  std::string str(path_type type = posix_path) const;

  size_t length() const { return components_.size(); }
  bool empty() const { return components_.empty(); }
  bool is_absolute() const { return absolute_; }
  bool is_wide() const { return wide_; }
  path_type type() const { return type_; }
  const std::vector<std::string>& components() const { return components_; }

  std::string filename() const;
  // After the last '.' of the file name; empty when it has none.
  std::string extension() const;
  ZVCPath parent_path() const;
  ZVCPath operator/(const ZVCPath& other) const;
  ZVCPath& operator/=(const ZVCPath& other);
  // Compares the components only.
  bool operator==(const ZVCPath& other) const { return components_ == other.components_; }
  bool operator!=(const ZVCPath& other) const { return !(*this == other); }

  // The canonical absolute path (links and dots resolved); empty on failure.
  ZVCPath make_absolute() const;
  static ZVCPath getcwd();

  bool exists() const;
  bool is_file() const;
  bool is_directory() const;
  // The path itself is a symbolic link (not followed).
  bool is_symlink() const;
  // A regular file's size, or the total size of the regular files below a
  // directory (all levels; links below it are skipped, not followed).
  uint64_t file_size() const;
  std::vector<ZVCPath> childs() const;
  int64_t last_modified_time() const;
  int64_t last_access_time() const;
  int64_t last_status_change_time() const;
  int64_t creation_time() const { return last_status_change_time(); }
  bool remove_file() const;
  bool resize_file(size_t size) const;
  // mkdirp(str(), 0700); true also when it already exists.
  bool create_directory() const;

 private:
  path_type type_ = posix_path;
  bool wide_ = false;
  bool absolute_ = false;
  std::vector<std::string> components_;
};

std::ostream& operator<<(std::ostream& os, const ZVCPath& path);

// Walks the entries of one directory ("." and ".." skipped). The directory
// handle is shared by the iterators made with next() and closed once, by
// the last of them. One thread per iterator.
class ZVCPathIterator {
 public:
  explicit ZVCPathIterator(const ZVCPath& dir);
  // Adopts `handle` (an open directory of `dir`); it is closed by the
  // iterators, never by the caller.
  ZVCPathIterator(const ZVCPath& dir, DIR* handle);

  bool valid() const { return handle_ != nullptr; }
  const ZVCPath& path() const { return path_; }
  // An iterator sharing the handle, moved to the next entry.
  ZVCPathIterator next() const;

 private:
  ZVCPathIterator(const ZVCPath& dir, std::shared_ptr<DIR> handle);
  void fetch();

  std::shared_ptr<DIR> handle_;
  ZVCPath path_;
};

#endif  // KIVO_BASE_PATH_ZVC_PATH_H_
