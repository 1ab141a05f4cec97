/*
 * Breaks path text into components plus an absolute flag, and joins them again into text whenever
 * a system call needs it. Joining, parents and file names therefore work on the component list
 * alone and touch no disk, while the queries ask the system afresh on each call and cache nothing.
 * Directory walks come in two forms: a full listing in one vector, and iterators that advance one
 * shared directory handle.
 */
#include "base/path/zvc_path.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace {

bool StatPath(const ZVCPath& path, struct stat* st) {
  return ::stat(path.str().c_str(), st) == 0;
}

// Empty pieces are dropped, so leading, doubled and trailing separators leave no trace: "/a//b/"
// gives "a" and "b". The caller has to record a leading separator itself.
void SplitInto(const std::string& text, const char* separators,
               std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find_first_of(separators, start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > start) out.emplace_back(text.substr(start, stop - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

extern "C" {

char* path_normalize(const char* path) {
  if (path == nullptr) return nullptr;
  const size_t len = strlen(path);
  char* out = static_cast<char*>(malloc(len + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    // Compares with the last character written, not the last one read, so a run of any length
    // shrinks to one slash; a trailing slash stays, as in "a//b/" to "a/b/".
    if (path[i] == '/' && o > 0 && out[o - 1] == '/') continue;
    out[o++] = path[i];
  }
  out[o] = '\0';
  return out;
}

int mkdirp(const char* path, mode_t mode) {
  if (path == nullptr) return -1;
  char* normal = path_normalize(path);
  if (normal == nullptr) return -1;
  int result = 0;
  char* slash = strrchr(normal, '/');
  // Recurses on the text before the last slash, so parents are made first. A slash at index 0 ends
  // the recursion: cutting there would leave an empty path, which mkdir rejects. For "/a/b" the
  // calls make "/a", then "/a/b".
  if (slash != nullptr && slash != normal) {
    *slash = '\0';
    result = mkdirp(normal, mode);
    *slash = '/';
  }
  // EEXIST counts as success, which existing parents rely on, and so does "a/b/", where the
  // recursion has already made "a/b".
  if (result == 0 && ::mkdir(normal, mode) != 0 && errno != EEXIST) result = -1;
  free(normal);
  return result;
}

}  // extern "C"

ZVCPath::ZVCPath(const char* text) { set(text != nullptr ? std::string(text) : std::string()); }

ZVCPath::ZVCPath(const std::string& text) { set(text); }

ZVCPath& ZVCPath::operator=(const ZVCPath& other) {
  type_ = other.type_;
  components_ = other.components_;
  absolute_ = other.absolute_;
  return *this;
}

void ZVCPath::set(const std::string& text, path_type type) {
  type_ = type;
  components_.clear();
  if (type == windows_path) {
    SplitInto(text, "/\\", components_);
    // The cast matters because isalpha is undefined for negative char values. "C:\x" keeps its
    // drive as component "C:", but the leading "\\" of "\\srv\x" survives only as this flag.
    absolute_ = text.size() >= 2 &&
                ((std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') ||
                 (text[0] == '\\' && text[1] == '\\'));
  } else {
    SplitInto(text, "/", components_);
    absolute_ = !text.empty() && text[0] == '/';
  }
}

// The prefix depends on the stored form, the separator on the argument. A Windows "C:\a" has a
// colon in its first component and gets no prefix, so the POSIX form is "C:/a"; "\\srv\x" gets its
// "\\" back.
std::string ZVCPath::str(path_type type) const {
  std::string out;
  if (absolute_) {
    if (type_ == posix_path) {
      out = "/";
    } else if (components_.empty() || components_[0].find(':') == std::string::npos) {
      out = "\\\\";
    }
  }
  const char separator = type == posix_path ? '/' : '\\';
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) out += separator;
    out += components_[i];
  }
  return out;
}

std::string ZVCPath::filename() const { return components_.empty() ? std::string() : components_.back(); }

std::string ZVCPath::extension() const {
  const std::string name = filename();
  // Only the last dot counts: "a.tar.gz" gives "gz", ".rc" gives "rc", and "a." gives an empty
  // text.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

ZVCPath ZVCPath::parent_path() const {
  ZVCPath parent;
  parent.absolute_ = absolute_;
  if (components_.empty()) {
    // Going up from "a" gives the empty path, and from there "..". An absolute path without
    // components is the root and stays its own parent.
    if (!absolute_) parent.components_.emplace_back("..");
  } else {
    parent.components_.assign(components_.begin(), components_.end() - 1);
  }
  return parent;
}

ZVCPath ZVCPath::operator/(const ZVCPath& other) const {
  ZVCPath result(*this);
  result /= other;
  return result;
}

ZVCPath& ZVCPath::operator/=(const ZVCPath& other) {
  // Only components are taken over; the right side's absolute flag is ignored, so "/a" joined with
  // "/b" is "/a/b".
  components_.insert(components_.end(), other.components_.begin(), other.components_.end());
  return *this;
}

ZVCPath ZVCPath::make_absolute() const {
  char resolved[PATH_MAX];
  // realpath needs the path to exist, so a missing file also gives the empty path.
  if (::realpath(str().c_str(), resolved) == nullptr) return ZVCPath();
  return ZVCPath(resolved);
}

ZVCPath ZVCPath::getcwd() {
  char buf[1024];
  // The leading "::" picks the system call; the bare name would find this static member. A
  // directory name that does not fit the buffer fails and gives the empty path.
  if (::getcwd(buf, sizeof(buf)) == nullptr) return ZVCPath();
  return ZVCPath(buf);
}

bool ZVCPath::exists() const {
  struct stat st;
  return StatPath(*this, &st);
}

bool ZVCPath::is_file() const {
  struct stat st;
  return StatPath(*this, &st) && S_ISREG(st.st_mode);
}

bool ZVCPath::is_symlink() const {
  struct stat st;
  return ::lstat(str().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool ZVCPath::is_directory() const {
  struct stat st;
  return StatPath(*this, &st) && S_ISDIR(st.st_mode);
}

uint64_t ZVCPath::file_size() const {
  struct stat st;
  // stat follows links, so a link given as the starting path is measured by its target, unlike
  // links met during the walk.
  if (!StatPath(*this, &st)) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  uint64_t total = 0;
  std::vector<ZVCPath> level{*this};
  while (!level.empty()) {
    // Subfolders go into a separate list because adding to the one being iterated would invalidate
    // the loop. With a 10-byte file in the top folder and a 5-byte file in a subfolder, the first
    // pass adds 10 and the second 5.
    std::vector<ZVCPath> next;
    for (const ZVCPath& dir : level) {
      for (ZVCPath& child : dir.childs()) {
        // lstat: a link is neither followed nor counted, so a link planted
        // below cannot make the walk count (or loop through) other folders.
        struct stat cst;
        // An entry that vanished after the listing is skipped and does not fail the whole sum.
        if (::lstat(child.str().c_str(), &cst) != 0) continue;
        if (S_ISDIR(cst.st_mode)) {
          next.push_back(std::move(child));
        } else if (S_ISREG(cst.st_mode)) {
          total += static_cast<uint64_t>(cst.st_size);
        }
      }
    }
    level.swap(next);
  }
  return total;
}

std::vector<ZVCPath> ZVCPath::childs() const {
  std::vector<ZVCPath> out;
  DIR* dir = ::opendir(str().c_str());
  if (dir == nullptr) return out;
  while (struct dirent* entry = ::readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    // The name is copied at once, since the next readdir may overwrite the entry. Results come in
    // the system's order, unsorted.
    out.push_back(*this / ZVCPath(entry->d_name));
  }
  ::closedir(dir);
  return out;
}

int64_t ZVCPath::last_modified_time() const {
  struct stat st;
  return StatPath(*this, &st) ? static_cast<int64_t>(st.st_mtime) : 0;
}

int64_t ZVCPath::last_access_time() const {
  struct stat st;
  return StatPath(*this, &st) ? static_cast<int64_t>(st.st_atime) : 0;
}

int64_t ZVCPath::last_status_change_time() const {
  struct stat st;
  return StatPath(*this, &st) ? static_cast<int64_t>(st.st_ctime) : 0;
}

// The C library's remove also deletes an empty directory, and for a symbolic link it deletes the
// link itself.
bool ZVCPath::remove_file() const { return ::remove(str().c_str()) == 0; }

bool ZVCPath::resize_file(size_t size) const {
  // A size beyond the current end extends the file with zero bytes.
  return ::truncate(str().c_str(), static_cast<off_t>(size)) == 0;
}

bool ZVCPath::create_directory() const { return mkdirp(str().c_str(), 0700) == 0; }

std::ostream& operator<<(std::ostream& os, const ZVCPath& path) { return os << path.str(); }

ZVCPathIterator::ZVCPathIterator(const ZVCPath& dir) : path_(dir) { fetch(); }

ZVCPathIterator::ZVCPathIterator(const ZVCPath& dir, DIR* handle) : path_(dir) {
  // With a null handle, fetch() opens the directory itself.
  if (handle != nullptr) handle_.reset(handle, [](DIR* d) { ::closedir(d); });
  fetch();
}

ZVCPathIterator::ZVCPathIterator(const ZVCPath& dir, std::shared_ptr<DIR> handle)
    : handle_(std::move(handle)), path_(dir) {
  // An iterator that has already finished stays finished.
  if (handle_) fetch();
}

ZVCPathIterator ZVCPathIterator::next() const {
  // path_ holds the directory plus the current entry, so its parent is the directory again. The
  // read position belongs to the shared handle: calling next() twice on one iterator yields two
  // successive entries, not the same one.
  return ZVCPathIterator(path_.parent_path(), handle_);
}

void ZVCPathIterator::fetch() {
  if (!handle_) {
    DIR* dir = ::opendir(path_.str().c_str());
    if (dir == nullptr) return;
    handle_.reset(dir, [](DIR* d) { ::closedir(d); });
  }
  while (struct dirent* entry = ::readdir(handle_.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    path_ /= ZVCPath(entry->d_name);
    return;
  }
  // At the end only this iterator's share is dropped, which makes valid() false; path_ is left as
  // the bare directory.
  handle_.reset();
}
