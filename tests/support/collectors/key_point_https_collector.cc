/*
 * Takes each request that reaches a TLS test server, decodes its body as a report packet and
 * answers in the way the test has chosen. The server calls Handle, which runs DecodeKeyPointPacket
 * and, through it, CollectorDecipher before taking the lock, then stores the result. A packet that
 * fails a check is stored with its error and does not change the answer. mutex_ guards the stored
 * packets, the chosen answer and the hold state; cv_ wakes held requests when the test releases
 * them.
 */
#include "support/collectors/key_point_https_collector.h"

#include <chrono>
#include <cstring>

namespace kivo::test {
namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One block of TEA-16 backwards: the sum starts at 16 x delta.
void TeaBlockDecipher(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  uint32_t y = Be32(in);
  uint32_t z = Be32(in + 4);
  const uint32_t k[4] = {Be32(key), Be32(key + 4), Be32(key + 8), Be32(key + 12)};
  // 16 x 0x9E3779B9 is 0x9E3779B90, of which 32 bits keep 0xE3779B90. The 16 subtractions in the
  // loop bring it down to 0.
  uint32_t sum = 0xE3779B90u;
  for (int round = 0; round < 16; ++round) {
    // z must be undone before y: its term needs y as it stands, and the y step then needs the
    // restored z.
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= 0x9E3779B9u;
  }
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(y >> (24 - 8 * i));
    out[4 + i] = static_cast<uint8_t>(z >> (24 - 8 * i));
  }
}

}  // namespace

bool CollectorDecipher(const uint8_t* in, size_t len, const std::string& key16,
                       std::vector<uint8_t>* out) {
  // The four key words are read without further checks, so the key must be exactly 16 bytes.
  if (len < 16 || len % 8 != 0 || key16.size() != 16) return false;
  const uint8_t* key = reinterpret_cast<const uint8_t*>(key16.data());
  // The whole plain stream first: X_i = D(C_i ^ X_{i-1}), M_i = X_i ^ C_{i-1}.
  std::vector<uint8_t> stream(len);
  // Both chain values start as zero, so the first block is deciphered with no chaining.
  uint8_t prev_x[8] = {};
  const uint8_t zero[8] = {};
  const uint8_t* prev_c = zero;
  for (size_t off = 0; off < len; off += 8) {
    uint8_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = in[off + i] ^ prev_x[i];
    uint8_t x[8];
    TeaBlockDecipher(t, key, x);
    for (int i = 0; i < 8; ++i) stream[off + i] = x[i] ^ prev_c[i];
    std::memcpy(prev_x, x, 8);
    prev_c = in + off;
  }
  // The stream is one byte whose low three bits give the pad, the pad, two more bytes, the payload
  // and seven zero bytes. With len 24 and pad 3 the payload has 24 - 3 - 10 = 11 bytes, at 6 to
  // 16, and the zeros are at 17 to 23.
  const size_t pad = stream[0] & 7;
  // Keeps the unsigned subtraction below from wrapping: len 16 with pad 7 would need 17 bytes.
  if (len < pad + 10) return false;
  const size_t n = len - pad - 10;
  for (size_t i = len - 7; i < len; ++i) {
    if (stream[i] != 0) return false;
  }
  out->assign(stream.begin() + static_cast<std::ptrdiff_t>(3 + pad),
              stream.begin() + static_cast<std::ptrdiff_t>(3 + pad + n));
  return true;
}

// Stops at the first failed check with `error` set and `ok` still false; fields read before that
// point keep their values.
KeyPointPacket DecodeKeyPointPacket(const std::string& packet, const std::string& key16) {
  KeyPointPacket r;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(packet.data());
  if (packet.size() < 18 + 16) {
    r.error = "short packet";
    return r;
  }
  // The length word counts the whole packet, itself included.
  if (Be32(p) != packet.size()) {
    r.error = "first word " + std::to_string(Be32(p)) + " is not the length " +
              std::to_string(packet.size());
    return r;
  }
  if (Be32(p + 4) != 2000 || p[8] != 2 || Be32(p + 9) != 4 || p[13] != 30 || Be32(p + 14) != 4) {
    r.error = "clear header is not 2000/2/4/30/4";
    return r;
  }
  r.cipher_len = static_cast<uint32_t>(packet.size() - 18);
  std::vector<uint8_t> inner;
  if (!CollectorDecipher(p + 18, packet.size() - 18, key16, &inner)) {
    r.error = "decipher failed";
    return r;
  }
  static const char kCommand[] = "AVQualityReportSvc.C2S";
  // 76 is the 72-byte head plus the body length word; the size test comes first so that the fixed
  // offsets below stay inside the buffer.
  if (inner.size() < 76 || Be32(inner.data()) != 72) {
    r.error = "inner head is not 72";
    return r;
  }
  const uint8_t* in = inner.data();
  r.seq = Be32(in + 4);
  r.app_id = Be32(in + 8);
  // The app id must appear twice. The 26 before the service name is its 22 bytes plus 4, just as
  // the body length below counts its own four bytes.
  if (Be32(in + 12) != r.app_id || Be32(in + 28) != 4 || Be32(in + 32) != 26 ||
      std::memcmp(in + 36, kCommand, 22) != 0 || Be32(in + 58) != 4 || Be32(in + 62) != 4 ||
      Be32(in + 66) != 4 || in[70] != 0 || in[71] != 2) {
    r.error = "inner head fields or service name wrong";
    return r;
  }
  for (int i = 16; i < 28; ++i) {
    if (in[i] != 0) {
      r.error = "id block not zero-padded";
      return r;
    }
  }
  const uint32_t body_len = Be32(in + 72);
  // An inner part of 100 bytes needs a body length of 28, as 28 - 4 = 100 - 76. Testing for less
  // than 4 first keeps the subtraction from wrapping.
  if (body_len < 4 || body_len - 4 != inner.size() - 76) {
    r.error = "body length wrong";
    return r;
  }
  if (!r.envelope.ParseFromArray(in + 76, static_cast<int>(body_len - 4))) {
    r.error = "envelope does not parse";
    return r;
  }
  r.content_type = r.envelope.msg_report_content().uint32_content_type();
  const std::string& bytes = r.envelope.msg_report_content().bytes_content();
  // Stays false for a content type not listed, which is then reported as a parse failure.
  bool parsed = false;
  switch (r.content_type) {
    case 1001: parsed = r.body.ParseFromString(bytes); break;
    case 1002: parsed = r.ping.ParseFromString(bytes); break;
    case 1003: parsed = r.reenter.ParseFromString(bytes); break;
    default: break;
  }
  if (!parsed) {
    r.error = "body of content type " + std::to_string(r.content_type) + " does not parse";
    return r;
  }
  r.ok = true;
  return r;
}

KeyPointHttpsCollector::KeyPointHttpsCollector(const std::string& dir, const std::string& key16)
    : key_(key16) {
  pki_ = std::make_unique<TestPki>(dir, "kpca");
  // Made last, because the callback uses the other members and may run once the server exists.
  server_ = std::make_unique<TlsTestServer>(
      *pki_, [this](const TlsTestServer::Request& request) { return Handle(request); });
}

KeyPointHttpsCollector::~KeyPointHttpsCollector() {
  // Lets held requests go first, so that they need not sit out their time limit during shutdown.
  releaseHeld();
  server_.reset();
}

std::string KeyPointHttpsCollector::url() const { return server_->Url("/keypoint"); }

const std::string& KeyPointHttpsCollector::caFile() const { return pki_->ca_file(); }

void KeyPointHttpsCollector::setAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
  // Without this, kHold chosen after a releaseHeld would not hold anything.
  released_ = false;
}

void KeyPointHttpsCollector::releaseHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  cv_.notify_all();
}

void KeyPointHttpsCollector::releaseOldest(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The index is the ticket: the first call fills slot 0 and raises released_upto_ to 1, so ticket
  // 0 may answer while ticket 1 waits. A call made before the request arrives stores its answer in
  // advance.
  release_answers_.resize(static_cast<size_t>(released_upto_) + 1, Answer::k200);
  release_answers_[static_cast<size_t>(released_upto_)] = answer;
  ++released_upto_;
  // Wakes all waiters, since each tests its own ticket and a single wake could reach the wrong
  // one.
  cv_.notify_all();
}

std::vector<KeyPointPacket> KeyPointHttpsCollector::packets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

size_t KeyPointHttpsCollector::posts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}

size_t KeyPointHttpsCollector::held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

TlsTestServer::Response KeyPointHttpsCollector::Handle(const TlsTestServer::Request& request) {
  KeyPointPacket packet;
  if (request.method != "POST") {
    // A request with another method is stored too, and so counts in posts().
    packet.error = "method " + request.method;
  } else {
    packet = DecodeKeyPointPacket(request.body, key_);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  packets_.push_back(std::move(packet));
  TlsTestServer::Response response;
  response.body = "ok";
  Answer answer = answer_;
  if (answer == Answer::kHold) {
    const uint64_t ticket = next_ticket_++;
    ++held_;
    // Bounded so that a forgotten release cannot hang the test process.
    cv_.wait_for(lock, std::chrono::seconds(30),
                 [&] { return released_ || ticket < released_upto_; });
    --held_;
    // A ticket released by releaseOldest gets the answer stored for it; releaseHeld or the time
    // limit gives 200.
    answer = ticket < released_upto_ ? release_answers_[static_cast<size_t>(ticket)] : Answer::k200;
  }
  switch (answer) {
    case Answer::k200: break;
    case Answer::k500: response.status = 500; break;
    case Answer::k429: response.status = 429; break;
    case Answer::k404: response.status = 404; break;
    case Answer::kCloseMidAnswer:
      response.body = "a body that never arrives whole";
      response.truncate_body_to = 0;
      break;
    case Answer::kHold:
      break;
  }
  return response;
}

}  // namespace kivo::test
