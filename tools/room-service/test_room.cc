/*
 * Runs a UDP room service on loopback with one worker thread, behind a facade that tests call.
 * Start() prepares the secrets, binds five sockets in a fixed order and launches Loop(), which
 * reads datagrams in batches and hands them to OnDatagram(). SendSealed() encrypts and sends
 * packets; delayed ones, in either direction, wait in one queue that RunDue() empties by due time.
 * Room state is guarded by `mu`, which the facade's setters and counter readers take too. A
 * separate event counter wakes waitFor(), and NotifyEvent() raises it after `mu` is released.
 */
#include "room-service/test_room.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/room_speed_test.h"
#include "room-service/test_room_impl.h"

namespace testroom {

// Monotonic time, used for deadlines, heartbeat timeouts and the send queue, so a change of the
// wall clock cannot move them. It must not be compared with UtcMs().
uint64_t SteadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Wall-clock time, the clock the kernel's receive timestamps also use, so the two can be
// subtracted.
uint64_t UtcUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t UtcMs() { return UtcUs() / 1000; }

void Log(const char* format, ...) {
  // A longer message is cut to 511 characters; the line goes out in one fprintf call.
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  fprintf(stderr, "TestRoom: %s\n", line);
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Packs address and port into one 48-bit number, both left in network byte order because it serves
// only as an identity. The cast comes before the shift so that the address's upper bits survive.
uint64_t LinkOf(const sockaddr_in& address) {
  return (static_cast<uint64_t>(address.sin_addr.s_addr) << 16) | address.sin_port;
}

namespace {

// Gives the same number for the same text in every run, which is what keeps the ids derived from
// it repeatable.
uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Creates each missing folder along the path, owner-only: for "/a/b" first "/a", then "/a/b". The
// i > 0 test skips the leading slash, which would give an empty name.
bool MakeDirs(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial = path.substr(0, i);
      if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also what mkdir reports for a plain file, so the end result is checked to be a
  // folder.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Impairer ----

void Impairer::Configure(const Impairment& config) {
  // Reseeding and clearing the per-link times make the same configuration start the same sequence
  // of decisions again.
  config_ = config;
  rng_.seed(config.seed);
  link_free_ms_.clear();
}

bool Impairer::active() const {
  return config_.loss > 0 || config_.delay_ms > 0 || config_.jitter_ms > 0 ||
         config_.reorder > 0 || config_.duplicate > 0 || config_.rate_kbps > 0;
}

double Impairer::Uniform() {
  // 53 random bits divided by 2^53 give a value from 0 up to but not including 1. A probability of
  // 0 therefore never hits and a probability of 1 always does.
  return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
}

// Returns one delay in milliseconds per copy to deliver: an empty list means the datagram is lost,
// two entries mean it is duplicated. `link` selects whose rate limit applies, so links do not slow
// each other down.
std::vector<uint32_t> Impairer::Decide(uint64_t link, uint64_t now_ms, size_t size) {
  std::vector<uint32_t> delays;
  if (!active()) {
    delays.push_back(0);
    return delays;
  }
  if (Uniform() < config_.loss) return delays;
  const int copies = Uniform() < config_.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    double delay = config_.delay_ms;
    if (config_.jitter_ms > 0) delay += Uniform() * config_.jitter_ms;
    if (Uniform() < config_.reorder) delay += config_.reorder_gap_ms;
    if (config_.rate_kbps > 0) {
      double& free_at = link_free_ms_[link];
      // A copy leaves when its own delay has passed and the link is free. At 1000 kbit/s, 1250
      // bytes take 10 ms: of two such datagrams at time 100 with no other delay, the first leaves
      // at 100 and sets free_at to 110, and the second gets a delay of 10.
      const double depart = std::max(static_cast<double>(now_ms) + delay, free_at);
      // Skipped before free_at moves, so a copy that is dropped here uses up no link time.
      if (depart - static_cast<double>(now_ms) > kMaxQueueDelayMs) continue;  // queue full
      free_at = depart + static_cast<double>(size) * 8.0 / config_.rate_kbps;
      delay = depart - static_cast<double>(now_ms);
    }
    delays.push_back(static_cast<uint32_t>(delay));
  }
  return delays;
}

// ---- Impl: life cycle ----

TestRoom::Impl::Impl(TestRoomOptions opts) : options(std::move(opts)) {}

// Stop() joins the worker, which uses this object until it ends.
TestRoom::Impl::~Impl() { Stop(); }

bool TestRoom::Impl::Start() {
  if (running) return true;
  // The address must parse as IPv4 and have 127 as its first byte, so the service cannot be
  // reached from another machine.
  if (inet_pton(AF_INET, options.address.c_str(), &bind_address) != 1 ||
      (ntohl(bind_address.s_addr) >> 24) != 127) {
    Log("refusing address %s: only 127.0.0.0/8 is served", options.address.c_str());
    return false;
  }
  // Any other length falls back to 16.
  if (options.tag_length != 8 && options.tag_length != 16) options.tag_length = 16;

  // Secrets: from the data folder (made at first start, mode 0600) or fresh.
  if (!options.data_dir.empty()) {
    if (!MakeDirs(options.data_dir)) {
      Log("cannot make data folder %s", options.data_dir.c_str());
      return false;
    }
    const std::string key_path = options.data_dir + "/service_key.pem";
    const std::string secret_path = options.data_dir + "/token_secret";
    // Secrets are generated only when the file is missing, so a service started again on the same
    // folder keeps its public key and token secret.
    if (access(key_path.c_str(), F_OK) != 0) {
      auto key = EcKey::Generate();
      if (!key || !key->Save(key_path)) {
        Log("cannot write %s", key_path.c_str());
        return false;
      }
    }
    if (access(secret_path.c_str(), F_OK) != 0) {
      Bytes secret(32);
      if (!RandomBytes(secret.data(), secret.size()) ||
          !WriteSecretFile(secret_path, HexEncode(secret))) {
        Log("cannot write %s", secret_path.c_str());
        return false;
      }
    }
    // Freshly written files are read back through the same path as old ones, so both meet the same
    // checks.
    service_key = EcKey::Load(key_path);
    std::string secret_text;
    if (!service_key || !ReadSecretFile(secret_path, &secret_text) ||
        !HexDecode(secret_text, &token_secret) || token_secret.size() != 32) {
      Log("cannot read the secrets in %s (they must be owner-only files)",
          options.data_dir.c_str());
      return false;
    }
  } else {
    service_key = EcKey::Generate();
    token_secret.assign(32, 0);
    if (!service_key || !RandomBytes(token_secret.data(), token_secret.size())) return false;
  }
  public_key = service_key->PublicCompressed();
  if (public_key.size() != 33) return false;
  RandomBytes(reinterpret_cast<uint8_t*>(&push_seq), sizeof(push_seq));

  // The order fixes the socket numbers used throughout: 0 to 2 info, 3 config, 4 access.
  // OnDatagram(), IsMedia() and SendSealed() test for these indexes.
  const uint16_t wanted[5] = {options.info_ports[0], options.info_ports[1], options.info_ports[2],
                              options.config_port, options.access_port};
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ok = epoll_fd >= 0 && wake_fd >= 0;
  for (int i = 0; ok && i < 5; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fds[i] >= 0) {
      // A media burst (a key frame's packets and its FEC) must not overflow
      // the kernel's default receive queue while this one thread is busy;
      // the forced size needs privileges, the plain one is capped by the
      // system limit.
      const int on = 1;
      // Asks the kernel to attach an arrival time to each datagram; ReadArrived() picks it up.
      setsockopt(fds[i], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
      const int rcvbuf = 4 << 20;
      if (setsockopt(fds[i], SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
        setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = bind_address;
    addr.sin_port = htons(wanted[i]);
    if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      Log("cannot bind %s:%u: %s", options.address.c_str(), wanted[i], strerror(errno));
      ok = false;
      break;
    }
    socklen_t len = sizeof(addr);
    // A wanted port of 0 lets the kernel choose, so the real number is read back here.
    getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len);
    ports[i] = ntohs(addr.sin_port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the socket's index, not its descriptor; 99 is kept for the wake-up eventfd
    // below.
    ev.data.u32 = static_cast<uint32_t>(i);
    ok = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fds[i], &ev) == 0;
  }
  if (ok) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = 99;
    ok = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) == 0;
  }
  if (!ok) {
    // Also cleans up a partial start: no thread exists yet, and only descriptors that were opened
    // are closed.
    Stop();
    return false;
  }
  deadline_ms = SteadyMs() + static_cast<uint64_t>(options.lifetime_s) * 1000;
  // Set before the thread exists, so it cannot overwrite the false that Loop() writes when it
  // ends.
  running = true;
  Log("serving %s: info %u/%u/%u, config %u, access %u, lifetime %u s, tag %u%s",
      options.address.c_str(), ports[0], ports[1], ports[2], ports[3], ports[4],
      options.lifetime_s, options.tag_length, options.nocrypt ? ", nocrypt" : "");
  thread = std::thread([this] { Loop(); });
  return true;
}

// Can be called again after it has finished: the thread is no longer joinable and the descriptors
// are -1.
void TestRoom::Impl::Stop() {
  if (thread.joinable()) {
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof(one)) < 0) {
      // the loop still ends at its next tick
    }
    // Joined before `mu` is taken, because the loop needs that mutex to finish. The descriptors
    // are closed only afterwards, when the loop no longer polls them.
    thread.join();
  }
  std::lock_guard<std::mutex> lock(mu);
  running = false;
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (epoll_fd >= 0) close(epoll_fd);
  if (wake_fd >= 0) close(wake_fd);
  epoll_fd = wake_fd = -1;
}

void TestRoom::Impl::NotifyEvent() {
  {
    // The counter changes under event_mu, so an event that falls between a waiter's check and its
    // wait is still noticed.
    std::lock_guard<std::mutex> lock(event_mu);
    ++events;
  }
  event_cv.notify_all();
}

namespace {

// One datagram read from a socket, with the kernel's arrival time (UTC ms).
struct Arrived {
  int socket = 0;
  sockaddr_in from{};
  uint64_t arrival_ms = 0;
  uint64_t arrival_us = 0;
  size_t size = 0;
  std::vector<uint8_t> bytes;
};

// Reads one datagram of `fd` into `out` through `scratch` (64 KiB); false
// when none is waiting.
bool ReadArrived(int fd, std::vector<uint8_t>& scratch, Arrived* out) {
  iovec iov{scratch.data(), scratch.size()};
  // The CMSG macros read this buffer as cmsghdr records, hence the alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = &out->from;
  msg.msg_namelen = sizeof(out->from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  out->from = sockaddr_in{};
  const ssize_t size = recvmsg(fd, &msg, 0);
  // The sockets are non-blocking, so an empty queue ends here as an error instead of holding up
  // the loop. A zero-length datagram is still a success.
  if (size < 0) return false;
  out->size = static_cast<size_t>(size);
  out->bytes.assign(scratch.data(), scratch.data() + out->size);
  // Stands in when the datagram carries no kernel timestamp; the loop below replaces it otherwise.
  out->arrival_ms = UtcMs();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      // Copied out because CMSG_DATA is not guaranteed to be aligned for a timespec.
      memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      out->arrival_ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
      out->arrival_us = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    }
  }
  return true;
}

// Only the access socket carries media; the size test comes first because an empty datagram has no
// byte to look at.
bool IsMedia(const Arrived& a) { return a.socket == 4 && a.size > 0 && a.bytes[0] == 0x07; }

}  // namespace

void TestRoom::Impl::Loop() {
  pthread_setname_np(pthread_self(), "TestRoom");
  // One batch of datagrams per wake-up: signaling (heartbeats, enters) is
  // handled ahead of the media read with it, and media that waited in the
  // receive queue longer than kMaxMediaAgeMs is dropped unrelayed. A busy
  // room then answers its members in time and catches up on media at once,
  // instead of relaying seconds of stale media first.
  std::vector<Arrived> batch(kReadBatch);
  std::vector<uint8_t> scratch(65536);
  for (;;) {
    // With nothing queued the loop still wakes ten times a second for timeouts and the lifetime
    // check.
    int timeout = 100;
    uint32_t stall_ms = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      const uint64_t now = SteadyMs();
      if (now >= deadline_ms) {
        Log("lifetime of %u s reached, stopping", options.lifetime_s);
        running = false;
        break;
      }
      // Delayed work that is due goes first, so a heartbeat waiting in the queue counts before
      // Housekeeping() looks for silent members.
      RunDue(now);
      Housekeeping(now);
      ExpireRegets(now);
      if (!queue.empty()) {
        const uint64_t due = queue.top().due_ms;
        timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 100));
      }
      // Waking at the deadline at the latest ends the lifetime on time. `now` is below deadline_ms
      // here, so the subtraction cannot wrap.
      timeout = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(timeout),
                                                    deadline_ms - now));
      stall_ms = stall_request_ms;
      stall_request_ms = 0;
      if (stall_ms != 0) ++stalls_started;
    }
    // Also wakes stallForTesting(), which waits for stalls_started to go up.
    NotifyEvent();
    if (stall_ms != 0) {
      // Sleeps without `mu`, so facade calls go on working while datagrams pile up in the sockets.
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      continue;
    }
    epoll_event events_ready[8];
    const int n = epoll_wait(epoll_fd, events_ready, 8, timeout);
    // An interrupted wait is not a failure: n is then negative, the loop below does nothing and
    // the next round starts.
    if (n < 0 && errno != EINTR) {
      Log("epoll_wait failed: %s", strerror(errno));
      std::lock_guard<std::mutex> lock(mu);
      running = false;
      break;
    }
    size_t count = 0;
    for (int i = 0; i < n; ++i) {
      const uint32_t index = events_ready[i].data.u32;
      if (index == 99) {
        std::lock_guard<std::mutex> lock(mu);
        running = false;
        return;
      }
      // Splits the batch evenly over the ready sockets so a flooded one cannot crowd out the
      // others. With three ready, each may add up to a third, and the sum never exceeds the batch.
      const size_t share = count + kReadBatch / static_cast<size_t>(n);
      while (count < share && ReadArrived(fds[index], scratch, &batch[count])) {
        batch[count].socket = static_cast<int>(index);
        ++count;
      }
    }
    // Goes over the batch twice, signaling first and media second; within each pass the reading
    // order stays.
    for (bool media_pass : {false, true}) {
      for (size_t i = 0; i < count; ++i) {
        const Arrived& a = batch[i];
        if (IsMedia(a) != media_pass || a.from.sin_family != AF_INET) continue;
        {
          // Taken per datagram, not per batch, so facade calls can get in between.
          std::lock_guard<std::mutex> lock(mu);
          const uint64_t utc_now = UtcMs();
          // How long the datagram waited before being handled, for the handlers to read. It is 0
          // if the wall clock appears to have gone backwards.
          heard_age_ms = utc_now > a.arrival_ms ? utc_now - a.arrival_ms : 0;
          if (media_pass && stale_media_drop && utc_now > a.arrival_ms + kMaxMediaAgeMs) {
            ++stale_media_drops;
            CountStaleMedia(a.bytes.data(), a.size, a.from, SteadyMs());
          } else {
            OnDatagram(a.socket, a.bytes.data(), a.size, a.from, SteadyMs(), false);
            if (media_pass && a.arrival_us != 0) {
              // The relay's share of a call's delay: the kernel's arrival
              // to the end of relaying (queue, handling, sends).
              const uint64_t now_us = UtcUs();
              if (now_us > a.arrival_us) media_dwell_us += now_us - a.arrival_us;
              ++media_dwell_count;
            }
          }
          heard_age_ms = 0;
        }
        NotifyEvent();
      }
    }
  }
}

// `impaired` is true when RunDue() delivers a datagram whose simulated delay is over; without it
// the datagram would be delayed again and again.
void TestRoom::Impl::OnDatagram(int socket, const uint8_t* data, size_t size,
                                const sockaddr_in& from, uint64_t now, bool impaired) {
  // Checked on both visits, so a port silenced meanwhile also swallows datagrams that are still
  // queued.
  if (silenced.count(ports[socket]) != 0) return;
  if (socket < 4) {
    HandleInfo(socket, data, size, from, now);
    return;
  }
  const bool media = size > 0 && data[0] == 0x07;
  const bool signaling = size > 0 && data[0] == 0x7B;
  if (!media && !signaling) {
    ++framing_drops;
    return;
  }
  const Impairment& up = uplink.config();
  // Only the access socket gets this far, so info and config requests are never impaired. Media
  // and signaling are switched separately.
  if (!impaired && uplink.active() && (media ? up.media : up.signaling)) {
    // An empty list ends in no copy scheduled, which is how a loss is simulated.
    for (uint32_t delay : uplink.Decide(LinkOf(from), now, size)) {
      Scheduled item;
      item.due_ms = now + delay;
      item.handle = true;
      item.socket = socket;
      item.peer = from;
      item.data.assign(data, data + size);
      Schedule(std::move(item));
    }
    return;
  }
  if (media) {
    HandleMedia(data, size, from, now);
  } else {
    HandleAccessSignal(data, size, from, now);
  }
}

void TestRoom::Impl::Schedule(Scheduled item) {
  // A full queue refuses the new item and keeps those already waiting.
  if (queue.size() >= kMaxQueued) {
    ++queue_drops;
    return;
  }
  item.order = queue_order++;
  queue.push(std::move(item));
}

void TestRoom::Impl::RunDue(uint64_t now) {
  while (!queue.empty() && queue.top().due_ms <= now) {
    // Copied and popped before it is handled, because handling may schedule further items and
    // change the queue.
    Scheduled item = queue.top();
    queue.pop();
    if (item.handle) {
      heard_age_ms = now - item.due_ms;  // it came in when its modelled delay ended
      OnDatagram(item.socket, item.data.data(), item.data.size(), item.peer, now, true);
      heard_age_ms = 0;
    } else {
      SendRaw(item.socket, item.peer, item.data);
    }
  }
}

void TestRoom::Impl::Housekeeping(uint64_t now) {
  for (auto it = rooms.begin(); it != rooms.end();) {
    Room& room = it->second;
    // Ids are collected first, since RemoveMember() changes the list being walked.
    std::vector<uint64_t> expired;
    for (const Member& m : room.members) {
      if (now > m.last_seen_ms + options.heartbeat_timeout_ms) expired.push_back(m.tiny_id);
    }
    for (uint64_t id : expired) {
      Log("member %llu silent for %u ms, removed", static_cast<unsigned long long>(id),
          options.heartbeat_timeout_ms);
      RemoveMember(room, id, 0);
    }
    // Catches rooms emptied just now as well as those whose members left in another way.
    if (room.members.empty()) {
      it = rooms.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = departed.begin(); it != departed.end();) {
    it = now > it->second.expires_ms ? departed.erase(it) : std::next(it);
  }
}

// ---- Sending ----

void TestRoom::Impl::SendRaw(int socket, const sockaddr_in& to, const Bytes& packet) {
  // The socket is closed or was never opened. A failed send below is not reported, much like a
  // datagram lost on the way.
  if (fds[socket] < 0) return;
  sendto(fds[socket], packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
         sizeof(to));
}

// Returns the packet as it goes on the wire, so it can be cached and sent again; an empty result
// means sealing failed and nothing was sent. A packet the simulated downlink loses is still
// returned.
Bytes TestRoom::Impl::SendSealed(int socket, const sockaddr_in& to, Bytes packet,
                                 const SealKey& seal, uint32_t delay_ms, bool signaling,
                                 uint64_t link) {
  if (!seal.nocrypt) {
    const bool sealed = signaling ? SealSignal(&packet, seal.key, seal.tag_length)
                                  : SealUdt(&packet, seal.key, seal.tag_length);
    if (!sealed) {
      Log("cannot seal a %s packet of %zu bytes, not sent", signaling ? "signaling" : "media",
          packet.size());
      return Bytes();
    }
  }
  const uint64_t now = SteadyMs();
  // One copy with no extra delay, not an empty list.
  std::vector<uint32_t> copies{0};
  const Impairment& down = downlink.config();
  if (socket == 4 && downlink.active() && (signaling ? down.signaling : down.media)) {
    copies = downlink.Decide(link, now, packet.size());
  }
  for (uint32_t extra : copies) {
    // The caller's delay and the simulated one add up: 50 ms with copies {20, 35} queues the
    // packet at now + 70 and now + 85. A total of 0 skips the queue.
    const uint32_t total = delay_ms + extra;
    if (total == 0) {
      SendRaw(socket, to, packet);
      continue;
    }
    Scheduled item;
    item.due_ms = now + total;
    item.socket = socket;
    item.peer = to;
    item.data = packet;
    Schedule(std::move(item));
  }
  return packet;
}

namespace {
// 24 raw bytes: 16 of the key, 4 of the sequence number, 4 of the command. Including the key keeps
// equal sequence numbers under different keys apart.
std::string CacheKey(const SealKey& seal, uint32_t seq, uint32_t cmd) {
  std::string key(reinterpret_cast<const char*>(seal.key), 16);
  key.append(reinterpret_cast<const char*>(&seq), 4);
  key.append(reinterpret_cast<const char*>(&cmd), 4);
  return key;
}
}  // namespace

// Points into the cache, so the result holds only until a later CacheAnswer() evicts that entry.
// Null means no answer is kept.
const Bytes* TestRoom::Impl::CachedAnswer(const SealKey& seal, uint32_t seq, uint32_t cmd) const {
  auto it = answer_cache.find(CacheKey(seal, seq, cmd));
  return it == answer_cache.end() ? nullptr : &it->second;
}

void TestRoom::Impl::CacheAnswer(const SealKey& seal, uint32_t seq, uint32_t cmd,
                                 const Bytes& packet) {
  // Answers sent unencrypted are not kept.
  if (seal.nocrypt) return;
  const std::string key = CacheKey(seal, seq, cmd);
  // The first answer for a key stays. Only a real insertion is added to answer_order, which keeps
  // both containers on the same keys; a duplicate there would evict an entry too early.
  if (answer_cache.emplace(key, packet).second) answer_order.push_back(key);
  while (answer_order.size() > kMaxAnswerCache) {
    answer_cache.erase(answer_order.front());
    answer_order.pop_front();
  }
}

// Records the sequence number and tells whether it was already known for this key and command. The
// memory is bounded: a number or key pushed out by newer ones counts as new again.
bool TestRoom::Impl::SeenBefore(const SealKey& seal, uint32_t seq, uint32_t cmd) {
  std::string key(reinterpret_cast<const char*>(seal.key), 16);
  key.append(reinterpret_cast<const char*>(&cmd), 4);
  auto it = seen.find(key);
  if (it == seen.end()) {
    it = seen.emplace(key, SeenSeqs()).first;
    seen_order.push_back(key);
    // The new key is last in line, so older keys are evicted and `it` stays usable.
    while (seen_order.size() > kMaxSeenKeys) {
      seen.erase(seen_order.front());
      seen_order.pop_front();
    }
  }
  SeenSeqs& entry = it->second;
  // A failed insertion is the duplicate case, and it leaves the order list untouched.
  if (!entry.seqs.insert(seq).second) return true;
  entry.order.push_back(seq);
  if (entry.order.size() > kMaxSeenPerKey) {
    entry.seqs.erase(entry.order.front());
    entry.order.pop_front();
  }
  return false;
}

CommandCounters& TestRoom::Impl::CounterFor(uint32_t cmd) {
  // When the table is full, commands it does not know yet share the counters of command 0, so
  // made-up command numbers cannot grow it without end.
  if (commands.size() >= kMaxCounterKeys && commands.count(cmd) == 0) cmd = 0;
  return commands[cmd];
}

void TestRoom::Impl::KeepRequestBody(uint32_t cmd, uint64_t tiny_id, const uint8_t* body,
                                     size_t size) {
  // Each body is kept twice, under its sender and under sender 0. Asking lastRequestBody() for
  // member 0 therefore gives the latest body from anyone.
  for (const uint64_t sender : {tiny_id, uint64_t{0}}) {
    const auto key = std::make_pair(cmd, sender);
    if (last_bodies.size() >= kMaxCounterKeys && last_bodies.count(key) == 0) continue;
    last_bodies[key].assign(body, body + size);
  }
}

void TestRoom::Impl::CountRelayed(uint64_t from, uint64_t to, uint8_t stream_type, bool copy) {
  // The total counts every relay, even one whose sender, receiver and stream type no longer fit in
  // the bounded tables.
  ++relayed_total;
  const auto key = std::make_tuple(from, to, stream_type);
  if (relayed.size() < kMaxCounterKeys || relayed.count(key) != 0) ++relayed[key];
  if (copy && (relayed_copies.size() < kMaxCounterKeys || relayed_copies.count(key) != 0)) ++relayed_copies[key];
}

// ---- Controls applied to requests ----

bool TestRoom::Impl::TakeDrop(uint32_t cmd) {
  auto it = drops.find(cmd);
  if (it == drops.end() || it->second <= 0) return false;
  // Each call uses up one drop: a count of 2 discards the next two requests, and the entry then
  // disappears.
  if (--it->second == 0) drops.erase(it);
  return true;
}

bool TestRoom::Impl::TakeFail(uint32_t cmd, FailSpec* failure) {
  auto it = fails.find(cmd);
  if (it == fails.end() || it->second.count <= 0) return false;
  *failure = it->second;
  // `*failure` was copied above because the entry may be erased here; its count is the one before
  // this use.
  if (--it->second.count == 0) fails.erase(it);
  return true;
}

uint32_t TestRoom::Impl::DelayFor(uint32_t cmd) const {
  auto it = delays.find(cmd);
  return it == delays.end() ? 0 : it->second;
}

// ---- Users and rooms ----

uint64_t TestRoom::Impl::PeekTinyId(const std::string& user_id) const {
  // Only computes the id and reserves nothing; TinyIdFor() does that. Without a remembered id, the
  // hash picks a slot from 1 to 2^24 and moves on to the next free one, wrapping from the last
  // back to 1.
  auto it = users.find(user_id);
  if (it != users.end()) return it->second;
  // Distinct in the upper six bytes between users: media nonces carry them.
  uint64_t upper = 1 + Fnv1a(user_id) % (1ull << 24);
  while (used_tiny_ids.count(upper << 16) != 0) upper = upper % (1ull << 24) + 1;
  // The low 16 bits stay zero: slot 5 becomes 0x50000.
  return upper << 16;
}

// Unlike PeekTinyId(), this remembers the id, so the user gets the same one next time and no other
// user is given it.
uint64_t TestRoom::Impl::TinyIdFor(const std::string& user_id) {
  auto it = users.find(user_id);
  if (it != users.end()) return it->second;
  if (users.size() < kMaxUsers) {
    const uint64_t id = PeekTinyId(user_id);
    users.emplace(user_id, id);
    used_tiny_ids.insert(id);
    return id;
  }
  // Beyond the table a user's id cannot be remembered, and a hashed one
  // could equal another user's in the six bytes media nonces carry: each
  // such issue takes the next id above every hashed one instead.
  return (kFirstOverflowUpper + overflow_tiny_ids++) << 16;
}

uint32_t TestRoom::Impl::GroupIdFor(const std::string& room) {
  auto it = text_rooms.find(room);
  if (it != text_rooms.end()) return it->second;
  // Bit 30 is set in each id, giving the range 0x40000000 to 0x7FFFFFFF. Taken ids are skipped
  // upwards, with 0x7FFFFFFF followed by 0x40000000.
  uint32_t id = 0x40000000u | static_cast<uint32_t>(Fnv1a(room) % (1u << 30));
  while (used_groupids.count(id) != 0) id = 0x40000000u | ((id + 1) & 0x3FFFFFFFu);
  if (text_rooms.size() < kMaxUsers) {
    text_rooms.emplace(room, id);
    used_groupids.insert(id);
  }
  return id;
}

// ---- Facade ----

TestRoom::TestRoom(TestRoomOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
TestRoom::~TestRoom() { stop(); }

// Safe to repeat once it has succeeded. After a failure nothing is stored, so a later call tries
// again. It has to come before envOverrideJson() for that text to name the live endpoint.
bool TestRoom::startSpeedTest() {
  if (speed_test_) return true;
  auto endpoint = std::make_unique<SpeedTestEndpoint>(impl_->options.address, SpeedTestEndpoint::Plan{});
  if (!endpoint->ok()) return false;
  speed_test_ = std::move(endpoint);
  return true;
}

bool TestRoom::start() { return impl_->Start(); }
void TestRoom::stop() { impl_->Stop(); }

bool TestRoom::running() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->running;
}

const std::string& TestRoom::address() const { return impl_->options.address; }

sockaddr_in TestRoom::accessAddress() const {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = impl_->bind_address;
  addr.sin_port = htons(impl_->ports[4]);
  return addr;
}

// Start() fills in the bound ports, so with a wanted port of 0 this is known only afterwards.
uint16_t TestRoom::accessPort() const { return impl_->ports[4]; }

std::string TestRoom::publicKeyHex() const { return HexEncode(impl_->public_key); }

// Call it after start(), which provides the public key. The text is put together without escaping,
// which suffices for an IPv4 address, hex digits and the URLs made from them.
std::string TestRoom::envOverrideJson(bool eventReportServer) const {
  const std::string a = impl_->options.address;
  const std::string url = "https://" + a;
  std::string json;
  json += "{\"kivo_env\":{\"access_ip\":[\"" + a + "\"],\"access_host\":\"\",";
  json += "\"anycast_domain\":\"\",\"access_public_key\":\"" + publicKeyHex() + "\",";
  json += "\"end_report\":\"" + url + "/end_report\",";
  // Without a running speed test the URLs still have the right form but point at the plain service
  // address.
  const std::string speedRequest = speed_test_ ? speed_test_->requestUrl() : url + "/speed_test";
  const std::string speedReport = speed_test_ ? speed_test_->reportUrl() : url + "/speed_report";
  json += "\"speed_test\":{\"req_url\":\"" + speedRequest + "\",\"report_url\":\"" + speedReport + "\"}},";
  // The %s marks are literal text for whoever reads the JSON; nothing is formatted here.
  json += "\"log_env\":{\"sign_url\":\"" + url + "/log/appsign\",\"vesk_url\":\"" + url +
          "/%s/files/v2/%s/%s/%s/%s\",\"report_url\":\"" + url + "/log/report\"},";
  json += "\"server_config\":{\"path_ios\":\"" + url + "/serverconfig.zip\"},";
  if (eventReportServer) {
    json += "\"kibana_env\":{\"domain\":\"http://" + a + "/\",\"access_ip\":[\"" + a + "\"]},";
  } else {
    // An empty list would keep the built-in addresses; one empty entry
    // resolves to nothing, so members dial no event-report server at all.
    json += "\"kibana_env\":{\"domain\":\"\",\"access_ip\":[\"\"]},";
  }
  json += "\"ping_env\":{\"ip_list\":[\"" + a + "\"]},";
  json += "\"proxy_env\":{\"domain\":\"\",\"sdk_appid\":0}}";
  return json;
}

void TestRoom::setNoCrypt(bool nocrypt) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options.nocrypt = nocrypt;
}

void TestRoom::setTagLength(uint32_t tag_length) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Any other length is ignored and the current one stays, whereas Start() turns it into 16.
  if (tag_length == 8 || tag_length == 16) impl_->options.tag_length = tag_length;
}

void TestRoom::failCommand(uint32_t cmd, int32_t code, uint32_t retry_after_s, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A count of zero or less cancels the failure; a positive one replaces what was left of an
  // earlier setting.
  if (count <= 0) {
    impl_->fails.erase(cmd);
  } else {
    impl_->fails[cmd] = FailSpec{code, retry_after_s, count};
  }
}

void TestRoom::dropCommand(uint32_t cmd, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (count <= 0) {
    impl_->drops.erase(cmd);
  } else {
    impl_->drops[cmd] = count;
  }
}

void TestRoom::delayCommand(uint32_t cmd, uint32_t ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (ms == 0) {
    impl_->delays.erase(cmd);
  } else {
    // Capped so that a mistyped delay cannot hold answers back almost forever.
    impl_->delays[cmd] = std::min(ms, kMaxQueueDelayMs * 5);
  }
}

void TestRoom::silencePort(uint16_t port, bool silent) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (silent) {
    impl_->silenced.insert(port);
  } else {
    impl_->silenced.erase(port);
  }
}

void TestRoom::freezeHeartbeats(uint64_t tiny_id, bool frozen) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (frozen) {
    impl_->frozen.insert(tiny_id);
  } else {
    impl_->frozen.erase(tiny_id);
  }
}

// Puts a member straight into a room, creating the room if needed, without any join exchange.
// `key` must point to as many bytes as the seal key holds. False means the room table or the room
// is full.
bool TestRoom::addMemberForTesting(uint32_t groupid, uint64_t tiny_id, const sockaddr_in& address,
                                   const uint8_t* key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto room_it = impl_->rooms.find(groupid);
  if (room_it == impl_->rooms.end()) {
    if (impl_->rooms.size() >= kMaxRooms) return false;
    Room fresh;
    fresh.groupid = groupid;
    fresh.roomnum = impl_->next_roomnum++;
    room_it = impl_->rooms.emplace(groupid, std::move(fresh)).first;
  }
  Room& room = room_it->second;
  if (room.members.size() >= kMaxMembersPerRoom) return false;
  Member& member = room.members.emplace_back();
  member.tiny_id = tiny_id;
  member.user_id = "member" + std::to_string(tiny_id);
  member.role = 20;
  member.address = address;
  std::memcpy(member.seal.key, key, sizeof member.seal.key);
  member.seal.tag_length = 16;
  member.recv_mode = 1;
  // The heartbeat timeout runs from here: a member that stays silent is removed by Housekeeping()
  // like any other.
  member.last_seen_ms = SteadyMs();
  return true;
}

void TestRoom::setHeartbeatExtras(const HeartbeatExtras& extras) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->heartbeat_extras = extras;
}

void TestRoom::setReportInterval(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->report_interval_set = true;
  impl_->report_interval_s = seconds;
}

void TestRoom::setConfigAnswer(const ConfigAnswer& answer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->config_answer = answer;
}

// Returns an empty vector when nothing was kept, which looks the same as a request with an empty
// body.
std::vector<uint8_t> TestRoom::lastRequestBody(uint32_t cmd, uint64_t tiny_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->last_bodies.find(std::make_pair(cmd, tiny_id));
  return it == impl_->last_bodies.end() ? std::vector<uint8_t>{} : it->second;
}

bool TestRoom::kickOut(uint64_t tiny_id, uint32_t code, const std::string& reason) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Room* room = nullptr;
    Member* member = impl_->FindMember(tiny_id, &room);
    if (member != nullptr) {
      PbWriter kick;
      kick.Varint(1, code).Bytes(2, reason);
      // Pushed before the removal, while the member's address and key are still at hand. `member`
      // must not be used after RemoveMember().
      impl_->Push(*room, *member, kPushKickOut, 26, kick);
      Log("member %llu kicked out with code %u", static_cast<unsigned long long>(tiny_id), code);
      impl_->RemoveMember(*room, tiny_id, code);
      done = true;
    }
  }
  impl_->NotifyEvent();
  return done;
}

void TestRoom::setImpairment(Direction direction, const Impairment& impairment) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  (direction == Direction::kUplink ? impl_->uplink : impl_->downlink).Configure(impairment);
}

void TestRoom::setUserSigTable(std::map<std::string, std::string> table) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->user_sig_table = std::move(table);
  // Passing a table switches the check on, even when the table is empty.
  impl_->check_user_sig = true;
}

CommandCounters TestRoom::counters(uint32_t cmd) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->commands.find(cmd);
  return it == impl_->commands.end() ? CommandCounters{} : it->second;
}

uint64_t TestRoom::pushesSent(uint32_t cmd) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->pushes.find(cmd);
  return it == impl_->pushes.end() ? 0 : it->second;
}

TestRoom::VideoFrameCounts TestRoom::bigVideoFramesFrom(uint64_t sender) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->big_video_from.find(sender);
  return it == impl_->big_video_from.end() ? VideoFrameCounts{} : it->second.counts;
}

std::vector<std::pair<uint32_t, bool>> TestRoom::bigVideoFrameStampsFrom(uint64_t sender) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->big_video_from.find(sender);
  if (it == impl_->big_video_from.end()) return {};
  return {it->second.stamps.begin(), it->second.stamps.end()};
}

uint64_t TestRoom::keyFrameRequestsTo(uint64_t named) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->key_frame_requests.find(named);
  return it == impl_->key_frame_requests.end() ? 0 : it->second;
}

uint64_t TestRoom::openFailures() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open_failures;
}

uint64_t TestRoom::framingDrops() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->framing_drops;
}

void TestRoom::setStaleMediaDrop(bool enabled) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stale_media_drop = enabled;
}

uint64_t TestRoom::staleMediaDrops() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->stale_media_drops;
}

void TestRoom::stallForTesting(uint32_t ms) {
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stall_request_ms = ms;
    // Worked out under the same lock as the request, so a stall that began earlier cannot be taken
    // for this one.
    target = impl_->stalls_started + 1;
  }
  // Returns when the stall begins, not when it ends, so the caller can act while the loop sleeps.
  waitFor([&] {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->stalls_started >= target;
  });
}

uint64_t TestRoom::unknownSenders() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->unknown_senders;
}

uint64_t TestRoom::relayed(uint64_t from, uint64_t to, uint8_t stream_type) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->relayed.find({from, to, stream_type});
  return it == impl_->relayed.end() ? 0 : it->second;
}

uint64_t TestRoom::relayedCopies(uint64_t from, uint64_t to, uint8_t stream_type) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->relayed_copies.find({from, to, stream_type});
  return it == impl_->relayed_copies.end() ? 0 : it->second;
}

uint64_t TestRoom::relayedNew(uint64_t from, uint64_t to, uint8_t stream_type) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto all = impl_->relayed.find({from, to, stream_type});
  auto copies = impl_->relayed_copies.find({from, to, stream_type});
  // First-time relays only: 10 relayed of which 3 were copies gives 7.
  return (all == impl_->relayed.end() ? 0 : all->second) -
         (copies == impl_->relayed_copies.end() ? 0 : copies->second);
}

uint32_t TestRoom::forwardMask(uint64_t receiver, uint64_t sender) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const Member* member = impl_->FindMember(receiver, nullptr);
  return member == nullptr ? 0 : ForwardMaskOf(*member, sender);
}

// Mean time from the kernel's arrival stamp to the end of relaying since the last call, which also
// resets it: 4500 us over 3 datagrams gives 1.5. With no datagrams the result is -1, so it cannot
// be mistaken for a very short time.
double TestRoom::takeMediaDwellMs() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const double ms = impl_->media_dwell_count == 0
                        ? -1
                        : static_cast<double>(impl_->media_dwell_us) / 1000.0 / impl_->media_dwell_count;
  impl_->media_dwell_us = impl_->media_dwell_count = 0;
  return ms;
}

uint64_t TestRoom::relayedTotal() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->relayed_total;
}

std::vector<MemberInfo> TestRoom::members(uint32_t groupid) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<MemberInfo> out;
  auto it = impl_->rooms.find(groupid);
  if (it == impl_->rooms.end()) return out;
  for (const Member& m : it->second.members) {
    out.push_back(MemberInfo{m.tiny_id, m.user_id, m.role, m.state_bits, it->second.roomnum,
                             m.address});
  }
  return out;
}

uint32_t TestRoom::groupIdForText(const std::string& room) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->text_rooms.find(room);
  // 0 means the name has no remembered id; GroupIdFor() never hands out 0.
  return it == impl_->text_rooms.end() ? 0 : it->second;
}

uint64_t TestRoom::tinyIdFor(const std::string& user_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A forecast for a user not seen yet: nothing is reserved, so another user who arrives first may
  // still take that slot.
  return impl_->PeekTinyId(user_id);
}

// The predicate runs without event_mu held, so it may take `mu` or call other facade methods.
bool TestRoom::waitFor(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint64_t seen = 0;
  for (;;) {
    if (predicate()) return true;
    std::unique_lock<std::mutex> lock(impl_->event_mu);
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last check at the deadline, for a change that came just after the previous one.
      return predicate();
    }
    // Wakes on the next event, or after 20 ms at most for conditions that change without one.
    // `seen` starts at 0, so if events have already happened the first wait returns at once and
    // the predicate is simply checked again.
    impl_->event_cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(20)),
                               [&] { return impl_->events != seen; });
    seen = impl_->events;
  }
}

}  // namespace testroom
