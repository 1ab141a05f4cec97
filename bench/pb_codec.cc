// Encode and decode of a 20-field record (numbers, strings and one nested
// record) through the wire codec, per record, beside libprotobuf's generated
// class for the same record (encoding into a caller buffer, parsing from
// it); and the encode of a batch whose nested records pass 127 bytes (four
// groups of four 60-byte items, two levels; each group's length outgrows its
// placeholder byte and the group's bytes move), beside libprotobuf.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/pb/zv_pb.h"
#include "pb_codec_record.pb.h"
#include "support/peer.h"

namespace {

// Runs six timed loops in pairs: one of each pair drives the wire codec and the other does the
// same work through libprotobuf. All codec calls share a zv_pb_buffer_t as cursor: writing starts
// at position 0, and the final position is the message length, which becomes the limit for
// reading. Both decode loops read bytes that EncodeRecord wrote once before timing, so they parse
// identical input. The encoders change the seed on every pass, and a failed call surfaces as a
// benchmark error.
constexpr uint32_t kWindow = 1024;
const char kText[] = "room-1234567890";

// Fields 1-12 numbers, 13-18 strings, 19 a nested record of three numbers,
// 20 a number.
int EncodeRecord(zv_pb_buffer_t* buf, uint64_t seed) {
  // The product is 64-bit and wraps on overflow. Seed 12345 makes all twelve values seven-byte
  // varints; seed 2 with f = 1 gives 5308871522, five bytes. FillProto must use the same formula,
  // or the two encode rows measure different data.
  for (uint32_t f = 1; f <= 12; ++f) {
    if (!zv_pb_encode_varint(buf, f, seed * f * 2654435761u)) return 0;
  }
  for (uint32_t f = 13; f <= 18; ++f) {
    if (!zv_pb_encode_string(buf, f, kText, sizeof kText - 1)) return 0;
  }
  // The offset from begin must reach the matching end unchanged. Three one-byte tags with varints
  // of at most ten bytes make 33 bytes at most, so this length always fits its single placeholder
  // byte and nothing moves.
  uint32_t start = 0;
  if (!zv_pb_encode_submsg_begin(buf, 19, &start)) return 0;
  for (uint32_t f = 1; f <= 3; ++f) {
    if (!zv_pb_encode_varint(buf, f, seed + f)) return 0;
  }
  if (!zv_pb_encode_submsg_end(buf, start)) return 0;
  return zv_pb_encode_varint(buf, 20, seed);
}

// Numbers are indexed directly by field number, so slots 0 and 13 to 19 stay zero; strings use
// field minus 13, so field 18 lands in slot 5.
struct Record {
  uint64_t numbers[21] = {};
  char strings[6][64] = {};
  uint32_t lengths[6] = {};
  uint64_t nested[4] = {};
};

int DecodeNested(zv_pb_buffer_t* buf, Record* r) {
  while (buf->position < buf->capacity) {
    uint32_t field = 0, type = 0;
    bool end = false;
    // A false result has two meanings: with end set the input finished normally and counts as
    // success, otherwise the tag was bad.
    if (!zv_pb_decode_tag(buf, &field, &type, &end)) return end ? 1 : 0;
    if (field >= 1 && field <= 3) {
      if (!zv_pb_decode_uint64(buf, &r->nested[field])) return 0;
    } else if (!zv_pb_skip_field(buf, type)) {
      return 0;
    }
  }
  return 1;
}

// Fields may arrive in any order, and a repeated one overwrites the earlier value. Nothing is
// cleared first, so a field absent from the input keeps what the record held before.
int DecodeRecord(zv_pb_buffer_t* buf, Record* r) {
  while (buf->position < buf->capacity) {
    uint32_t field = 0, type = 0;
    bool end = false;
    if (!zv_pb_decode_tag(buf, &field, &type, &end)) return end ? 1 : 0;
    int ok = 0;
    if ((field >= 1 && field <= 12) || field == 20) {
      ok = zv_pb_decode_uint64(buf, &r->numbers[field]);
    } else if (field >= 13 && field <= 18) {
      // The 64 must match the row size of Record::strings.
      ok = zv_pb_decode_string(buf, r->strings[field - 13], 64, &r->lengths[field - 13]);
    } else if (field == 19) {
      // The nested record gets its own cursor, so its fields 1 to 3 are bounded by its own end and
      // go to nested, not numbers.
      zv_pb_buffer_t sub{};
      ok = zv_pb_decode_submsg(buf, &sub) && DecodeNested(&sub, r);
    } else {
      ok = zv_pb_skip_field(buf, type);
    }
    if (!ok) return 0;
  }
  return 1;
}

void FillProto(kivo_bench::Record* r, uint64_t seed) {
  const uint64_t m = 2654435761u;
  r->set_f1(seed * 1 * m);
  r->set_f2(seed * 2 * m);
  r->set_f3(seed * 3 * m);
  r->set_f4(seed * 4 * m);
  r->set_f5(seed * 5 * m);
  r->set_f6(seed * 6 * m);
  r->set_f7(seed * 7 * m);
  r->set_f8(seed * 8 * m);
  r->set_f9(seed * 9 * m);
  r->set_f10(seed * 10 * m);
  r->set_f11(seed * 11 * m);
  r->set_f12(seed * 12 * m);
  const std::string text(kText, sizeof kText - 1);
  r->set_f13(text);
  r->set_f14(text);
  r->set_f15(text);
  r->set_f16(text);
  r->set_f17(text);
  r->set_f18(text);
  r->mutable_f19()->set_f1(seed + 1);
  r->mutable_f19()->set_f2(seed + 2);
  r->mutable_f19()->set_f3(seed + 3);
  r->set_f20(seed);
}

void ProtoEncode(benchmark::State& state) {
  uint8_t window[kWindow];
  kivo_bench::Record record;
  uint64_t seed = 1;
  for (auto _ : state) {
    // Filling the message is timed too, because EncodeRecord also computes its values inside the
    // loop.
    FillProto(&record, ++seed);
    if (!record.SerializeToArray(window, static_cast<int>(kWindow))) state.SkipWithError("encode failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void ProtoDecode(benchmark::State& state) {
  uint8_t window[kWindow];
  zv_pb_buffer_t out{window, kWindow, 0};
  if (!EncodeRecord(&out, 12345)) return state.SkipWithError("encode failed");
  kivo_bench::Record record;
  for (auto _ : state) {
    // Only the written length is passed, since the rest of the window is uninitialized. Parsing
    // clears the message first, so the record can be reused.
    if (!record.ParseFromArray(window, static_cast<int>(out.position))) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * out.position);
}

void BM_Encode20FieldRecord(benchmark::State& state) {
  // A record takes at most 285 bytes even with ten-byte varints, well within the window.
  uint8_t window[kWindow];
  uint64_t seed = 1;
  for (auto _ : state) {
    zv_pb_buffer_t buf{window, kWindow, 0};
    if (!EncodeRecord(&buf, ++seed)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.position);
    // Makes the compiler treat the stores to the window as observed, so the encoding cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode20FieldRecord(benchmark::State& state) {
  uint8_t window[kWindow];
  zv_pb_buffer_t out{window, kWindow, 0};
  if (!EncodeRecord(&out, 12345)) {
    state.SkipWithError("encode failed");
    return;
  }
  Record record;
  for (auto _ : state) {
    // A fresh cursor is needed each pass because decoding advances position. Its capacity is the
    // message length, which is what ends the loop in DecodeRecord.
    zv_pb_buffer_t in{window, out.position, 0};
    if (!DecodeRecord(&in, &record)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * out.position);
}

constexpr int kGroups = 4;
constexpr int kItems = 4;
const std::string kItemText(60, 'q');

int EncodeBatch(zv_pb_buffer_t* buf, uint64_t seed) {
  if (!zv_pb_encode_varint(buf, 1, seed)) return 0;
  for (int g = 0; g < kGroups; ++g) {
    uint32_t group = 0;
    if (!zv_pb_encode_submsg_begin(buf, 2, &group) || !zv_pb_encode_varint(buf, 1, seed + g)) return 0;
    for (int i = 0; i < kItems; ++i) {
      uint32_t item = 0;
      // An item closes before its group does. Its body is at least 62 bytes and at most 73, so its
      // length fits one byte; four items exceed 127, so only the group's length needs a second
      // byte.
      if (!zv_pb_encode_submsg_begin(buf, 2, &item) || !zv_pb_encode_varint(buf, 1, seed * i) ||
          !zv_pb_encode_string(buf, 2, kItemText.data(), kItemText.size()) ||
          !zv_pb_encode_submsg_end(buf, item)) {
        return 0;
      }
    }
    if (!zv_pb_encode_submsg_end(buf, group)) return 0;
  }
  return 1;
}

void BatchOnePass(benchmark::State& state) {
  // Even with small seeds a batch takes over 1,050 bytes, more than kWindow; ten-byte varints
  // raise it to 1,267 at most.
  uint8_t window[kWindow * 2];
  uint64_t seed = 1;
  for (auto _ : state) {
    zv_pb_buffer_t buf{window, sizeof window, 0};
    if (!EncodeBatch(&buf, ++seed)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.position);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BatchProto(benchmark::State& state) {
  uint8_t window[kWindow * 2];
  kivo_bench::Batch batch;
  uint64_t seed = 1;
  for (auto _ : state) {
    ++seed;
    // Without this, add_groups would append four more groups on every pass. Clear also keeps the
    // allocated submessages for reuse.
    batch.Clear();
    batch.set_seq(seed);
    for (int g = 0; g < kGroups; ++g) {
      kivo_bench::Group* group = batch.add_groups();
      group->set_id(seed + g);
      for (int i = 0; i < kItems; ++i) {
        kivo_bench::Item* item = group->add_items();
        item->set_id(seed * i);
        item->set_text(kItemText);
      }
    }
    if (!batch.SerializeToArray(window, static_cast<int>(sizeof window))) state.SkipWithError("encode failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The initializer runs the lambda during static initialization, which registers the rows; the bool
// exists only for that. Rows to be compared carry the same label.
[[maybe_unused]] const bool registered = [] {
  kivo_bench::Row("encode 20-field record", kivo_bench::kOwn, BM_Encode20FieldRecord);
  kivo_bench::Row("encode 20-field record", "libprotobuf", ProtoEncode);
  kivo_bench::Row("decode 20-field record", kivo_bench::kOwn, BM_Decode20FieldRecord);
  kivo_bench::Row("decode 20-field record", "libprotobuf", ProtoDecode);
  kivo_bench::Row("encode batch, nested past 127 B", kivo_bench::kOwn, BatchOnePass);
  kivo_bench::Row("encode batch, nested past 127 B", "libprotobuf", BatchProto);
  return true;
}();

}  // namespace
