// Hostile answers: a room service that seals corrupt records, spoofs
// unsealed errors or replays media it sealed earlier, for tests of how a
// client copes with a faulty or compromised service or an attacker.
#include <mutex>

#include "room-service/test_room.h"
#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room_impl.h"

namespace testroom {

// Plans one body for the next `count` answers to a command. A new call overwrites what was left of
// the earlier plan, and a count of 0 or less cancels it.
void TestRoom::replaceAnswerBody(uint32_t cmd, const std::vector<uint8_t>& body, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (count <= 0) {
    impl_->body_replacements.erase(cmd);
  } else {
    impl_->body_replacements[cmd] = {Bytes(body.begin(), body.end()), count};
  }
}

// Uses up one planned answer per call and returns false when none is left. It takes no lock,
// although the map is guarded by `mu` elsewhere, so the caller must hold it.
bool TestRoom::Impl::TakeBodyReplacement(uint32_t cmd, Bytes* body) {
  auto it = body_replacements.find(cmd);
  if (it == body_replacements.end() || it->second.second <= 0) return false;
  *body = it->second.first;
  if (--it->second.second == 0) body_replacements.erase(it);
  return true;
}

}  // namespace testroom

namespace testroom {

void TestRoom::spoofUnsealedErrors(uint32_t cmd, int32_t code, int copies, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (count <= 0 || copies <= 0) {
    impl_->spoofed_errors.erase(cmd);
  } else {
    impl_->spoofed_errors[cmd] = Impl::SpoofPlan{code, copies, count};
  }
}

// Uses up one count per request, not per datagram: 3 copies and a count of 2 send six datagrams
// over two requests. Like TakeBodyReplacement it relies on the caller for the lock.
void TestRoom::Impl::SpoofUnsealedError(int socket, const sockaddr_in& to, uint32_t cmd, uint32_t seq) {
  auto it = spoofed_errors.find(cmd);
  if (it == spoofed_errors.end() || it->second.count <= 0) return;
  // The plan is copied because the next line may erase the entry it lives in.
  const SpoofPlan plan = it->second;
  if (--it->second.count == 0) spoofed_errors.erase(it);
  // The two information commands have a flat head of their own; other commands get the nested
  // access-server head, so the client can parse the error either way.
  const bool info = cmd == kCmdQueryAccess || cmd == kCmdQueryConfig;
  const Bytes head = info ? BuildQueryHead(seq, cmd + 1, 0, plan.code, "spoofed", 0)
                          : BuildAnswerHead(seq, cmd + 1, 0, plan.code, "spoofed", 0, 0);
  // With an empty body there is nothing to encrypt, and the frame is just the head and its 10
  // framing bytes.
  const Bytes frame = BuildSignalFrame(head, Bytes());
  for (int i = 0; i < plan.copies; ++i) SendRaw(socket, to, frame);
  Log("0x%x seq %u: %d unsealed error answers %d spoofed", cmd, seq, plan.copies, plan.code);
}

}  // namespace testroom

namespace testroom {

void TestRoom::keepSealedMedia(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->keep_sealed_media = keep;
  if (!keep) impl_->last_sealed_media.clear();
}

std::vector<uint8_t> TestRoom::lastSealedMedia(uint64_t to, uint8_t stream_type) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->last_sealed_media.find({to, stream_type});
  // An entry may exist with no packets in it, and back() on an empty container is undefined, hence
  // the second test.
  return it == impl_->last_sealed_media.end() || it->second.empty() ? std::vector<uint8_t>() : it->second.back();
}

std::vector<std::vector<uint8_t>> TestRoom::sealedMedia(uint64_t to, uint8_t stream_type) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->last_sealed_media.find({to, stream_type});
  if (it == impl_->last_sealed_media.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Switching off forgets the nonces seen, so mediaNoncesSeen falls to 0, while the reuse count is
// kept and can still be read afterwards.
void TestRoom::watchMediaNonces(bool watch) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->watch_media_nonces = watch;
  if (!watch) impl_->media_nonces.clear();
}

uint64_t TestRoom::mediaNonceReuses() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->media_nonce_reuses;
}

uint64_t TestRoom::mediaNoncesSeen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->media_nonces.size();
}

// Sends the bytes as given, without framing or sealing, on the socket with index 4. True means
// that the member was found, not that the datagram arrived.
bool TestRoom::sendRawTo(uint64_t to, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Room* room = nullptr;
  Member* member = impl_->FindMember(to, &room);
  if (member == nullptr) return false;
  impl_->SendRaw(4, member->address, Bytes(bytes.begin(), bytes.end()));
  return true;
}

}  // namespace testroom
