/*
 * Builds well-formed and deliberately awkward sample inputs for the fuzz targets and stores them
 * as files, one folder per target. WriteSeeds passes a single SeedWriter through a group of
 * functions, one per subject, and that writer keeps the count and the failure flag they share.
 * Most samples come from the project's own encoders and packet builders, and a few are spelled out
 * byte by byte. Each sample must follow the order in which its target reads its input: usually a
 * steering byte, then parameters or little-endian lengths, then the payload. A change to how a
 * target reads its input therefore needs the same change here.
 */
#include "fuzz/fuzz_seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cmath>
#include <cstring>

#include "audio/codec/aac_encoder_hw.h"
#include "audio/codec/aac_header.h"
#include "audio/codec/opus_fec_40ms.h"
#include "base/logfacade/zvc_log_utils.h"
#include "base/logfile/zvc_log_buffer.h"
#include "fuzz/fuzz_data_root.h"
#include "net/config/zvc_config_center.h"
#include "platform/user_defaults.h"
#include "support/music_files.h"
#include "support/nn_model_writer.h"
#include "telemetry/key_point_records.h"
#include "audio/engine/ulma_parser_test_util.h"
#include "net/json/json.h"
#include "net/ping/icmp_echo.h"
#include "net/sntp/ntp_packet.h"
#include "nn/runtime/obra_decrypt.h"
#include "net/speedtest/speed_test_packet.h"
#include "room-service/room_frame.h"
#include "room-service/room_messages.h"
#include "room-service/test_room.h"
#include "transport/udt_test_packets.h"

namespace kivo::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects the outcome of a whole run: one failed file makes the final result -1, however many
// others were written.
class SeedWriter {
 public:
  explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}

  // The target name becomes the folder name and has to match the name given to KIVO_FUZZ_TARGET,
  // because the replay test looks for its corpus under that name. The "seed-" prefix and
  // truncation mean that a second run replaces its own files and leaves files with other names
  // alone.
  void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path folder = std::filesystem::path(dir_) / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / ("seed-" + name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Set when the file could not be opened or the write failed, and never cleared, so a later
    // success does not hide it.
    if (!out) failed_ = true;
    ++written_;
  }
  // The replay program's --write-seeds mode exits with 0 only for a positive result, so both -1
  // and an empty run count as failure there.
  int Result() const { return failed_ ? -1 : written_; }

 private:
  std::string dir_;
  int written_ = 0;
  bool failed_ = false;
};

// The result is built in a new vector, so a caller may pass the variable it assigns to, as in
// `stream = Cat({stream, ...})`. Each such step copies everything gathered so far, which is fine
// at seed sizes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A datagram as the signaling target reads it: a steering byte and a
// 16-bit length before it.
Bytes Piece(uint8_t how, const Bytes& bytes) {
  // Low length byte first, as FuzzInput::Piece reads it: 300 bytes give 0x2C, 0x01. The length has
  // only 16 bits, so the payload must stay below 65536 bytes.
  return Cat({{how, static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(bytes.size() >> 8)}, bytes});
}

// The records describe one room: the push heads repeat the 77 of the enter answer and the 12 of
// the access answer. Keep these values in step when changing one. The bodies are built once, then
// used bare for the record and codec targets and framed for the packet targets.
void SignalingSeeds(SeedWriter& w) {
  using namespace testroom;
  EnterAnswer enter;
  enter.roomnum = 77;
  enter.locationid = 9;
  enter.others = {{5, "bob", kStateAudio}, {6, "carol", kStateAudio | kStateBigVideo}};
  enter.server_utc_ms = 1700000000000ull;
  const Bytes enter_body = BuildEnterAnswerBody(1400, enter);
  AccessAnswer access;
  access.sign = "sig";
  // This is the loopback address with its first octet in the lowest byte.
  access.server_ip = 0x0100007F;
  access.server_port = 8000;
  access.groupid = 12;
  access.token = "token";
  access.token_key_hex = "00112233445566778899aabbccddeeff";
  const Bytes access_body = BuildAccessAnswerBody(access);
  const Bytes config_body = BuildConfigAnswerBody(ConfigAnswer::Default());
  const PbWriter users = PbWriter().Message(1, AccountInfoRecord({5, "bob", kStateAudio}));
  const Bytes userlist_body = BuildWrapper(1400, 10, &users);
  ChannelHead channel;
  channel.cmd_id = 3;
  channel.seq = 40;
  channel.reliable = true;
  channel.msg_seq = 2;

  const Bytes enter_packet = BuildSignalFrame(BuildAnswerHead(7, kCmdEnterRoom + 1, 5, 0, "", 0, 0), enter_body);
  const Bytes access_packet = BuildSignalFrame(BuildQueryHead(8, kCmdQueryAccessRes, 5, 0, "", 0), access_body);
  const Bytes config_packet = BuildSignalFrame(BuildQueryHead(9, kCmdQueryConfigRes, 5, 0, "", 0), config_body);
  const Bytes push_packet = BuildSignalFrame(BuildPushHead(100, kPushUserList, 5, 12, 77), userlist_body);
  // An error answer: code -3 with a text, and an empty body.
  const Bytes error_packet = BuildSignalFrame(BuildAnswerHead(10, kCmdHeartBeat + 1, 5, -3, "busy", 0, 0), {});
  const Bytes channel_packet = BuildSignalFrame(BuildChannelHead(channel), {'h', 'i'});

  w.Write("signaling_records", "enter-answer", enter_body);
  w.Write("signaling_records", "access-answer", access_body);
  w.Write("signaling_records", "config-answer", config_body);
  w.Write("signaling_records", "userlist-push", userlist_body);
  w.Write("signaling_records", "channel-head", BuildChannelHead(channel));
  w.Write("signaling_records", "push-head", BuildPushHead(100, kPushUserList, 5, 12, 77));

  w.Write("pb_codec", "enter-answer", enter_body);
  w.Write("pb_codec", "access-answer", access_body);
  w.Write("pb_codec", "answer-head", BuildAnswerHead(7, kCmdEnterRoom + 1, 5, -3, "busy", 1, 2));

  // Several datagrams share one file; the length in front of each piece is what separates them.
  w.Write("signaling_packets", "answers",
          Cat({Piece(1, access_packet), Piece(1, config_packet), Piece(0, enter_packet), Piece(4, error_packet)}));
  w.Write("signaling_packets", "pushes", Cat({Piece(0, push_packet), Piece(0, channel_packet)}));
  // Sub-packet push (0x2300): a group of two parts, each carrying half of a
  // user-list push body.
  const size_t half = userlist_body.size() / 2;
  // With an odd size the second part takes the extra byte: 25 bytes split into 12 and 13. Both
  // parts carry the same value 55 in field 2, while field 3 holds the index, so together they give
  // back the whole body.
  Bytes parts;
  for (uint32_t index = 0; index < 2; ++index) {
    const Bytes chunk(userlist_body.begin() + (index ? half : 0), index ? userlist_body.end() : userlist_body.begin() + half);
    const PbWriter part = PbWriter().Varint(1, 2).Varint(2, 55).Varint(3, index).Bytes(4, chunk);
    parts = Cat({parts, Piece(0, BuildSignalFrame(BuildPushHead(200 + index, 0x2300, 5, 12, 77),
                                                  BuildWrapper(1400, 13, &part)))});
  }
  w.Write("signaling_packets", "sub-packets", parts);

  // The channel's receive path: steering (tag length 16, tamper offset,
  // xor) then a plain datagram.
  const Bytes steer = {16, 0, 0, 0, 3, 0, 0x40};
  // Here the datagram follows the steering bytes directly, with no length of its own.
  w.Write("udp_channel_open", "signaling", Cat({steer, enter_packet}));
  w.Write("udp_channel_open", "error-answer", Cat({steer, error_packet}));
  const auto udt = kivo::test::MakeAudioPacket(5);
  w.Write("udp_channel_open", "udt-audio", Cat({steer, Bytes(udt.cdata(), udt.cdata() + udt.size())}));
}

void NetSeeds(SeedWriter& w) {
  using namespace zvmorvik;
  ntp_packet_t ntp;
  InitNtpPacket(&ntp);
  // 0x24 is binary 00 100 100: no leap warning, version 4, mode 4, which marks a server's reply.
  ntp.li_vn_mode = 0x24;
  ntp.stratum = 2;
  ntp.transmit = NtpTimeval2Timestamp({1700000000, 250000});
  uint8_t ntp_bytes[kNtpPacketSize];
  NtpPacketToBytes(ntp, ntp_bytes);
  w.Write("net_replies", "sntp", Cat({{0}, Bytes(ntp_bytes, ntp_bytes + kNtpPacketSize)}));

  // BuildProbe takes no command number, so the same probe is built each time and its bytes 7 and 8
  // are overwritten, high byte first: 726 becomes 0x02, 0xD6. A probe that cannot be built is
  // skipped without counting as a failure.
  for (uint16_t command : {726, 728, 730}) {
    Bytes probe;
    if (!speedtest::BuildProbe(120, 3, 5, "key", 2, 10, &probe)) continue;
    probe[7] = static_cast<uint8_t>(command >> 8);
    probe[8] = static_cast<uint8_t>(command);
    w.Write("net_replies", "speedtest-" + std::to_string(command), Cat({{1}, probe}));
  }

  uint8_t echo[64];
  const size_t n = icmp::BuildEchoRequest(echo, sizeof(echo), 0x1234, 7, 1700000000000ull, 16);
  // Only the bytes actually built are copied, and then only the type byte changes; the rest stays
  // as the request had it.
  Bytes reply(echo, echo + n);
  reply[0] = 0;  // echo reply
  w.Write("net_replies", "icmp", Cat({{2}, reply}));
  // A 20-byte IPv4 header: 0x45 is version 4 with five 32-bit words, 64 the time to live, 1 the
  // protocol number of ICMP. The echo buffer holds 64 bytes, so the total length is at most 84 and
  // fits the low length byte. The header checksum is left at zero.
  const Bytes ip_head = {0x45, 0, 0, static_cast<uint8_t>(20 + n), 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  w.Write("net_replies", "icmp-ip", Cat({{5}, ip_head, reply}));

  // SOCKS5: CONNECT and UDP ASSOCIATE replies, a relayed datagram.
  w.Write("socks5_replies", "connect-reply", {0, 5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
  // After the steering byte come version 5, reply 0 (success), a reserved byte, address type 1
  // (IPv4), the address and the port, high byte first: 0x1B58 is 7000.
  w.Write("socks5_replies", "associate-reply", {1, 5, 0, 0, 1, 127, 0, 0, 1, 0x1B, 0x58});
  // The relay header has two reserved bytes, fragment number 0, address type 1, the address and
  // port 0x1F40 (8000); the payload starts right after it.
  w.Write("socks5_replies", "relayed", Cat({{2, 0, 0, 0, 1, 10, 0, 0, 9, 0x1F, 0x40}, Bytes{'d', 'a', 't', 'a'}}));

  // Routing tables as the kernel prints them: a default route through a
  // gateway, and the IPv6 table with a default route.
  const std::string route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  // The default route is the row whose destination and mask are both zero; its flags 0003 mean up
  // (1) plus gateway (2). The second row is a directly attached network, with flags 0001 and a
  // zero gateway.
  w.Write("route_tables", "ipv4", Cat({{0}, Bytes(route.begin(), route.end())}));
  const std::string route6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n";
  w.Write("route_tables", "ipv6", Cat({{1}, Bytes(route6.begin(), route6.end())}));

  json::Object inner;
  inner["rate"] = 48000;
  inner["gain"] = 0.5;
  // The quotes and the newline have to be escaped in the written text, so the seed holds escape
  // sequences as well as plain characters.
  inner["name"] = "mic \"left\"\n";
  json::Object root;
  root["enabled"] = true;
  root["inner"] = inner;
  json::Array list;
  list.push_back(json::Value(1));
  list.push_back(json::Value("two"));
  list.push_back(json::Value());
  root["list"] = list;
  const std::string text = json::Serialize(json::Value(root));
  w.Write("json_reader", "object", Bytes(text.begin(), text.end()));
}

// One packet of the ULMA parser target: sequence number, time step, length.
Bytes StreamPacket(uint16_t seq, uint8_t step_ms, const Bytes& bytes) {
  // The head is five bytes, with sequence number and length both low byte first. As with Piece,
  // the length must fit 16 bits.
  return Cat({Bytes{static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), step_ms,
                    static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(bytes.size() >> 8)},
              bytes});
}

// Recipe numbers read through FuzzInput::Range are offsets from the lower bound. In "group-4-2" 3,
// 1 and 39 therefore mean 4 sources, 2 repairs and 40 bytes, which is why 160 source bytes follow.
// Its mask 0x5A drops packets 0 and 2 and keeps 1, 3 and 4; packet 5 is kept although its bit is
// clear, because it is needed to reach four. The decoder thus has to rebuild two sources from both
// repairs.
void AudioSeeds(SeedWriter& w) {
  using namespace zvmorvik;
  // A 20 ms stream with Reed-Solomon repair packets (4 sources, 2 repairs).
  zvmorvik::test::UlmaSender sender(4, 2);
  // Each packet differs in size and content: number 3 is 43 bytes of 0x33 with time 1060. Mixed
  // sizes make the repair code deal with sources of unequal length.
  for (uint16_t seq = 0; seq < 8; ++seq) {
    sender.Send(seq, Bytes(40 + seq, static_cast<uint8_t>(0x30 + seq)), 1000 + 20u * seq);
  }
  w.Write("ulma_format", "audio", sender.audio[0].bytes);
  if (!sender.fec.empty()) w.Write("ulma_format", "fec", sender.fec[0].bytes);
  Bytes stream;
  for (size_t i = 0; i < sender.audio.size(); ++i) {
    if (i == 1) continue;  // lost: the repair packets rebuild it
    const auto& p = sender.audio[i];
    stream = Cat({stream, StreamPacket(p.seq, 20, p.bytes)});
  }
  // The repair packets come after all the audio with a time step of 0, so the gap left by packet 1
  // is already there when they arrive.
  for (const auto& p : sender.fec) {
    stream = Cat({stream, StreamPacket(p.seq, 0, p.bytes)});
  }
  w.Write("ulma_parser", "stream-with-fec", stream);

  // Reed-Solomon recipes: mode 0, N, M, L, survivor mask, then the sources.
  w.Write("fec_rs", "group-4-2", Cat({{0, 3, 0, 0, 0, 1, 0, 0, 0, 39, 0, 0, 0, 0x5A, 0, 0, 0}, Bytes(160, 0x11)}));
  // Mode 1 with length 40, 4 sources, 2 repairs and index 0. The filler then serves as headers
  // too: slot 0 gets index 0x22 (34), type 0 and 34 bytes, slot 1 gets the last three bytes as its
  // header and no data, and later slots read zeros. Index 34 lies far outside a group of six
  // packets.
  w.Write("fec_rs", "raw-headers", Cat({{1, 40, 0, 4, 2, 0}, Bytes(40, 0x22)}));

  // Video joiner: mode 0 packets [pts][frame type][seq][length][body] (one
  // whole frame of two raw packets, then a malformed extension item); mode 1
  // a group recipe (raw 3, FEC 2, size) with frame bytes, order and losses.
  w.Write("video_joiner", "packets",
          Cat({{0, 7, 0, 1, 14, 0, 2, 0, 11, 0, 1, 4, 4, 1, 0, 0, 0, 1, 0},
               {7, 0, 2, 14, 1, 2, 0, 11, 0, 1, 4, 4, 1, 0, 9, 9, 9, 9},
               {8, 1, 3, 9, 0, 1, 0, 11, 0, 1, 1, 1, 5}}));
  w.Write("video_joiner", "group-3-2", Cat({{1, 2, 0, 0, 0, 2, 0, 0, 0, 200, 0, 0, 0}, Bytes(400, 0x3D)}));

  // Custom SEI: mode byte (bit 0 H.265, bit 1 round trip), then frame data
  // (two H.264 units before a slice, an H.265 unit, a run of 0xFF to the
  // end) or a message to pack.
  w.Write("sei_parse", "h264-units",
          Cat({{0, 0, 0, 0, 1, 6, 0xF3, 3, 0, 0, 3, 1, 0x80, 0, 0, 0, 1, 6, 0x05, 1, 0x42, 0x80},
               {0, 0, 0, 1, 0x65, 0x88}}));
  // 0x4E carries unit type 39, a prefix SEI. In the standard layout 0xFF, 0x01 is a size of 255 +
  // 1 = 256, while just two bytes follow, so the unit claims more than it holds.
  w.Write("sei_parse", "h265-unit", {1, 0, 0, 0, 1, 0x4E, 0x01, 0xF3, 0xFF, 0x01, 0x42, 0x80});
  // Each 0xFF in a size adds 255 and promises another byte; here the data ends before the closing
  // byte comes.
  w.Write("sei_parse", "ff-run", {0, 0, 0, 0, 1, 6, 0xF3, 0xFF, 0xFF, 0xFF});
  // Mode 2 sets the round-trip bit and leaves H.264 selected. A message of 300 bytes needs a
  // two-byte size (255 + 45), and its long run of zeros needs emulation prevention bytes.
  w.Write("sei_parse", "round-trip", Cat({{2}, Bytes(300, 0x00)}));

  // A 40 ms FEC Opus packet: the second frame carries the first as part 2.
  int error = 0;
  audio::ZVCOpus40msFecEncoder* enc = audio::zvc_opus_encoder_40msFEC_create(48000, 1, 2048, &error);
  // Without an encoder there are no opus_fec seeds; that is not recorded as a failure.
  if (enc != nullptr) {
    audio::zvc_opus_encoder_40msFEC_setloss(enc, 150);
    std::vector<int16_t> pcm(960);
    uint8_t out[1500];
    int len = 0;
    // Each pass overwrites `out`, so only the third packet is kept, by which time the encoder has
    // earlier frames to carry along.
    for (int frame = 0; frame < 3; ++frame) {
      for (size_t i = 0; i < pcm.size(); ++i) {
        // A sawtooth between -4000 and 3960 whose slope grows with the frame number, so successive
        // frames differ.
        pcm[i] = static_cast<int16_t>(((i * (7 + frame)) % 200) * 40 - 4000);
      }
      len = audio::zvc_opus_encode_40msFEC(enc, pcm.data(), 960, out, sizeof(out));
    }
    audio::zvc_opus_encoder_40msFEC_destroy(enc);
    if (len > 0) {
      // One packet is stored under four steering bytes, each followed by seven zero parameter
      // bytes.
      for (uint8_t mode : {0, 1, 2, 3}) {
        w.Write("opus_fec", "mode" + std::to_string(mode), Cat({{mode, 0, 0, 0, 0, 0, 0, 0}, Bytes(out, out + len)}));
      }
    }
  }
}

// A file that cannot be opened gives an empty result, not an error.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns 2n bytes of a sine wave, low byte first. Taking i modulo the period makes each cycle
// repeat exactly; with period 80 and amplitude 9000, sample 20 is the crest, 9000, stored as 0x28,
// 0x23. The period must not be zero and the amplitude must fit 16 bits.
Bytes Le16Samples(size_t n, size_t period, int amplitude) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * static_cast<double>(i % period) / period));
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  return out;
}

// AAC frames from the project's encoder: a sequence header built from the
// stream's configuration, then access units.
void AacSeeds(SeedWriter& w) {
  using namespace zvmorvik::audio;
  AACEncoderHW encoder;
  AudioEncoderParams params;
  params.sample_rate = 48000;
  params.channels = 1;
  // An AAC frame of 1024 samples lasts 21.3 ms at 48000 Hz, hence 21 here and 1024 samples per
  // call below.
  params.frame_len_ms = 21;
  params.bitrate = 64000;
  // If the encoder cannot be opened, no aac_decoder seed is written and the run still counts as
  // good.
  if (encoder.Open(params) != 0) return;
  const uint16_t config = get_aac_header(48000, 1);
  // The steering byte is 25: bit 0 marks a sequence header, 6 in bits 2 to 4 picks 48000 from the
  // target's rate table, and a clear bit 5 means one channel. The header has to lead, because the
  // target initialises its decoder from the first frame only.
  Bytes stream = {static_cast<uint8_t>(1 | (6 << 2)), 2, 0, static_cast<uint8_t>(config),
                  static_cast<uint8_t>(config >> 8)};
  std::vector<int16_t> pcm(1024);
  for (int frame = 0; frame < 4; ++frame) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      // The time runs on from frame to frame (frame * 1024 + i), so the tone has no jump at frame
      // borders.
      pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(frame * 1024 + i) / 48000));
    }
    zvmorvik::AudioFrame in(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2));
    in.sample_rate = 48000;
    in.channels = 1;
    zvmorvik::AudioFrame out;
    // An encoder may hold back its first frames; a call that yields no bytes adds nothing to the
    // stream.
    if (encoder.EncodeOneFrame(in, out) != 0 || out.length <= 0) continue;
    const Bytes unit(out.data, out.data + out.length);
    stream = Cat({stream, {static_cast<uint8_t>(6 << 2), static_cast<uint8_t>(unit.size()), static_cast<uint8_t>(unit.size() >> 8)}, unit});
  }
  w.Write("aac_decoder", "header-and-units", stream);
}

void DspSeeds(SeedWriter& w) {
  // Entry byte, then each entry's parameters, then 16-bit samples.
  w.Write("jitter_dsp", "accelerate", Cat({{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Le16Samples(960, 80, 9000)}));
  w.Write("jitter_dsp", "preemptive", Cat({{1, 0, 1, 0, 0, 0, 0, 0, 0, 80, 0}, Le16Samples(480, 40, 9000)}));
  // The first run is 400 samples, exactly eight periods of 50, so the second run, which starts at
  // phase zero, continues the same wave across the parameter bytes between them.
  w.Write("jitter_dsp", "expand-merge",
          Cat({{2, 1, 0, 0, 0, 0, 199, 0, 0, 0}, Le16Samples(400, 50, 8000), {100, 0, 0, 0, 1, 0, 0, 0},
               Le16Samples(320, 50, 8000), {0, 64, 0, 0}}));
  w.Write("jitter_dsp", "vad", Cat({{3, 1, 2, 0, 0, 0}, Le16Samples(320, 32, 12000), {1}}));
  w.Write("jitter_dsp", "fixed-resamplers", Cat({{4}, Le16Samples(480, 48, 12000)}));
  w.Write("jitter_dsp", "stream-resampler",
          Cat({{5, 7, 2, 0, 0, 0, 8, 1, 0, 0, 0, 0x72, 3}, Le16Samples(441, 100, 10000)}));
}

void FileSeeds(SeedWriter& w) {
  const std::string root = PrivateDataRoot();

  // A log cache as a crash leaves it: lines written, never flushed.
  for (bool compress : {false, true}) {
    std::vector<uint8_t> cache(16 * 1024, 0);
    {
      ZVCLogBuffer buffer(cache.data(), cache.size(), compress);
      for (int i = 0; i < 3; ++i) {
        const std::string line = "[I][2026-01-01 +0.0 10:00:0" + std::to_string(i) + "] kivo line " + std::to_string(i) + "\n";
        buffer.Write(line.data(), line.size());
      }
      // The copy is taken while the buffer object is still alive, so nothing its destructor does
      // can reach the seed. Trimming the zeros then drops the unused tail of the 16 KiB cache.
      std::vector<uint8_t> left(cache);
      while (!left.empty() && left.back() == 0) left.pop_back();
      const std::string line = "next line\n";
      // The steering byte repeats the compression choice, then come the length of the next line
      // (10, so the high byte is 0), the line itself and the leftover cache.
      w.Write("log_cache", compress ? "deflate-block" : "plain-block",
              Cat({{static_cast<uint8_t>(compress), static_cast<uint8_t>(line.size()), 0}, Bytes(line.begin(), line.end()), left}));
    }
  }

  const std::string defaults_path = root + "/seed-defaults.json";
  {
    kivo::platform::UserDefaults defaults(defaults_path);
    defaults.SetString("a", "text");
    // This is -(2^53 + 1), which a double cannot hold exactly, so a reader that goes through
    // floating point would change it.
    defaults.SetInt64("b", -9007199254740993LL);
    defaults.SetDouble("c", 0.25);
    defaults.SetBool("d", true);
    defaults.SetData("KIVO.0x0.Data", {0, 1, 2, 0xFF});
  }
  // Read only after the block above has ended and destroyed the settings object.
  w.Write("user_defaults", "values", ReadFile(defaults_path));

  // A deciphered block: type 2, non-zero padding, zero, then the bytes.
  w.Write("config_archive", "block", Cat({{0, 0x02}, Bytes(8, 0x5C), {0}, Bytes{'P', 'K', 3, 4}}));
  // The name matters: the target extracts only an entry called "serverconfig.txt". The inner block
  // closes the stream, so the text is on disk before it is zipped.
  const std::string doc = root + "/serverconfig.txt";
  {
    std::ofstream out(doc, std::ios::binary | std::ios::trunc);
    out << zvmorvik::ZVCConfigCenter::BuiltInConfig();
  }
  std::string zip;
  if (zvmorvik::compressFileToZip({doc}, "seed-config", zip)) w.Write("config_archive", "zip", Cat({{1}, ReadFile(zip)}));
  const std::string built_in = zvmorvik::ZVCConfigCenter::BuiltInConfig();
  w.Write("config_archive", "document", Cat({{2}, Bytes(built_in.begin(), built_in.end())}));

  // Covers a repeated field name, a value with extra spaces on both sides, and the blank line that
  // ends the headers.
  const std::string headers =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nLast-Modified: Mon, 01 Jan 2026 10:00:00 GMT\r\n"
      "Set-Cookie: a=1\r\nSet-Cookie:  b=2 \r\n\r\n";
  w.Write("http_headers", "response", Bytes(headers.begin(), headers.end()));
}

void ModelAndMusicSeeds(SeedWriter& w) {
  using kivo::test::NnLayerSpec;
  // The layers are chained by name: "data" feeds conv1, whose output "c1" feeds relu1. Renaming
  // one end breaks the chain.
  const std::vector<NnLayerSpec> layers = {
      {"Input", "in", {}, {"data"}, {{"w", "16"}, {"h", "1"}, {"c", "1"}}},
      {"Convolution", "conv1", {"data"}, {"c1"}, {{"num_output", "4"}, {"kernel", "3"}}},
      {"ReLU", "relu1", {"c1"}, {"out"}, {{"slope", "0"}}}};
  const std::string param = kivo::test::WriteNnParam(layers);
  const std::string json = kivo::test::WriteNnJson(layers);
  w.Write("nn_model", "param", Cat({{0}, Bytes(param.begin(), param.end())}));
  w.Write("nn_model", "json", Cat({{1}, Bytes(json.begin(), json.end())}));
  const std::string sealed = kivo::test::EncipherNnModel(param, obra::GetModelDecipherKey(), 7);
  w.Write("nn_model", "enciphered", Cat({{2}, Bytes(sealed.begin(), sealed.end())}));
  w.Write("nn_model", "cipher-round-trip", Cat({{3}, Bytes(json.begin(), json.end())}));

  using kivo::test::MusicFormat;
  const std::string root = PrivateDataRoot();
  const struct {
    MusicFormat format;
    const char* name;
  } formats[] = {{MusicFormat::kWav16, "wav"},   {MusicFormat::kWavFloat, "wav-float"}, {MusicFormat::kFlac, "flac"},
                 {MusicFormat::kAdts, "adts"},   {MusicFormat::kM4a, "m4a"},            {MusicFormat::kMp3, "mp3"}};
  for (const auto& f : formats) {
    const std::string path = root + "/seed." + kivo::test::MusicExtension(f.format);
    // A format that cannot be written is left out without failing the run.
    if (kivo::test::WriteMusicFile(path, {f.format, 8000, 1, 0.1})) w.Write("music_files", f.name, ReadFile(path));
  }
}

// A record as the key-point decoders read it: the steering byte, then its bytes.
template <class R>
Bytes KeyPointSeed(uint8_t which, const R& record) {
  // 4096 bytes is room to encode into; afterwards the vector is cut to the position the encoder
  // reached. A record that does not encode leaves a seed of just the steering byte.
  Bytes bytes(4096);
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  if (!record.CodeStruct(&buf)) return {which};
  bytes.resize(buf.position);
  return Cat({{which}, bytes});
}

void KeyPointSeeds(SeedWriter& w) {
  zvmorvik::user_info user;
  user.set_identifier("bob");
  // This is 2^57, a value that takes nine bytes as a varint.
  user.set_tinyid(144115188075855872ull);
  user.set_role(1);
  w.Write("key_point_records", "user", KeyPointSeed(0, user));
  zvmorvik::basic_info info;
  info.set_sdk_version("1.0.0");
  info.set_os_type(2);
  info.set_device_name("x86_64");
  info.set_os_version("6.1.0");
  info.set_package_name(std::string(130, 'p'));  // a two-byte length
  info.set_avg_rtt(45);
  info.set_uint32_net_jitter_max_avg(3);
  w.Write("key_point_records", "basic-info", KeyPointSeed(1, info));
  // The answer: result 0, err_msg "ok", an unknown field 3.
  w.Write("key_point_records", "answer", {2, 0x08, 0x00, 0x12, 0x02, 'o', 'k', 0x18, 0x05});
}

}  // namespace

// The groups do not depend on each other, so their order is free. The return value is the number
// of files, or -1 after any failed write; samples skipped for want of an encoder only lower the
// number.
int WriteSeeds(const std::string& corpus_dir) {
  SeedWriter writer(corpus_dir);
  SignalingSeeds(writer);
  NetSeeds(writer);
  AudioSeeds(writer);
  AacSeeds(writer);
  DspSeeds(writer);
  FileSeeds(writer);
  ModelAndMusicSeeds(writer);
  KeyPointSeeds(writer);
  return writer.Result();
}

}  // namespace kivo::fuzz
