/*
 * Passes bare names between a user's processes through datagram sockets in one folder. AddObserver
 * stores a callback and makes sure this process has a bound socket and a receiver thread;
 * PostNotification sends the name to the .sock entries, and ReceiveLoop passes what arrives to
 * Deliver, which runs the matching callbacks. mutex_ guards the registrations and the receiver's
 * state. gFolderMutex guards the folder setting and may be taken while mutex_ is held, so never
 * take mutex_ while holding it.
 */
#include "platform/darwin_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log/zvc_log.h"
#include "platform/data_root.h"

namespace kivo::platform {
namespace {

std::mutex gFolderMutex;
// Never destroyed: notifications may still be posted while the process exits.
std::string& gFolder = *new std::string;  // guarded by gFolderMutex
std::atomic<uint64_t> gSocketCounter{0};

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  // Leaves room for the terminating NUL, which the copy below includes.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

bool PrepareUserOnlyFolder(const std::string& folder) {
  if (folder.empty()) return false;
  if (!MakeDirectories(folder, 0700)) return false;
  struct stat st {};
  // MakeDirectories accepts an existing folder whatever its owner or mode, so both are checked
  // here. lstat makes a symbolic link fail the folder test. Mode 0700 passes; 0750 leaves 050
  // under the mask and is refused.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "notify folder refused (owner or mode): %s",
            folder.c_str());
    return false;
  }
  return true;
}

ZVDarwinNotifyCenter& ZVDarwinNotifyCenter::Shared() {
  // Never destroyed: observers may remove themselves during static tear-down.
  static ZVDarwinNotifyCenter* center = new ZVDarwinNotifyCenter();
  return *center;
}

std::string ZVDarwinNotifyCenter::Folder() {
  {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    if (!gFolder.empty()) return gFolder;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/kivo-notify";
  return "/tmp/kivo-notify-" + std::to_string(getuid());
}

void ZVDarwinNotifyCenter::SetFolder(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    gFolder = folder;
  }
  ZVDarwinNotifyCenter& center = Shared();
  std::unique_lock<std::mutex> lock(center.mutex_);
  center.StopReceiverLocked(lock);
  // The stop releases the lock for a while, so another thread may already have bound a new socket;
  // EnsureReceiverLocked then returns at once.
  if (!center.observers_.empty()) center.EnsureReceiverLocked();
}

bool ZVDarwinNotifyCenter::AddObserver(const void* observer, const std::string& name, Callback callback) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The registration stays even when the result is false; a later AddObserver or SetFolder tries
  // the socket again.
  observers_[{observer, name}] = std::move(callback);
  return EnsureReceiverLocked();
}

void ZVDarwinNotifyCenter::RemoveObserver(const void* observer, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase({observer, name});
}

void ZVDarwinNotifyCenter::RemoveEveryObserver(const void* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = observers_.begin(); it != observers_.end();) {
    it = it->first.first == observer ? observers_.erase(it) : std::next(it);
  }
}

size_t ZVDarwinNotifyCenter::RegistrationCount(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& entry : observers_) n += entry.first.second == name ? 1 : 0;
  return n;
}

size_t ZVDarwinNotifyCenter::RegistrationCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.size();
}

// True means the sends were tried, not that anybody received the name: a full socket is passed
// over without waiting.
bool ZVDarwinNotifyCenter::PostNotification(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  const std::string folder = Folder();
  if (!PrepareUserOnlyFolder(folder)) return false;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    closedir(dir);
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (!EndsWith(file, ".sock")) continue;
    sockaddr_un addr;
    if (!FillAddress(folder + "/" + file, &addr)) continue;
    // A socket left by a process that ended refuses; that is not an error.
    (void)sendto(fd, name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 sizeof(addr));
  }
  close(fd);
  closedir(dir);
  return true;
}

bool ZVDarwinNotifyCenter::EnsureReceiverLocked() {
  if (fd_ >= 0) return true;
  const std::string folder = Folder();
  if (!PrepareUserOnlyFolder(folder)) return false;
  // The counter gives each receiver of this process its own path, such as 4242.0.sock and then
  // 4242.1.sock, so a stop that unlinks the old path after releasing the lock can't remove the new
  // socket.
  const std::string path =
      folder + "/" + std::to_string(getpid()) + "." + std::to_string(gSocketCounter.fetch_add(1)) + ".sock";
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "notify socket path too long: %s", path.c_str());
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A file left at this path by an earlier process with the same id would make bind fail.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "notify socket bind failed: %s %s", path.c_str(),
            std::strerror(errno));
    close(fd);
    return false;
  }
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    close(fd);
    unlink(path.c_str());
    return false;
  }
  fd_ = fd;
  socketPath_ = path;
  const int wake = wakePipe_[0];
  receiver_ = std::thread([this, fd, wake] { ReceiveLoop(fd, wake); });
  return true;
}

void ZVDarwinNotifyCenter::StopReceiverLocked(std::unique_lock<std::mutex>& lock) {
  if (fd_ < 0) return;
  const char byte = 1;
  (void)!write(wakePipe_[1], &byte, 1);
  // Moves the receiver's state into locals and marks it stopped before unlocking, so another
  // thread can start a new receiver meanwhile.
  std::thread receiver = std::move(receiver_);
  const int fd = fd_;
  const int wake[2] = {wakePipe_[0], wakePipe_[1]};
  const std::string path = socketPath_;
  fd_ = -1;
  wakePipe_[0] = wakePipe_[1] = -1;
  socketPath_.clear();
  // Deliver takes this mutex, so joining the receiver with it held could deadlock.
  lock.unlock();
  // A callback that calls SetFolder runs on the receiver thread, which can't join itself.
  if (receiver.get_id() == std::this_thread::get_id()) {
    receiver.detach();
  } else if (receiver.joinable()) {
    receiver.join();
  }
  close(fd);
  close(wake[0]);
  close(wake[1]);
  unlink(path.c_str());
  lock.lock();
}

void ZVDarwinNotifyCenter::ReceiveLoop(int fd, int wakeFd) {
  // Linux allows 15 characters plus the NUL; a longer name would be refused and not set.
  pthread_setname_np(pthread_self(), "KivoDarwinNotif");
  // One byte more than the longest name: recv cuts a longer datagram to the buffer size, so a
  // result of 256 marks it as too long and it is dropped.
  char buf[kMaxNameLength + 1];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins over names still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0 || static_cast<size_t>(n) > kMaxNameLength) continue;
    Deliver(std::string(buf, static_cast<size_t>(n)));
  }
}

void ZVDarwinNotifyCenter::Deliver(const std::string& name) {
  std::vector<std::pair<const void*, Callback>> calls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : observers_) {
      // Copied so that the callbacks run without the lock. One that is removed after the copy
      // still gets this call.
      if (entry.first.second == name && entry.second) calls.emplace_back(entry.first.first, entry.second);
    }
  }
  for (auto& call : calls) call.second(name, call.first);
}

}  // namespace kivo::platform
