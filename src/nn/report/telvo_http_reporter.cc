/*
 * Enciphers each report on its own thread, posts it over a plain TCP socket and logs how the
 * exchange went. DoReport starts ReportThreadBody, which runs the cipher, builds a Request from
 * the url and calls send(). There the received pieces go to ResponseReader::Feed until it calls
 * the answer complete or the connection ends. The reader is a state machine: bytes wait in
 * pending_ while Run moves phase_ from the status line through the headers to a plain or chunked
 * body.
 */
#include "nn/report/telvo_http_reporter.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "nn/report/telvo_log.h"
#include "nn/report/telvo_tea.h"

namespace {

constexpr const char* kTag = "telvo.TelvoReporterHttp";
constexpr size_t kKeyLength = 16;
constexpr int kTimeoutSeconds = 5;
constexpr size_t kReadPiece = 1024;
constexpr const char* kUserAgent = "User-Agent: KivoTelvo/0.1";
// Matched as substrings: "iOS 9." is found in "iOS 9.3" but not in "iOS 19.3", because the digit
// must follow the space directly.
constexpr const char* kExcludedSystems[] = {"iOS 10.", "iOS 8.", "iOS 9."};

// Closes the socket on every path out of send().
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) close(fd_);
  }
  // A copied guard would close the same descriptor twice.
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  int fd_;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Decimal number at the start of `text` (an optional sign, then digits).
bool ParseLeadingInt(const std::string& text, int64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars accepts a leading '-' but not a '+', hence this step. Text after the digits is
  // ignored, so "12 x" gives 12; no digits, or a number beyond int64_t, gives false.
  if (begin != end && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, end, value);
  return result.ec == std::errc();
}

// The references are bound to copies that std::thread keeps for as long as this function runs, not
// to the sender's members.
void ReportThreadBody(const std::string& url, const std::string& key, const std::string& text) {
  pthread_setname_np(pthread_self(), "TelvoReport");
  try {
    const telvo::TelvoTea tea(key);
    const int length = static_cast<int>(text.size());
    // The cipher writes whole blocks plus framing, so the buffer must be sized by GetEncryptSize:
    // a 5-byte text needs 16 bytes.
    std::vector<uint8_t> body(static_cast<size_t>(telvo::TelvoTea::GetEncryptSize(length)), 0);
    tea.Encrypt(reinterpret_cast<const uint8_t*>(text.data()), length, body.data());
    // The final true makes the reader stop once it has a status, so the reply logged after a 200
    // is empty.
    telvo_http::Request request(url, telvo_http::kIPv4, kTimeoutSeconds, true);
    const telvo_http::Response response = request.send(
        "POST", body, {"Content-Type: application/x-www-form-urlencoded", kUserAgent});
    const std::string reply(response.body.begin(), response.body.end());
    // Status 0, the result when no connection was made or no status arrived, takes the error
    // branch as well.
    if (response.status == 200) {
      TELVO_LOG(telvo::kTelvoLogInfo, kTag, "operator()", "SendRequest succ, http_ret:%d, body:\n%s",
                response.status, reply.c_str());
    } else {
      TELVO_LOG(telvo::kTelvoLogError, kTag, "operator()",
                "SendRequest failed, http_ret:%d body:\n%s", response.status, reply.c_str());
    }
  } catch (const std::exception& e) {
    // A detached thread must never let an exception out: it would end the
    // host process.
    TELVO_LOG(telvo::kTelvoLogError, kTag, "operator()", "report thread failed: %s", e.what());
  } catch (...) {
    TELVO_LOG(telvo::kTelvoLogError, kTag, "operator()", "report thread failed");
  }
}

}  // namespace

namespace telvo {

int32_t TelvoReporterHttp::Initialize(const std::string& url, const std::string& key) {
  // Checked before the members are written, so a refused key leaves them unchanged.
  if (key.size() != kKeyLength) return 3;
  url_ = url;
  key_ = key;
  return 0;
}

// There is nothing to stop: the sending threads are detached and no record of them is kept.
int32_t TelvoReporterHttp::Uninitialize() { return 0; }

int32_t TelvoReporterHttp::DoReport(const std::string& report) {
  const std::string system = GetSystemInfo();
  TELVO_LOG(kTelvoLogInfo, kTag, "DoReport", "%s", system.c_str());
  for (const char* excluded : kExcludedSystems) {
    if (system.find(excluded) != std::string::npos) {
      TELVO_LOG(kTelvoLogInfo, kTag, "DoReport", "%s, does not report", system.c_str());
      return 0;
    }
  }
  try {
    // The constructor copies the three strings before it returns, so the caller's may go at once.
    // The thread must be detached before the temporary dies, because destroying a joinable
    // std::thread terminates the process.
    std::thread(ReportThreadBody, url_, key_, report).detach();
  } catch (const std::exception& e) {
    TELVO_LOG(kTelvoLogError, kTag, "DoReport", "no thread for the report, dropped: %s",
              e.what());
  }
  return 0;
}

}  // namespace telvo

namespace telvo_http {

// Moving to kDone makes Feed return true, so the caller stops reading; error_ is what tells a
// cut-short answer from a complete one.
void ResponseReader::Fail(const char* why) {
  error_ = why;
  phase_ = Phase::kDone;
}

// False means either that the line end has not arrived yet or that Fail was called. Run returns in
// both cases, and Feed tells them apart by phase_.
bool ResponseReader::TakeLine(std::string& line) {
  const size_t end = pending_.find("\r\n");
  if (end == std::string::npos) {
    // Without this check a peer that sends no line end could make pending_ grow without limit.
    if (pending_.size() > kMaxLine) Fail("over-long line in the answer");
    return false;
  }
  if (end > kMaxLine) {
    Fail("over-long line in the answer");
    return false;
  }
  line.assign(pending_, 0, end);
  pending_.erase(0, end + 2);
  return true;
}

void ResponseReader::HandleStatusLine(const std::string& line) {
  std::vector<std::string> pieces;
  size_t i = 0;
  // "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200"; the rest of the line is not looked at.
  while (i < line.size() && pieces.size() < 2) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  // Set before the checks below so that Fail or status_only_ can still override it with kDone.
  phase_ = Phase::kHeaders;
  if (pieces.size() < 2) return;
  int64_t status = 0;
  // The range test keeps the cast to int32_t from changing the number.
  if (!ParseLeadingInt(pieces[1], status) || status < INT32_MIN || status > INT32_MAX) {
    response_.status = 0;
    Fail("the status is not a number");
    return;
  }
  response_.status = static_cast<int32_t>(status);
  if (status_only_) phase_ = Phase::kDone;
}

void ResponseReader::HandleHeaderLine(const std::string& line) {
  // The 2 counts the line end that TakeLine removed. This total bounds the headers together, which
  // kMaxLine cannot do against a great many short lines.
  header_bytes_ += line.size() + 2;
  if (header_bytes_ > kMaxHeaderBytes) {
    Fail("too many header bytes in the answer");
    return;
  }
  response_.headers.push_back(line);
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = line.substr(0, colon);
  const std::string value = Trim(line.substr(colon + 1));
  if (name == "Content-Length") {
    int64_t length = 0;
    // A negative length has to be refused before the cast, as it would turn into a huge size_t.
    if (!ParseLeadingInt(value, length) || length < 0) {
      Fail("Content-Length is not a number");
      return;
    }
    has_length_ = true;
    expected_length_ = static_cast<size_t>(length);
  } else if (name == "Transfer-Encoding" && value == "chunked") {
    chunked_ = true;
  }
}

// Decided only when the headers are over, so chunked framing wins over a Content-Length whichever
// came first.
void ResponseReader::StartBody() { phase_ = chunked_ ? Phase::kChunkSize : Phase::kBody; }

// Each pass handles one phase with what pending_ holds. A break goes round again, so a single Feed
// can pass through several phases; a return waits for more bytes or leaves a finished answer.
void ResponseReader::Run() {
  std::string line;
  while (phase_ != Phase::kDone) {
    switch (phase_) {
      case Phase::kStatus:
        if (!TakeLine(line)) return;
        HandleStatusLine(line);
        break;
      case Phase::kHeaders:
        if (!TakeLine(line)) return;
        if (line.empty()) {
          StartBody();
        } else {
          HandleHeaderLine(line);
        }
        break;
      case Phase::kBody: {
        // The body is never allowed past kMaxBody, so this subtraction cannot wrap.
        const size_t room = kMaxBody - response_.body.size();
        const size_t take = pending_.size() < room ? pending_.size() : room;
        response_.body.insert(response_.body.end(), pending_.begin(),
                              pending_.begin() + static_cast<std::ptrdiff_t>(take));
        const bool overflow = take < pending_.size();
        pending_.clear();
        // The second condition fails the answer as soon as the body is full and more was
        // announced, instead of waiting for the next piece.
        if (overflow || (has_length_ && response_.body.size() >= kMaxBody &&
                         expected_length_ > kMaxBody)) {
          Fail("the answer's body is too large");
        } else if (!has_length_ || response_.body.size() >= expected_length_) {
          phase_ = Phase::kDone;
        }
        return;
      }
      case Phase::kChunkSize: {
        if (!TakeLine(line)) return;
        size_t size = 0;
        // Base 16, so "1a" means 26 bytes. Parsing stops at the first character that is not a hex
        // digit, which skips an extension after ';'.
        const auto result = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (result.ec != std::errc()) {
          Fail("the chunk size is not a number");
          return;
        }
        // A zero-size chunk ends the answer, and trailer lines after it are not read. Other sizes
        // are compared with the room left, because adding a huge size to the body's could wrap.
        if (size == 0) {
          phase_ = Phase::kDone;
        } else if (size > kMaxBody - response_.body.size()) {
          Fail("the answer's body is too large");
        } else {
          chunk_left_ = size;
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkData: {
        if (pending_.empty()) return;
        // A chunk may span several pieces: if 10 of 26 bytes are here, they are taken now and
        // chunk_left_ becomes 16.
        const size_t take = pending_.size() < chunk_left_ ? pending_.size() : chunk_left_;
        response_.body.insert(response_.body.end(), pending_.begin(),
                              pending_.begin() + static_cast<std::ptrdiff_t>(take));
        pending_.erase(0, take);
        chunk_left_ -= take;
        if (chunk_left_ == 0) phase_ = Phase::kChunkEnd;
        break;
      }
      case Phase::kChunkEnd:
        // The two line-end bytes after the chunk data may arrive separately, so both must be
        // present before they are dropped.
        if (pending_.size() < 2) return;
        pending_.erase(0, 2);
        phase_ = Phase::kChunkSize;
        break;
      case Phase::kDone:
        return;
    }
  }
}

bool ResponseReader::Feed(const char* data, size_t size) {
  // Bytes that come after the end are ignored and not stored.
  if (phase_ == Phase::kDone) return true;
  pending_.append(data, size);
  Run();
  return phase_ == Phase::kDone;
}

Request::Request(const std::string& url, InternetProtocol protocol, int timeout_seconds,
                 bool status_only)
    : protocol_(protocol), timeout_(timeout_seconds), status_only_(status_only) {
  std::string rest;
  const size_t separator = url.find("://");
  if (separator != std::string::npos) {
    scheme_ = url.substr(0, separator);
    rest = url.substr(separator + 3);
  } else {
    scheme_ = "http";
    rest = url;
  }
  // The order of the cuts matters: fragment, then path, then port, so that a slash in the fragment
  // or a colon in the path is not mistaken for a separator. "host:8080/a#b" gives domain "host",
  // port "8080" and path "/a".
  const size_t fragment = rest.find('#');
  if (fragment != std::string::npos) rest.resize(fragment);
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    domain_ = rest.substr(0, slash);
    path_ = rest.substr(slash);
  } else {
    domain_ = rest;
    path_ = "/";
  }
  const size_t colon = domain_.find(':');
  if (colon != std::string::npos) {
    port_ = domain_.substr(colon + 1);
    domain_.resize(colon);
  } else {
    port_ = "80";
  }
}

std::string Request::RequestHead(const std::string& method, size_t body_length,
                                 const std::vector<std::string>& header_lines) const {
  std::string head = method + " " + path_ + " HTTP/1.1\r\n";
  // Callers pass header lines without their line ends, which are added here; one that already had
  // its own would close the head early.
  for (const std::string& line : header_lines) head += line + "\r\n";
  head += "Host: " + domain_ + "\r\n";
  head += "Content-Length: " + std::to_string(body_length) + "\r\n";
  head += "\r\n";
  return head;
}

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A send may take only part of the data: after 1000 of 1500 bytes the loop goes on with the
    // other 500. An interrupted call is repeated, while a time-out counts as failure.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Response Request::send(const std::string& method, const std::vector<uint8_t>& body,
                       const std::vector<std::string>& header_lines) {
  if (scheme_ != "http") return Response();
  addrinfo hints{};
  hints.ai_family = protocol_ == kIPv4 ? AF_INET : protocol_ == kIPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(domain_.c_str(), port_.c_str(), &hints, &addresses) != 0 ||
      addresses == nullptr) {
    return Response();
  }
  // Only the first resolved address is tried.
  const int fd = socket(addresses->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    freeaddrinfo(addresses);
    return Response();
  }
  SocketGuard guard(fd);
  timeval timeout{};
  // The limit applies to each blocking call, not to the exchange as a whole. On Linux the send
  // time-out bounds connect too, so the options are set before it.
  timeout.tv_sec = timeout_;
  int ret = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (ret != 0) std::printf("setsockopt for recv failed, ret:%d", ret);
  ret = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (ret != 0) std::printf("setsockopt for send failed, ret:%d", ret);
  ret = connect(fd, addresses->ai_addr, addresses->ai_addrlen);
  // connect was the last user of the list, so it is freed before the result is looked at and both
  // outcomes release it.
  freeaddrinfo(addresses);
  if (ret != 0) return Response();

  const std::string head = RequestHead(method, body.size(), header_lines);
  if (!WriteAll(fd, head.data(), head.size()) ||
      !WriteAll(fd, reinterpret_cast<const char*>(body.data()), body.size())) {
    return Response();
  }
  ResponseReader reader(status_only_);
  char piece[kReadPiece];
  while (true) {
    const ssize_t n = recv(fd, piece, sizeof(piece), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed, a negative value a time-out or an error. Either way the answer
    // goes back as far as it was read.
    if (n <= 0) break;
    if (reader.Feed(piece, static_cast<size_t>(n))) break;
  }
  if (!reader.error().empty()) {
    TELVO_LOG(telvo::kTelvoLogError, kTag, "send", "bad answer from %s: %s", domain_.c_str(),
              reader.error().c_str());
  }
  return reader.TakeResponse();
}

}  // namespace telvo_http
