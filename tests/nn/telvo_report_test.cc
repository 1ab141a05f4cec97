// The usage-report library: escaping and report text, the context's codes,
// the report cipher, the HTTP client and the whole send against a loopback
// sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nn/report/telvo.h"
#include "nn/report/telvo_context.h"
#include "nn/report/telvo_http_reporter.h"
#include "nn/report/telvo_tea.h"
#include "nn/telvo_test_support.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace {

using kivo::test::DecipherReport;
using kivo::test::SplitReport;
using kivo::test::TelvoLogCapture;
using kivo::test::TlsTestServer;
using kivo::test::WaitUntil;

// Sixteen characters; the API test below shows that Init refuses a nine-character key.
constexpr const char* kKey = "0123456789abcdef";

// Keeps the texts a context hands to its sender.
class RecordingReporter : public telvo::TelvoReporter {
 public:
  int32_t Initialize(const std::string&, const std::string&) override { return 0; }
  int32_t Uninitialize() override { return 0; }
  // Keeps a copy without a lock. The tests read `sent` right after DoReport returns, so they rely
  // on the context calling this on the caller's thread.
  int32_t DoReport(const std::string& report) override {
    sent.push_back(report);
    return 0;
  }
  std::vector<std::string> sent;
};

// A TCP listener on 127.0.0.1 that never answers (accepting is up to the test).
class RawListener {
 public:
  // The zeroed address leaves the port at 0, which makes the kernel choose a free one. Only after
  // bind can getsockname read that number back, so the order of these calls matters.
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // From here on the kernel completes handshakes by itself, so a client's connect succeeds even
    // when no test ever calls accept.
    listen(fd_, 4);
    socklen_t size = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() { close(fd_); }
  int fd() const { return fd_; }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/r";
  }
  // A listening socket polls readable once a connection waits to be accepted. The timeout of 0
  // makes this a look at the present state, not a wait.
  bool HasPendingConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The cases pin down the less obvious rules. Leading spaces go when other text follows, but a
// value of spaces alone keeps them as "[]" each. Percent signs are taken in pairs from the left,
// so "%%%" gives one "{percent}" and a single "%". Braces already in the value pass unchanged, so
// an escaped value cannot always be turned back into its source.
TEST(TelvoTextTest, EscapesValuesInOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"  a b", "a[]b"}, Case{"x=1&y", "x{eq}1{and}y"}, Case{"50%", "50%"},
                        Case{"50%%", "50{percent}"}, Case{"%%%", "{percent}%"},
                        Case{"   ", "[][][]"}, Case{"", ""}, Case{"a\tb\rc\nd", "a{tab}b{return}c{enter}d"},
                        Case{"{eq}=", "{eq}{eq}"}}) {
    EXPECT_EQ(telvo::TelvoContext::EncodeReportValue(c.in), c.out) << '"' << c.in << '"';
  }
  // Replaced text is not searched again: each "a" becomes "aa" once, giving six letters, where a
  // rescan would never end.
  EXPECT_EQ(telvo::ReplaceString("aaa", "a", "aa", -1), "aaaaaa");
  // A last argument of 0 still replaces the first match; -1 replaces them all.
  EXPECT_EQ(telvo::ReplaceString("aaa", "a", "b", 0), "baa");
  // An empty search text would match at every position, so the input has to come back unchanged.
  EXPECT_EQ(telvo::ReplaceString("aaa", "", "b", -1), "aaa");
}

// GoogleTest builds a new fixture for each test, so each starts with its own context, and the ids
// expected below can begin at 0.
class TelvoContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture and the context share this object, which is how a test sees the texts the
    // context sent.
    reporter_ = std::make_shared<RecordingReporter>();
    context_.SetReporterForTesting(reporter_, "dctable");
  }
  // Runs one report through the needed order: get an id, add the pairs, send. It returns the
  // newest text, or an empty one if nothing was sent. The checks are EXPECT because ASSERT only
  // works in functions returning void.
  std::string Send(const std::vector<std::pair<std::string, std::string>>& pairs) {
    int64_t id = -1;
    EXPECT_EQ(context_.GenReportData(id), 0);
    for (const auto& [key, value] : pairs) EXPECT_EQ(context_.AddReportItm(id, key, value), 0);
    EXPECT_EQ(context_.DoReport(id), 0);
    return reporter_->sent.empty() ? "" : reporter_->sent.back();
  }
  // The text with its time stamp checked and replaced by "S".
  static std::string WithoutStamp(const std::string& text, int64_t before) {
    const std::string prefix = "gmt_time_stamp=";
    // rfind with position 0 compares at the start only, so a stamp further along does not count. A
    // failure returns marked text, which then shows up in the caller's EXPECT_EQ message.
    if (text.rfind(prefix, 0) != 0) return "<no stamp> " + text;
    const size_t end = text.find('&');
    const int64_t stamp = std::stoll(text.substr(prefix.size(), end - prefix.size()));
    // Both bounds are inclusive, since the readings before and after the send may fall on the same
    // clock value as the stamp.
    if (stamp < before || stamp > telvo::GetGmtTimeStamp()) return "<bad stamp> " + text;
    return prefix + "S" + text.substr(end);
  }

  telvo::TelvoContext context_;
  std::shared_ptr<RecordingReporter> reporter_;
};

TEST_F(TelvoContextTest, ReportTextHoldsCommonPairsThenSortedEscapedPairs) {
  // One reading taken ahead of all three sends serves as the lower bound for each of their stamps.
  const int64_t before = telvo::GetGmtTimeStamp();
  EXPECT_EQ(WithoutStamp(Send({{"b", "x y"}, {"a", "1=2"}}), before),
            "gmt_time_stamp=S&platform=2&dc_table=dctable&a=1{eq}2&b=x[]y");
  // A key added twice keeps the later value; an empty value stays a pair.
  EXPECT_EQ(WithoutStamp(Send({{"k", "1"}, {"e", ""}, {"k", "2"}}), before),
            "gmt_time_stamp=S&platform=2&dc_table=dctable&e=&k=2");
  // A key holding white space cuts the text before it.
  EXPECT_EQ(WithoutStamp(Send({{"a", "1"}, {"b c", "2"}, {"d", "3"}}), before),
            "gmt_time_stamp=S&platform=2&dc_table=dctable&a=1&b");
}

TEST_F(TelvoContextTest, IdsCountOnAndReportsStayOpen) {
  int64_t id = -1;
  for (int64_t want = 0; want < 3; ++want) {
    ASSERT_EQ(context_.GenReportData(id), 0);
    EXPECT_EQ(id, want);
  }
  // Three reports are open now, with ids 0, 1 and 2. Id 7 was never given out, so adding to it or
  // sending it answers 2.
  ASSERT_EQ(context_.AddReportItm(1, "k", "v"), 0);
  EXPECT_EQ(context_.AddReportItm(7, "k", "v"), 2);
  EXPECT_EQ(context_.DoReport(7), 2);
  // Sending does not close a report: the same id goes out twice, with its pairs intact both times.
  ASSERT_EQ(context_.DoReport(1), 0);
  ASSERT_EQ(context_.DoReport(1), 0);
  ASSERT_EQ(reporter_->sent.size(), 2u);
  EXPECT_EQ(SplitReport(reporter_->sent[0]).at("k"), "v");
  EXPECT_EQ(SplitReport(reporter_->sent[1]).at("k"), "v");

  // Without a reporter each call answers 1, even for id 1, which was valid a moment ago. Code 2 is
  // kept for an unknown id in a working context.
  ASSERT_EQ(context_.Uninitialize(), 0);
  EXPECT_EQ(context_.GenReportData(id), 1);
  EXPECT_EQ(context_.AddReportItm(1, "k", "v"), 1);
  EXPECT_EQ(context_.DoReport(1), 1);
  context_.SetReporterForTesting(reporter_, "t");
  EXPECT_EQ(context_.AddReportItm(1, "k", "v"), 2);  // dropped by Uninitialize
  ASSERT_EQ(context_.GenReportData(id), 0);
  // The counter survives Uninitialize: ids 0 to 2 were used, the refused call took none, and the
  // next is 3. An old id therefore cannot come to mean a new report.
  EXPECT_EQ(id, 3);
}

TEST(TelvoApiTest, AnswersCodesAndLogsAsDocumented) {
  TelvoLogCapture log;
  // A marker that is never dereferenced; it shows that a failed Init leaves the caller's handle as
  // it was.
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_NE(MORVIK_TelvoInit("http://127.0.0.1:9/", "t", "short-key", &handle), 0);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  // The spelling has to match the logged text exactly, so it can only change together with the
  // message.
  EXPECT_EQ(log.Count("inititalize the context failed", 3), 1);
  EXPECT_EQ(log.Count("short-key"), 0);
  EXPECT_EQ(MORVIK_TelvoUninit(nullptr), 0);

  ASSERT_EQ(MORVIK_TelvoInit("http://127.0.0.1:9/", "t", kKey, &handle), 0);
  int64_t id = -1;
  ASSERT_EQ(MORVIK_TelvoGenReportData(handle, &id), 0);
  EXPECT_EQ(id, 0);
  // An unknown id is reported by its code alone and must add no log line.
  const size_t lines_before = log.lines().size();
  EXPECT_EQ(MORVIK_TelvoAddReportItm(handle, 42, "k", "v"), 2);
  EXPECT_EQ(log.lines().size(), lines_before);
  // The C handle is the context pointer itself. Uninitializing through it leaves the handle alive
  // but without a reporter, a state in which the C calls can be checked for code 1.
  auto* context = static_cast<telvo::TelvoContext*>(handle);
  ASSERT_EQ(context->Uninitialize(), 0);
  EXPECT_EQ(MORVIK_TelvoGenReportData(handle, &id), 1);
  // The id was 0 from the earlier success, so -1 shows that the failed call overwrote it.
  EXPECT_EQ(id, -1);
  EXPECT_EQ(log.Count("gen data failed, ret:1", 3), 1);
  EXPECT_EQ(MORVIK_TelvoDoReport(handle, 0), 1);
  EXPECT_EQ(log.Count("the _reporter is null", 3), 1);
  EXPECT_EQ(MORVIK_TelvoUninit(handle), 0);
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(kKey), std::string::npos);
}

TEST(TelvoTeaTest, SizesAndRoundTripThroughTheRuntimeDecipher) {
  for (int len = 0; len <= 22; ++len) {
    // These sizes equal len + 10 rounded up to a multiple of 8: 6 gives 16, 7 gives 17 and so 24,
    // 15 gives 25 and so 32. Both sides of each step are covered.
    const int want = len <= 6 ? 16 : len <= 14 ? 24 : 32;
    EXPECT_EQ(telvo::TelvoTea::GetEncryptSize(len), want) << len;
  }
  const telvo::TelvoTea tea(kKey);
  for (int len = 0; len <= 64; ++len) {
    std::string text;
    // Steps of 7 through 26 letters visit every letter before repeating, so neighbouring
    // eight-byte blocks differ and swapped blocks would show.
    for (int i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + (i * 7) % 26));
    const int size = telvo::TelvoTea::GetEncryptSize(len);
    // Guard bytes after the output catch a write past its end.
    std::string out(static_cast<size_t>(size) + 8, '\x5a');
    tea.Encrypt(reinterpret_cast<const uint8_t*>(text.data()), len,
                reinterpret_cast<uint8_t*>(out.data()));
    EXPECT_EQ(out.substr(static_cast<size_t>(size)), std::string(8, '\x5a')) << len;
    // Drops the guard bytes, so that only the cipher's own output is deciphered.
    out.resize(static_cast<size_t>(size));
    EXPECT_EQ(DecipherReport(out, kKey), text) << len;
    EXPECT_EQ(DecipherReport(out, "fedcba9876543210"), "<undecipherable>") << len;
  }
  // The same text under the same key must encipher differently on every call. The 27 characters
  // take 40 bytes each time, and four distinct outputs leave four entries in the set.
  std::set<std::string> seen;
  const std::string text = "gmt_time_stamp=1&platform=2";
  for (int i = 0; i < 4; ++i) {
    std::string out(static_cast<size_t>(telvo::TelvoTea::GetEncryptSize(int(text.size()))), '\0');
    tea.Encrypt(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()),
                reinterpret_cast<uint8_t*>(out.data()));
    seen.insert(out);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(TelvoHttpTest, SplitsUrls) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* domain;
    const char* port;
    const char* path;
  };
  // A missing scheme becomes http and an empty path "/". The query stays with the path, while
  // everything from "#" on is dropped, even when a "/" follows it. The host ends at the first
  // colon and the rest is kept as text, so "a:b:c" gives port "b:c".
  for (const Case& c : {Case{"h:8080/p?q#f", "http", "h", "8080", "/p?q"},
                        Case{"http://report.example", "http", "report.example", "80", "/"},
                        Case{"https://h/x", "https", "h", "80", "/x"},
                        Case{"ftp://a:b:c/d/e#", "ftp", "a", "b:c", "/d/e"},
                        Case{"", "http", "", "80", "/"}, Case{"#/x", "http", "", "80", "/"}}) {
    telvo_http::Request request(c.url, telvo_http::kIPv4, 5, true);
    EXPECT_EQ(request.scheme(), c.scheme) << c.url;
    EXPECT_EQ(request.domain(), c.domain) << c.url;
    EXPECT_EQ(request.port(), c.port) << c.url;
    EXPECT_EQ(request.path(), c.path) << c.url;
  }
  telvo_http::Request request("h:8080/p?q#f", telvo_http::kIPv4, 5, true);
  // The caller's headers come first, in their given order, then Host and Content-Length. The empty
  // line ends the head.
  EXPECT_EQ(request.RequestHead("POST", 16, {"A: 1", "B: 2"}),
            "POST /p?q HTTP/1.1\r\nA: 1\r\nB: 2\r\nHost: h\r\nContent-Length: 16\r\n\r\n");
}

TEST(TelvoHttpTest, ReadsAnswersAndStopsOnBadOnes) {
  struct Case {
    const char* name;
    std::string reply;
    bool status_only;
    int32_t status;
    std::string body;
    bool error;
  };
  // Longer than the limit and without a line end, so the reader has to give up while the line is
  // still incomplete instead of buffering on.
  const std::string long_line(telvo_http::ResponseReader::kMaxLine + 10, 'x');
  // In the chunked case "a;x" is a hexadecimal size of 10 with an extension to ignore, so the body
  // is 3 + 10 = 13 bytes. The huge chunk announces 2^64 - 1 bytes, a size that would wrap around
  // if anything were added to it. Errors found after the status line leave the status already read
  // in place.
  const Case cases[] = {
      {"status only", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, "", false},
      {"length", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", false, 404, "hello",
       false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na;x\r\n0123456789\r\n0\r\n\r\n",
       false, 200, "abc0123456789", false},
      {"status not a number", "HTTP/1.1 OK!\r\n\r\n", true, 0, "", true},
      {"short status line", "HTTP/1.1\r\nContent-Length: 1\r\n\r\nz", true, 0, "z", false},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nab", false, 200, "",
       true},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab", false,
       200, "", true},
      {"over-long header", "HTTP/1.1 200 OK\r\n" + long_line, false, 200, "", true},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
       false, 200, "", true},
  };
  for (const Case& c : cases) {
    // Whole, and byte by byte as a slow peer sends it.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " bytewise" : ""));
      telvo_http::ResponseReader reader(c.status_only);
      if (bytewise) {
        for (char ch : c.reply) {
          // Feed returns true once the reader wants no more input. Feeding single bytes also
          // splits line ends and chunk sizes between calls, so the reader must carry its state
          // across them.
          if (reader.Feed(&ch, 1)) break;
        }
      } else {
        reader.Feed(c.reply.data(), c.reply.size());
      }
      EXPECT_EQ(reader.response().status, c.status);
      EXPECT_EQ(std::string(reader.response().body.begin(), reader.response().body.end()), c.body);
      EXPECT_EQ(!reader.error().empty(), c.error) << reader.error();
    }
  }
}

TEST(TelvoHttpTest, WithoutLengthTheBodyIsWhatCameWithTheHeader) {
  const std::string reply = "HTTP/1.1 200 OK\r\nX: y\r\n\r\nab";
  telvo_http::ResponseReader reader(false);
  // With neither a length nor chunks the answer counts as complete at once, without waiting for
  // the peer to close. The reply therefore goes in as a single call, header and body together.
  EXPECT_TRUE(reader.Feed(reply.data(), reply.size()));
  EXPECT_EQ(std::string(reader.response().body.begin(), reader.response().body.end()), "ab");
  // The status line is not counted among the headers.
  ASSERT_EQ(reader.response().headers.size(), 1u);
  EXPECT_EQ(reader.response().headers[0], "X: y");
}

TEST(TelvoHttpTest, HttpsAndUnreachablePeersAnswerStatusZero) {
  RawListener listener;
  telvo_http::Request https(listener.Url("https"), telvo_http::kIPv4, 5, true);
  EXPECT_EQ(https.send("POST", {1, 2, 3}, {}).status, 0);
  // An https request must fail before connecting, not after a plain-text attempt.
  EXPECT_FALSE(listener.HasPendingConnection());

  // A peer that closes while a large body is still going out: status 0 and
  // no SIGPIPE (which would end this process).
  std::thread closer([&] {
    // Blocks until the request below connects, which is why it needs a thread of its own.
    const int fd = accept(listener.fd(), nullptr, nullptr);
    // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
    // client's further writes fail.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
  });
  telvo_http::Request request(listener.Url(), telvo_http::kIPv4, 5, true);
  // 16 MiB is far more than socket buffers usually take in, so the client is still writing when
  // the reset arrives.
  const telvo_http::Response response =
      request.send("POST", std::vector<uint8_t>(16 << 20, 0x41), {});
  // The thread uses the listener by reference, so it must end before the listener is destroyed.
  closer.join();
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(response.headers.empty());
}

TEST(TelvoHttpTest, SilentServerTimesOutWithStatusZero) {
  RawListener listener;  // the kernel completes the handshake; nobody answers
  telvo_http::Request request(listener.Url(), telvo_http::kIPv4, 5, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request.send("POST", {1, 2, 3, 4, 5, 6, 7, 8}, {}).status, 0);
  // The request was given 5 seconds; the half second of slack allows for timer differences. There
  // is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

// The whole path: C interface → context → sender thread → loopback sink.
class TelvoSendTest : public ::testing::Test {
 protected:
  // The system text is set through a free function and outlives the fixture. Resetting it here
  // also covers a test that an ASSERT ended early.
  void TearDown() override { telvo::SetSystemInfoForTesting(""); }

  TelvoLogCapture log_;
};

TEST_F(TelvoSendTest, ReportReachesTheSinkEncipheredWithTheKey) {
  // Both flags are shared with the sink's handler, hence atomic. Declared ahead of the sink, they
  // are destroyed after it, so the handler's references stay valid.
  std::atomic<bool> returned{false};
  std::atomic<bool> handler_saw_return{false};
  TlsTestServer sink([&](const TlsTestServer::Request&) {
    // Holds back the answer until DoReport has returned. If DoReport waited for the server, this
    // wait would run out and the flag would stay false.
    handler_saw_return = WaitUntil([&] { return returned.load(); });
    return TlsTestServer::Response{};
  });
  void* handle = nullptr;
  ASSERT_EQ(MORVIK_TelvoInit(sink.Url("/usage?x=1#frag").c_str(), "dc00001", kKey, &handle), 0);
  int64_t id = -1;
  ASSERT_EQ(MORVIK_TelvoGenReportData(handle, &id), 0);
  ASSERT_EQ(MORVIK_TelvoAddReportItm(handle, id, "a", "1=2"), 0);
  ASSERT_EQ(MORVIK_TelvoAddReportItm(handle, id, "b", "x y"), 0);
  const int64_t before = telvo::GetGmtTimeStamp();
  ASSERT_EQ(MORVIK_TelvoDoReport(handle, id), 0);
  returned = true;
  // The context may go while its report is still in flight.
  ASSERT_EQ(MORVIK_TelvoUninit(handle), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("SendRequest succ, http_ret:200", 1) == 1; }));
  EXPECT_TRUE(handler_saw_return);

  // Read only after the success line is logged, when the exchange is known to have finished.
  const auto requests = sink.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/usage?x=1");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.headers.at("user-agent"), "KivoTelvo/0.1");
  EXPECT_EQ(request.headers.at("host"), "127.0.0.1");
  EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.body.size() % 8, 0u);
  const std::string text = DecipherReport(request.body, kKey);
  const auto pairs = SplitReport(text);
  ASSERT_EQ(pairs.count("gmt_time_stamp"), 1u) << text;
  // The stamp is taken from the text itself, so the whole text, including the order of its pairs,
  // can be compared exactly below.
  const int64_t stamp = std::stoll(pairs.at("gmt_time_stamp"));
  EXPECT_GE(stamp, before);
  EXPECT_EQ(text, "gmt_time_stamp=" + std::to_string(stamp) +
                      "&platform=2&dc_table=dc00001&a=1{eq}2&b=x[]y");
  EXPECT_EQ(log_.Count("report string is:gmt_time_stamp=", 1), 1);
  EXPECT_EQ(log_.Count("iOS ", 1), 1);  // the real system text is sent
}

TEST_F(TelvoSendTest, FailureStatusAndExcludedSystemsAreLogged) {
  TlsTestServer sink([](const TlsTestServer::Request&) {
    TlsTestServer::Response response;
    response.status = 404;
    return response;
  });
  void* handle = nullptr;
  ASSERT_EQ(MORVIK_TelvoInit(sink.Url("/").c_str(), "dc00001", kKey, &handle), 0);
  int64_t id = -1;
  ASSERT_EQ(MORVIK_TelvoGenReportData(handle, &id), 0);
  telvo::SetSystemInfoForTesting("iOS 9.3.5");
  // An excluded system still answers 0. Its log line is counted without waiting, so the decision
  // has to be made before DoReport returns.
  ASSERT_EQ(MORVIK_TelvoDoReport(handle, id), 0);
  EXPECT_EQ(log_.Count("iOS 9.3.5, does not report", 1), 1);
  telvo::SetSystemInfoForTesting("iOS 12.0");
  // Sends the same id again, now under a system text that is allowed; no new report is needed.
  ASSERT_EQ(MORVIK_TelvoDoReport(handle, id), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("SendRequest failed, http_ret:404 body:", 3) == 1; }));
  // Only the second report went out.
  EXPECT_EQ(sink.requests().size(), 1u);
  EXPECT_EQ(MORVIK_TelvoUninit(handle), 0);
}

}  // namespace
