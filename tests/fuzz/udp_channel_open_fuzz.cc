// The receive path of the room's UDP channel, as KIVOUDPChannel runs it on
// every datagram: framing, then opening the AES-GCM body, then the UDT
// heads. A datagram sealed by the project's own sealer opens back to its
// plain bytes; the same datagram with one byte of its sealed body or tag
// changed is refused.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "transport/packet_info.h"
#include "transport/udp_channel_crypto.h"
#include "transport/udt_packet_parser.h"

using namespace zvmorvik;

namespace {

DatagramInfo Classify(const ZVCopyOnWriteBuffer& packet) {
  DatagramInfo info;
  info.kind = ParsePacketInfo(packet, &info.body_length, &info.body_offset, &info.tinyid, &info.stream_type);
  if (info.kind != kPacketUnknown) {
    FUZZ_CHECK(info.body_offset <= packet.size() && info.body_length <= packet.size() - info.body_offset);
  }
  return info;
}

void ReadUdt(const ZVCopyOnWriteBuffer& packet) {
  UdtParsedPacket udt;
  if (ParseUdtPacket(packet.cdata(), packet.size(), &udt) != UdtParseError::kOk) return;
  const uint8_t* begin = packet.cdata();
  const uint8_t* end = begin + packet.size();
  FUZZ_CHECK(udt.body >= begin && udt.body <= end && udt.body_length <= static_cast<size_t>(end - udt.body));
  if (udt.tlv != nullptr) {
    FUZZ_CHECK(udt.tlv >= begin && udt.tlv + udt.tlv_length <= end);
    TlvWalkFailure failure;
    (void)ParseTlv(udt.tlv, udt.tlv_length, [&](uint16_t, const uint8_t* value, size_t length) {
      FUZZ_CHECK(value >= udt.tlv && value + length <= udt.tlv + udt.tlv_length);
      return true;
    }, &failure);
  }
}

}  // namespace

KIVO_FUZZ_TARGET(udp_channel_open) {
  kivo::fuzz::FuzzInput in(data, size);
  const uint32_t tag_length = in.Range(8, 16);
  const uint16_t tamper_at = in.U16();
  const uint8_t tamper_xor = static_cast<uint8_t>(in.U8() | 1);
  const std::vector<uint8_t> bytes = in.Rest();
  static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ZVCopyOnWriteBuffer key(kKey, sizeof(kKey));

  // As received: whatever arrives is opened as if sealed.
  ZVCopyOnWriteBuffer received(bytes.data(), bytes.size());
  const DatagramInfo info = Classify(received);
  if (info.kind != kPacketUnknown) {
    const auto result = OpenDatagram(received, info, key, tag_length);
    if (result == DatagramCryptoResult::kUnsealedEmpty) (void)IsUnsealedErrorAnswer(received, info);
    if (result == DatagramCryptoResult::kOk) ReadUdt(received);
  }
  ZVCopyOnWriteBuffer plain_view(bytes.data(), bytes.size());
  ReadUdt(plain_view);

  // Sealed by the project's sealer: opens to the plain bytes; tampered, it is refused.
  ZVCopyOnWriteBuffer sealed(bytes.data(), bytes.size());
  DatagramInfo plain_info;
  if (SealDatagram(sealed, key, tag_length, &plain_info) != DatagramCryptoResult::kOk) return 0;
  const DatagramInfo sealed_info = Classify(sealed);
  FUZZ_CHECK(sealed_info.kind == plain_info.kind);
  ZVCopyOnWriteBuffer opened(sealed.cdata(), sealed.size());
  FUZZ_CHECK(OpenDatagram(opened, sealed_info, key, tag_length) == DatagramCryptoResult::kOk);
  FUZZ_CHECK(opened.size() == bytes.size() && std::memcmp(opened.cdata(), bytes.data(), bytes.size()) == 0);

  if (sealed_info.body_length == 0) return 0;
  ZVCopyOnWriteBuffer tampered(sealed.cdata(), sealed.size());
  tampered.data()[sealed_info.body_offset + tamper_at % sealed_info.body_length] ^= tamper_xor;
  FUZZ_CHECK(OpenDatagram(tampered, sealed_info, key, tag_length) != DatagramCryptoResult::kOk);
  return 0;
}
