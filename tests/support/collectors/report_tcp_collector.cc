/*
 * Serves report clients from one thread: Run polls the sockets, Serve reads a connection's bytes,
 * and Parse cuts them into frames, has DecodeReportFrame take them apart, stores them and sends
 * the answer. The connections and their buffers belong to that thread alone. Stored frames and the
 * reply settings are shared under mutex_, while the other knobs and the counters are atomics. A
 * pipe wakes the poll when a knob changes or Stop is called; it must exist before the thread
 * starts and outlive it. Separate helpers encode replies and read report cache files.
 */
#include "support/collectors/report_tcp_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>

#include "support/test_support.h"

namespace kivo::test {

namespace {

// A protobuf reader of the collector's own, so that a fault of the client's
// codec cannot hide itself.
struct Reader {
  // The unread bytes are [p, end); each read moves p forward, also when it fails. The bytes are
  // not owned and must outlive the reader.
  const uint8_t* p;
  const uint8_t* end;

  bool Varint(uint64_t* out) {
    uint64_t value = 0;
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. At most ten
    // bytes are taken; false when the bytes run out or the tenth still asks for more.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) return false;
      const uint8_t byte = *p++;
      value |= uint64_t{static_cast<uint8_t>(byte & 0x7f)} << shift;
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  }
  bool Bytes(std::string* out) {
    uint64_t length = 0;
    // Compares with the bytes left instead of adding to p, so a huge length cannot carry the
    // pointer past the end.
    if (!Varint(&length) || length > static_cast<uint64_t>(end - p)) return false;
    out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
    p += length;
    return true;
  }
  // Calls `field(number, wire_type)` for each field; false on broken bytes.
  template <typename F>
  bool Fields(F field) {
    // The callback must consume the field's value from this same reader, or the next tag would be
    // read from the middle of it. A tag byte of 0x0A means field 1 with wire type 2. An empty
    // range is valid and makes no call.
    while (p < end) {
      uint64_t tag = 0;
      if (!Varint(&tag)) return false;
      if (!field(static_cast<uint32_t>(tag >> 3), static_cast<uint32_t>(tag & 7))) return false;
    }
    return true;
  }
};

void PutVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, with the top one set to say that more follow: 300 is
    // written as AC 02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void PutNumber(std::vector<uint8_t>& out, uint32_t field, const std::optional<uint32_t>& value) {
  // An unset value writes nothing, whereas a set 0 is written as a tag and a zero byte.
  if (!value) return;
  PutVarint(out, field << 3);
  PutVarint(out, *value);
}

void PutText(std::vector<uint8_t>& out, uint32_t field, const std::optional<std::string>& value) {
  if (!value) return;
  // Wire type 2 marks a length-prefixed value, so field 4 gets the tag 0x22.
  PutVarint(out, (field << 3) | 2);
  PutVarint(out, value->size());
  out.insert(out.end(), value->begin(), value->end());
}

void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the test process. One call may take only part of the bytes, hence the loop.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

bool ReportFrame::Has(const std::string& key) const {
  for (const auto& item : items)
    if (item.first == key) return true;
  return false;
}

std::string ReportFrame::Value(const std::string& key) const {
  // The loop runs on after a match so that a later duplicate wins. An empty value looks the same
  // as an absent key; Has tells them apart.
  std::string value;
  for (const auto& item : items)
    if (item.first == key) value = item.second;
  return value;
}

std::vector<uint8_t> EncodeReportReply(const ReportReplyFields& fields) {
  std::vector<uint8_t> body;
  PutNumber(body, 1, fields.module_id);
  PutText(body, 2, fields.stream_id);
  PutNumber(body, 3, fields.result);
  PutText(body, 4, fields.err_info);
  PutNumber(body, 5, fields.long_conn);
  PutNumber(body, 6, fields.report_interval_s);
  PutNumber(body, 7, fields.log_flag);
  PutNumber(body, 8, fields.send_interval_ms);
  PutNumber(body, 9, fields.resend_times);
  // A reply has one length word, a request two. With only result = 0 set, the body is 18 00 and
  // the reply is "(" 00 00 00 02 18 00 ")", eight bytes.
  std::vector<uint8_t> out{'('};
  PutBE32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(')');
  return out;
}

bool DecodeReportFrame(const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len,
                       ReportFrame* out) {
  Reader h{head, head + head_len};
  // Only varints and length-prefixed values are accepted, and a repeated head field keeps its last
  // value. On false, `out` may already be partly filled.
  const bool head_ok = h.Fields([&](uint32_t number, uint32_t wire) {
    if (wire == 0) {
      uint64_t v = 0;
      if (!h.Varint(&v)) return false;
      out->head_numbers[number] = v;
      return true;
    }
    if (wire == 2) return h.Bytes(&out->head_texts[number]);
    return false;
  });
  if (!head_ok) return false;
  Reader b{body, body + body_len};
  return b.Fields([&](uint32_t number, uint32_t wire) {
    // The body is a run of field 1 messages, each with a key as field 1 and a value as field 2;
    // anything else makes the whole frame malformed. A missing key or value is kept as an empty
    // string.
    if (number != 1 || wire != 2) return false;
    std::string item;
    if (!b.Bytes(&item)) return false;
    Reader r{reinterpret_cast<const uint8_t*>(item.data()), reinterpret_cast<const uint8_t*>(item.data()) + item.size()};
    std::string key, value;
    const bool ok = r.Fields([&](uint32_t n, uint32_t w) {
      if (w != 2) return false;
      if (n == 1) return r.Bytes(&key);
      if (n == 2) return r.Bytes(&value);
      return false;
    });
    if (!ok) return false;
    out->items.emplace_back(std::move(key), std::move(value));
    return true;
  });
}

bool DecodeReportFrame(const std::vector<uint8_t>& frame, ReportFrame* out) {
  // Ten bytes are the two brackets and the two length words. The size is tested first because
  // front() and back() need a non-empty vector.
  if (frame.size() < 10 || frame.front() != '(' || frame.back() != ')') return false;
  const uint32_t head_len = GetBE32(&frame[1]);
  const uint32_t body_len = GetBE32(&frame[5]);
  // The lengths must account for every byte: a head of 5 and a body of 7 need 22, with the body
  // starting at offset 14.
  if (size_t{head_len} + body_len + 10 != frame.size()) return false;
  return DecodeReportFrame(frame.data() + 9, head_len, frame.data() + 9 + head_len, body_len, out);
}

namespace {
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

std::vector<std::vector<uint8_t>> ReadReportCacheFile(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  std::vector<std::vector<uint8_t>> records;
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
    const uint32_t len = GetBE32(p);
    // The loop condition guarantees four bytes after pos, so the subtraction cannot wrap. For 00
    // 00 00 02 61 62 00 00 00 00 one record of two bytes is returned and the zero length at offset
    // 6 ends the list.
    if (len == 0 || len > bytes.size() - pos - 4) break;
    records.emplace_back(p + 4, p + 4 + len);
    pos += 4 + len;
  }
  return records;
}

bool ReportCacheFileIsZero(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  // all_of is true for an empty range, so the emptiness test is what makes a missing or unreadable
  // file give false.
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

ReportTcpCollector::ReportTcpCollector(std::string address, int port) : address_(std::move(address)), port_(port) {}

ReportTcpCollector::~ReportTcpCollector() { Stop(); }

bool ReportTcpCollector::Listen() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  // Lets the port be bound again while old connections linger in TIME_WAIT, as happens when the
  // refuse knob closes and reopens the listener.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (slow_) {
    const int small = 2048;
    // Set on the listener because accepted sockets inherit its buffer size. It takes effect only
    // if the slow knob is on when the listener is made.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  return true;
}

void ReportTcpCollector::CloseListener() {
  // The exchange hands the descriptor to a single caller, so it cannot be closed twice.
  const int fd = listen_fd_.exchange(-1);
  if (fd >= 0) close(fd);
}

bool ReportTcpCollector::Start() {
  if (running_) return true;
  // With the refuse knob on, nothing is bound here; Run opens the listener once the knob is turned
  // off.
  if (!refuse_ && !Listen()) return false;
  // The read end must be non-blocking, since Run drains it until a read fails.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    CloseListener();
    return false;
  }
  // Must be set before the thread starts, or Run could see false and return at once.
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ReportTcpCollector::Stop() {
  // Makes a second Stop, such as the destructor's, do nothing.
  if (!running_.exchange(false)) return;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  // The thread polls the pipe and the listener, so both are closed only after it has ended.
  thread_.join();
  CloseListener();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

void ReportTcpCollector::Run() {
  std::list<Conn> conns;
  while (running_) {
    // The listener follows the refuse knob.
    if (refuse_ && listen_fd_ >= 0) CloseListener();
    if (!refuse_ && listen_fd_ < 0) Listen();

    std::vector<pollfd> fds;
    // The order is fixed: the wake pipe at 0, the listener next if there is one, then the
    // connections in the order of `polled`. The result handling below relies on it.
    fds.push_back({wake_[0], POLLIN, 0});
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    std::vector<Conn*> polled;
    // A slow reader's connections are left out of the poll, so their bytes stay in the kernel
    // until the client's sends fill up.
    if (!slow_) {
      for (Conn& c : conns) {
        fds.push_back({c.fd, POLLIN, 0});
        polled.push_back(&c);
      }
    }
    // The 50 ms limit bounds how long a changed knob, or a listener that failed to open, waits for
    // the next turn.
    if (poll(fds.data(), fds.size(), 50) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    size_t next = 1;
    // While running, SetRefuseConnections leaves closing to this thread, so listen_fd_ still
    // matches the list built above.
    if (listen_fd_ >= 0) {
      if (fds[next].revents & POLLIN) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          Conn conn;
          conn.fd = fd;
          conn.id = ++connections_;
          // A std::list keeps its elements in place, so the pointers in `polled` stay valid. The
          // new connection is first polled on the next turn.
          conns.push_back(std::move(conn));
        }
      }
      ++next;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[next + i].revents & (POLLIN | POLLHUP | POLLERR)) Serve(*polled[i]);
    }
    // Serve marks a closed connection with fd -1; removing it waits until here because `polled`
    // points into the list.
    conns.remove_if([](const Conn& c) {
      if (c.fd >= 0) return false;
      return true;
    });
  }
  for (Conn& c : conns)
    if (c.fd >= 0) close(c.fd);
}

void ReportTcpCollector::Serve(Conn& conn) {
  uint8_t chunk[4096];
  const ssize_t n = recv(conn.fd, chunk, sizeof(chunk), 0);
  if (n <= 0) {
    close(conn.fd);
    conn.fd = -1;
    return;
  }
  conn.buffer.insert(conn.buffer.end(), chunk, chunk + n);
  conn.received += static_cast<size_t>(n);
  std::optional<size_t> close_after;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_after = close_after_;
  }
  // Tested before Parse, so a frame completed by this same read is neither stored nor answered.
  // The count covers whole reads: with a limit of 100, two reads of 60 close the connection at
  // 120.
  if (close_after && conn.received >= *close_after) {
    close(conn.fd);
    conn.fd = -1;
    return;
  }
  Parse(conn);
}

void ReportTcpCollector::Parse(Conn& conn) {
  std::vector<uint8_t>& buf = conn.buffer;
  size_t pos = 0;
  while (pos < buf.size()) {
    // Skips one byte at a time until a "(" turns up, counting each skipped byte as malformed.
    if (buf[pos] != '(') {
      ++malformed_;
      ++pos;
      continue;
    }
    if (buf.size() - pos < 9) break;
    const uint32_t head_len = GetBE32(&buf[pos + 1]);
    const uint32_t body_len = GetBE32(&buf[pos + 5]);
    const size_t total = size_t{9} + head_len + body_len + 1;
    // Without a limit, a false length would leave the parser waiting for bytes that never come.
    // Each part may have up to 1 MiB.
    if (head_len > (1u << 20) || body_len > (1u << 20)) {
      ++malformed_;
      ++pos;
      continue;
    }
    // The frame is not complete yet; it stays in the buffer for the next read.
    if (buf.size() - pos < total) break;
    ReportFrame frame;
    frame.connection = conn.id;
    if (buf[pos + total - 1] != ')' ||
        !DecodeReportFrame(&buf[pos + 9], head_len, &buf[pos + 9 + head_len], body_len, &frame)) {
      // Only the "(" is skipped, because a real frame may start inside the broken one.
      ++malformed_;
      ++pos;
      continue;
    }
    pos += total;
    std::vector<uint8_t> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(std::move(frame));
      // Junk is sent even when no reply is set, and the oversized reply takes precedence over
      // reply_.
      answer.assign(junk_.begin(), junk_.end());
      if (oversized_) {
        answer.push_back('(');
        PutBE32(answer, 1025);
        answer.insert(answer.end(), 1025, 0);
        answer.push_back(')');
      } else if (reply_) {
        const std::vector<uint8_t> reply = EncodeReportReply(*reply_);
        answer.insert(answer.end(), reply.begin(), reply.end());
      }
    }
    // Sent after the lock is released, so a client slow to read does not block Frames() or the
    // knobs.
    if (!answer.empty()) SendAll(conn.fd, answer);
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
}

void ReportTcpCollector::SetReply(std::optional<ReportReplyFields> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(reply);
}

void ReportTcpCollector::SetRefuseConnections(bool refuse) {
  refuse_ = refuse;
  // A running server thread closes or reopens the listener itself, so it only needs waking;
  // otherwise the listener is closed here.
  if (running_) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  } else if (refuse) {
    CloseListener();
  }
}

void ReportTcpCollector::SetCloseMidFrameAfter(std::optional<size_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_after_ = bytes;
}

void ReportTcpCollector::SetJunkBeforeReply(std::string junk) {
  std::lock_guard<std::mutex> lock(mutex_);
  junk_ = std::move(junk);
}

void ReportTcpCollector::SetOversizedReply(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  oversized_ = on;
}

void ReportTcpCollector::SetSlowReader(bool on) {
  slow_ = on;
  if (running_) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
}

std::vector<ReportFrame> ReportTcpCollector::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t ReportTcpCollector::FrameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool ReportTcpCollector::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return FrameCount() >= count; }, timeout);
}

}  // namespace kivo::test
