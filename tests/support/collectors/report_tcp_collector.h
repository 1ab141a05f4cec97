// ReportTcpCollector: a test stand-in for the event report server. A real TCP
// server on a loopback address (port 20166 by default) that reads request
// frames "(" BE32 head length, BE32 body length, head, body ")", decodes them
// with a protobuf reader of its own, records head fields 1..11 and the body's
// {key, value} items, and answers each frame with "(" BE32 length, reply,
// ")" built from the fields the test sets. Knobs make it refuse
// connections, close mid-frame, never reply, put junk before "(", send a
// 1025-byte reply or read slowly.
//
// Threading: one server thread; every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::test {

struct ReportFrame {
  std::map<uint32_t, uint64_t> head_numbers;     // head fields 1, 2, 4, 7, 8, 9, 10
  std::map<uint32_t, std::string> head_texts;    // head fields 3, 5, 6, 11
  std::vector<std::pair<std::string, std::string>> items;  // body, in order
  int connection = 0;  // which accepted connection carried it (1, 2, ...)

  uint64_t command() const { return head_numbers.count(9) ? head_numbers.at(9) : 0; }
  bool Has(const std::string& key) const;
  // The last value of `key`; "" when absent.
  std::string Value(const std::string& key) const;
};

// Reply fields 1..9; unset fields are left out of the reply.
struct ReportReplyFields {
  std::optional<uint32_t> module_id, result, long_conn, report_interval_s, log_flag, send_interval_ms,
      resend_times;
  std::optional<std::string> stream_id, err_info;
};

// The reply bytes for `fields` ("(" length body ")").
std::vector<uint8_t> EncodeReportReply(const ReportReplyFields& fields);
// Decodes one request frame body pair; false when malformed.
bool DecodeReportFrame(const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len,
                       ReportFrame* out);
// Decodes a whole request frame "(" lengths head body ")"; false when
// malformed.
bool DecodeReportFrame(const std::vector<uint8_t>& frame, ReportFrame* out);
// The records of a report cache file (BE32 length, bytes; up to a zero
// length or a record that does not fit), in order.
std::vector<std::vector<uint8_t>> ReadReportCacheFile(const std::string& path);
// True when the file exists, is not empty and holds only zero bytes.
bool ReportCacheFileIsZero(const std::string& path);

class ReportTcpCollector {
 public:
  explicit ReportTcpCollector(std::string address, int port = 20166);
  ~ReportTcpCollector();
  ReportTcpCollector(const ReportTcpCollector&) = delete;
  ReportTcpCollector& operator=(const ReportTcpCollector&) = delete;

  // Listens and serves; false when the address cannot be bound.
  bool Start();
  void Stop();

  // Knobs.
  void SetReply(std::optional<ReportReplyFields> reply);  // nothing: never reply
  void SetRefuseConnections(bool refuse);  // closes the listening socket
  // Closes each connection after `bytes` bytes of its first frame.
  void SetCloseMidFrameAfter(std::optional<size_t> bytes);
  void SetJunkBeforeReply(std::string junk);
  void SetOversizedReply(bool on);  // a reply announcing and carrying 1025 bytes
  // A slow reader stops reading (with a small receive buffer), so the
  // client's sends soon fill the socket: partial sends and would-block.
  void SetSlowReader(bool on);

  std::vector<ReportFrame> Frames() const;
  size_t FrameCount() const;
  int Connections() const { return connections_.load(); }
  // Bytes that did not form a frame (anything before "(" or a broken end).
  size_t MalformedBytes() const { return malformed_.load(); }
  bool WaitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  const std::string& address() const { return address_; }

 private:
  struct Conn {
    int fd = -1;
    int id = 0;
    std::vector<uint8_t> buffer;
    size_t received = 0;
  };
  void Run();
  bool Listen();
  void CloseListener();
  void Serve(Conn& conn);
  void Parse(Conn& conn);

  const std::string address_;
  const int port_;
  int wake_[2] = {-1, -1};
  std::atomic<int> listen_fd_{-1};
  std::thread thread_;
  std::atomic<bool> running_{false};

  mutable std::mutex mutex_;
  std::vector<ReportFrame> frames_;
  std::optional<ReportReplyFields> reply_;
  std::optional<size_t> close_after_;
  std::string junk_;
  bool oversized_ = false;
  std::atomic<bool> refuse_{false};
  std::atomic<bool> slow_{false};
  std::atomic<int> connections_{0};
  std::atomic<size_t> malformed_{0};
};

}  // namespace kivo::test
