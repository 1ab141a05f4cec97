// ZVDarwinNotifyCenter: payload-free notifications by name that reach every
// process of the same user. Each process that observes a name binds one
// datagram socket in a shared folder (mode 0700, owned by the user, so only
// the user's own processes can post); posting sends the name to every socket
// in that folder, the poster's own included.
//
// Threading: every method may be called from any thread. Callbacks run on
// the center's receiver thread "KivoDarwinNotify", outside the center's lock
// (a callback may add or remove observers and post).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kivo::platform {

class ZVDarwinNotifyCenter {
 public:
  // Called with the full name and the observer given at registration.
  using Callback = std::function<void(const std::string& name, const void* observer)>;

  // Longest name that travels (longer names are refused).
  static constexpr size_t kMaxNameLength = 255;

  static ZVDarwinNotifyCenter& Shared();

  // The shared folder: the one set, else $XDG_RUNTIME_DIR/kivo-notify, else
  // /tmp/kivo-notify-<uid>. Setting it (tests, the extension program) moves
  // this process's socket there; "" restores the default.
  static std::string Folder();
  static void SetFolder(const std::string& folder);

  // Registers (observer, name); a second registration of the same pair
  // replaces its callback. False when the folder or socket is unusable.
  bool AddObserver(const void* observer, const std::string& name, Callback callback);
  void RemoveObserver(const void* observer, const std::string& name);
  void RemoveEveryObserver(const void* observer);
  // Registrations of `name` (any observer), and their total.
  size_t RegistrationCount(const std::string& name);
  size_t RegistrationCount();

  // Sends `name` to every process observing in the folder; false when the
  // name is empty or too long or the folder is unusable.
  bool PostNotification(const std::string& name);

  ZVDarwinNotifyCenter(const ZVDarwinNotifyCenter&) = delete;
  ZVDarwinNotifyCenter& operator=(const ZVDarwinNotifyCenter&) = delete;

 private:
  ZVDarwinNotifyCenter() = default;
  // Binds the socket and starts the receiver when registrations exist.
  bool EnsureReceiverLocked();
  void StopReceiverLocked(std::unique_lock<std::mutex>& lock);
  void ReceiveLoop(int fd, int wakeFd);
  void Deliver(const std::string& name);

  std::mutex mutex_;
  std::map<std::pair<const void*, std::string>, Callback> observers_;  // guarded by mutex_
  int fd_ = -1;                   // guarded by mutex_
  int wakePipe_[2] = {-1, -1};    // guarded by mutex_
  std::string socketPath_;        // guarded by mutex_
  std::thread receiver_;          // guarded by mutex_
};

// The folder checked for use: created 0700 when missing; refused when it is
// not a folder owned by this user or when others may enter it.
bool PrepareUserOnlyFolder(const std::string& folder);

}  // namespace kivo::platform
