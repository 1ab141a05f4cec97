// The usage-report client's two readers of outside text: the report URL
// (first input line) and the server's answer (the rest, fed in pieces whose
// sizes come from the input). The URL pieces keep their shape; the answer
// reader stays within its bounds and, reading for the status only, stops at
// the status line.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_target.h"
#include "nn/report/telvo_http_reporter.h"

KIVO_FUZZ_TARGET(telvo_http) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t line_end = text.find('\n');
  const std::string url = text.substr(0, line_end);
  const std::string reply = line_end == std::string::npos ? "" : text.substr(line_end + 1);

  telvo_http::Request request(url, telvo_http::kIPv4, 5, true);
  FUZZ_CHECK(!request.port().empty() || url.find(':') != std::string::npos);
  FUZZ_CHECK(!request.path().empty() && request.path()[0] == '/');
  FUZZ_CHECK(request.path().find('#') == std::string::npos);
  FUZZ_CHECK(request.domain().find('/') == std::string::npos);
  FUZZ_CHECK(request.domain().find(':') == std::string::npos);
  const std::string head = request.RequestHead("POST", 8, {"A: b"});
  FUZZ_CHECK(head.find("Host: " + request.domain() + "\r\n") != std::string::npos);

  for (bool status_only : {true, false}) {
    telvo_http::ResponseReader reader(status_only);
    size_t at = 0;
    size_t step = 1;
    while (at < reply.size() && !reader.finished()) {
      const size_t piece = std::min(step, reply.size() - at);
      reader.Feed(reply.data() + at, piece);
      at += piece;
      step = step * 3 % 1031 + 1;
    }
    const telvo_http::Response& response = reader.response();
    FUZZ_CHECK(response.body.size() <= telvo_http::ResponseReader::kMaxBody);
    size_t header_bytes = 0;
    for (const std::string& line : response.headers) {
      FUZZ_CHECK(line.find("\r\n") == std::string::npos);
      FUZZ_CHECK(line.size() <= telvo_http::ResponseReader::kMaxLine);
      header_bytes += line.size() + 2;
    }
    FUZZ_CHECK(header_bytes <= telvo_http::ResponseReader::kMaxHeaderBytes);
    if (status_only && response.status != 0) {
      FUZZ_CHECK(reader.finished() && response.headers.empty() && response.body.empty());
    }
  }
  return 0;
}
