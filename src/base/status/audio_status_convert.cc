// Copies the audio engine's bucket figures (keys 10000..10303) into the
// status recorder's audio keys (2xxx, 8005, 14xxx, 18xxx).
#include <cstdint>
#include <iterator>
#include <string>

#include "base/status/status_bucket.h"
#include "base/status/zvc_status_recorder.h"

namespace zvmorvik::basic {

namespace {

// The bucket key comes first. Both members are int, so a swapped pair would still compile.
struct KeyPair {
  int bucket_key;
  int recorder_key;
};

void store(const char* id, int key, uint32_t value) {
  // Widening from unsigned keeps figures of 2^31 and above positive.
  ZVCStatusRecorder::sharedInstance()->setValue(id, key, static_cast<long long>(value));
}

// A key the bucket lacks, or holds with a type other than uint32, reads as 0, and that 0 is stored
// as well.
void copyKeys(const char* id, const std::string& from, StatusBucket* bucket, const KeyPair* pairs,
              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    store(id, pairs[i].recorder_key, bucket->GetUint32Status(from, pairs[i].bucket_key));
  }
}

}  // namespace

void ConvertLocalAudioStatus(const char* id, StatusBucket* bucket) {
  if (id == nullptr || bucket == nullptr) return;
  static constexpr KeyPair kHead[] = {
      {10001, 14003}, {10002, 8005}, {10000, 14017}, {10010, 14019},
      {10011, 14020}, {10003, 14002}, {10005, 14018},
  };
  const std::string local(kZVCStatusLocalID);
  copyKeys(id, local, bucket, kHead, std::size(kHead));
  // Copies 10012..10022 to 14021..14031; the line after continues the run with 10023 to 14032.
  for (int k = 0; k <= 10; ++k) store(id, 14021 + k, bucket->GetUint32Status(local, 10012 + k));
  store(id, 14032, bucket->GetUint32Status(local, 10023));
}

void ConvertRemoteAudioStatus(const char* id, StatusBucket* bucket) {
  if (id == nullptr || bucket == nullptr) return;
  const std::string user(id);
  auto b = [&](int key) { return bucket->GetUint32Status(user, key); };

  store(id, 2019, b(10100));
  store(id, 2020, b(10101));
  store(id, 18031, b(10114));
  store(id, 18046, b(10117));
  store(id, 18032, b(10115));
  // Each b() call takes the bucket's lock anew, so the divisor is read once: a second read after
  // the zero test could return 0. With 10114 at 900 and 10115 at 3, key 2001 gets 300.
  const uint32_t stall_total = b(10114);
  const uint32_t stall_span = b(10115);
  store(id, 2001, stall_span == 0 ? 0 : stall_total / stall_span);
  store(id, 2002, b(10115));
  store(id, 2005, b(10115));
  static constexpr KeyPair kMiddle[] = {
      {10300, 2004},  {10301, 2034},  {10302, 2035},  {10303, 2014},  {10112, 2008},
      {10106, 2010},  {10105, 2007},  {10107, 2011},  {10103, 18001}, {10104, 18002},
      {10202, 18006}, {10203, 18007}, {10204, 18008}, {10205, 18015}, {10206, 18013},
  };
  copyKeys(id, user, bucket, kMiddle, std::size(kMiddle));
  const uint32_t received = b(10202);
  // A whole percentage, rounded down: 10203 at 10 and 10202 at 200 give 1000 / 200 = 5.
  store(id, 18014, received == 0 ? 0 : b(10203) * 100u / received);
  static constexpr KeyPair kTail[] = {
      {10200, 18023}, {10110, 18026}, {10111, 18027}, {10201, 18028}, {10219, 18043},
      {10113, 18030}, {10100, 18003}, {10101, 2020},  {10102, 18016}, {10207, 18009},
      {10208, 18010}, {10209, 18012},
  };
  copyKeys(id, user, bucket, kTail, std::size(kTail));
  // Maps 10210..10217 to 18033..18040.
  for (int k = 0; k <= 7; ++k) store(id, 18033 + k, b(10210 + k));
  store(id, 2021, b(10109));
  // Read from and written to the local record, unlike the other figures here, which use id.
  store(kZVCStatusLocalID, 18029, bucket->GetUint32Status(kZVCStatusLocalID, 10006));
  store(id, 2015, b(10116));

  const uint32_t delay =
      static_cast<uint32_t>(ZVCStatusRecorder::sharedInstance()->getIntValue(id, 18044));
  // On zero, 18045 and 18042 are not written by this call.
  if (delay == 0) return;
  store(id, 18045, b(10112) + delay);
  const uint32_t base = b(10106);
  const uint32_t sum = base + delay;
  uint32_t p2p = sum;
  // The larger threshold must be tested first. With base 100, a delay of 250 gives sum 350, above
  // 300, so 300 is stored; 150 gives 250, above 200, so 230; 100 gives 200, which stays as it is.
  if (sum > base + 200u) {
    p2p = sum - 50u;
  } else if (sum > base + 100u) {
    p2p = sum - 20u;
  }
  store(id, 18042, p2p);
}

}  // namespace zvmorvik::basic
