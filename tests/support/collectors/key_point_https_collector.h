// The report server's side of the key-point report, for tests: an HTTPS
// server on the shared test TLS server (certificates from its own test CA)
// that takes each POSTed report packet, checks its clear header, deciphers
// it with a TEA of its own (not the library's), checks the inner head and
// service name and decodes the envelope and body with libprotobuf. Knobs
// choose the answer: 200, 500, 429, 404, a connection closed mid-answer, or
// holding the answer until the test releases it. Thread-safe; the server
// runs on threads of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "key_point.pb.h"
#include "support/tls_test_server.h"

namespace kivo::test {

// One report packet taken apart.
struct KeyPointPacket {
  bool ok = false;
  std::string error;     // what failed, when !ok
  uint32_t seq = 0;      // inner sequence number
  uint32_t app_id = 0;   // inner sdk app id
  uint32_t cipher_len = 0;
  testproto::kp::KeyPointReportReq envelope;
  uint32_t content_type = 0;
  testproto::kp::KeyPointReqBody body;                     // content type 1001
  testproto::kp::QualityTestResultReqBody ping;            // 1002
  testproto::kp::ReenterRoomKeyPointReqBody reenter;       // 1003
};

// TEA with 16 rounds in the chained mode, deciphering only: false for a bad
// length, a bad pad or non-zero trailing bytes.
bool CollectorDecipher(const uint8_t* in, size_t len, const std::string& key16,
                       std::vector<uint8_t>* out);
// Takes a whole packet apart with every check.
KeyPointPacket DecodeKeyPointPacket(const std::string& packet, const std::string& key16);

class KeyPointHttpsCollector {
 public:
  enum class Answer { k200, k500, k429, k404, kCloseMidAnswer, kHold };

  // Makes a test CA in `dir` and starts serving.
  explicit KeyPointHttpsCollector(const std::string& dir, const std::string& key16);
  ~KeyPointHttpsCollector();

  std::string url() const;
  const std::string& caFile() const;
  void setAnswer(Answer answer);
  // Lets every held request answer 200 (and later ones too until the
  // answer is changed).
  void releaseHeld();
  // Lets the oldest held request (in arrival order) answer `answer`.
  void releaseOldest(Answer answer);
  // Every POST so far, decoded, in arrival order; `held` counts the ones
  // waiting in kHold.
  std::vector<KeyPointPacket> packets();
  size_t posts();
  size_t held();

 private:
  TlsTestServer::Response Handle(const TlsTestServer::Request& request);

  std::string key_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Answer answer_ = Answer::k200;
  bool released_ = false;
  size_t held_ = 0;
  uint64_t next_ticket_ = 0;     // tickets of held requests, in arrival order
  uint64_t released_upto_ = 0;   // tickets below this one may answer
  std::vector<Answer> release_answers_;  // by ticket
  std::vector<KeyPointPacket> packets_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<TlsTestServer> server_;
};

}  // namespace kivo::test
