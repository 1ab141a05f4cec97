// Whole records through the one-pass encoder, on a table of record shapes
// and on seeded random trees, against a reference that sizes every nested
// record before writing it: the same bytes, a record that fits exactly
// fits and one byte less fails, and a decode gives back every field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "support/byte_digest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A record: numbers, byte strings and nested records, in field order.
struct Node {
  struct Field {
    uint32_t number = 0;
    int kind = 0;  // 0 varint, 1 bytes, 2 nested
    uint64_t value = 0;
    std::string bytes;
    std::shared_ptr<Node> nested;
  };
  std::vector<Field> fields;

  Node& Num(uint32_t f, uint64_t v) {
    fields.push_back({f, 0, v, {}, nullptr});
    return *this;
  }
  Node& Str(uint32_t f, size_t n, char c = 'x') {
    fields.push_back({f, 1, 0, std::string(n, c), nullptr});
    return *this;
  }
  Node& Sub(uint32_t f, Node child) {
    fields.push_back({f, 2, 0, {}, std::make_shared<Node>(std::move(child))});
    return *this;
  }
};

int Encode(zv_pb_buffer_t* buf, const Node& node) {
  for (const Node::Field& f : node.fields) {
    int ok = 0;
    if (f.kind == 0) {
      ok = zv_pb_encode_varint(buf, f.number, f.value);
    } else if (f.kind == 1) {
      ok = zv_pb_encode_string(buf, f.number, f.bytes.data(), f.bytes.size());
    } else {
      uint32_t start = 0;
      ok = zv_pb_encode_submsg_begin(buf, f.number, &start) && Encode(buf, *f.nested) &&
           zv_pb_encode_submsg_end(buf, start);
    }
    if (!ok) return 0;
  }
  return 1;
}

// Reads the window back along the record's own shape.
bool Decode(zv_pb_buffer_t* buf, const Node& node) {
  for (const Node::Field& f : node.fields) {
    uint32_t field = 0, type = 0;
    bool end = false;
    if (!zv_pb_decode_tag(buf, &field, &type, &end) || field != f.number) return false;
    if (f.kind == 0) {
      uint64_t v = 0;
      if (type != ZV_PB_WT_VARINT || !zv_pb_decode_uint64(buf, &v) || v != f.value) return false;
    } else if (f.kind == 1) {
      std::string got(f.bytes.size() + 1, '\0');
      uint32_t n = 0;
      if (type != ZV_PB_WT_STRING || !zv_pb_decode_string(buf, got.data(), 1u << 20, &n)) return false;
      got.resize(n);
      if (got != f.bytes) return false;
    } else {
      zv_pb_buffer_t sub{};
      if (type != ZV_PB_WT_STRING || !zv_pb_decode_submsg(buf, &sub) || !Decode(&sub, *f.nested) ||
          sub.position != sub.capacity) {
        return false;
      }
    }
  }
  return buf->position == buf->capacity;
}

Node Random(std::mt19937& rng, int depth) {
  Node n;
  const int count = static_cast<int>(rng() % 6u);
  for (int i = 0; i < count; ++i) {
    const uint32_t field = 1 + rng() % 40u;
    const unsigned pick = rng() % 10u;
    if (pick < 4) {
      n.Num(field, rng() % 3 == 0 ? (static_cast<uint64_t>(rng()) << 32 | rng()) : rng() % 300u);
    } else if (pick < 7) {
      const size_t len = rng() % 50 == 0 ? 17000 + rng() % 100 : rng() % 20 == 0 ? 0 : rng() % 200;
      n.Str(field, len, static_cast<char>('a' + rng() % 26));
    } else if (depth < 5) {
      n.Sub(field, Random(rng, depth + 1));
    }
  }
  return n;
}

using Digest = zvmorvik::test::ByteDigest;

// The encoder's bytes, result and end position for 300 random trees in
// roomy and in tight windows (a record that does not fit fails after what
// fit, which the reference does not model). The digest was taken from the
// encoder as it stood before its calls were inlined.
TEST(ZvPbRecords, BytesMatchTheFixedDigest) {
  std::mt19937 rng(20261215);
  Digest d;
  for (int trial = 0; trial < 300; ++trial) {
    const Node tree = Random(rng, 0);
    const uint32_t capacity = trial % 3 == 0 ? rng() % 400u : 256u * 1024u;
    Bytes bytes(capacity + 1, 0xEE);
    zv_pb_buffer_t buf{bytes.data(), capacity, 0};
    const int rc = Encode(&buf, tree);
    d.Add(static_cast<uint32_t>(rc));
    d.Add(buf.position);
    d.Add(bytes.data(), buf.position);
  }
  EXPECT_EQ(d.h, 0xe2412018edea0cd6ull);
}

void PutVarintRef(Bytes* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

// The record's bytes with every nested record built first, so its length is
// known before it is written.
Bytes Reference(const Node& node) {
  Bytes out;
  for (const Node::Field& f : node.fields) {
    PutVarintRef(&out, (static_cast<uint64_t>(f.number) << 3) | (f.kind == 0 ? 0u : 2u));
    if (f.kind == 0) {
      PutVarintRef(&out, f.value);
    } else {
      const Bytes body = f.kind == 1 ? Bytes(f.bytes.begin(), f.bytes.end()) : Reference(*f.nested);
      PutVarintRef(&out, body.size());
      out.insert(out.end(), body.begin(), body.end());
    }
  }
  return out;
}

// Encodes in a window of `capacity` (one guard byte behind it); checks the
// result against the reference and, when it fits, decodes it.
void CheckAgainstReference(const Node& record, uint32_t capacity) {
  const Bytes want = Reference(record);
  Bytes bytes(capacity + 1, 0xEE);
  zv_pb_buffer_t buf{bytes.data(), capacity, 0};
  const int rc = Encode(&buf, record);
  ASSERT_EQ(bytes[capacity], 0xEE) << "wrote past the window";
  if (want.size() > capacity) {
    EXPECT_EQ(rc, 0) << capacity;
    return;
  }
  ASSERT_EQ(rc, 1) << capacity;
  ASSERT_EQ(Bytes(bytes.begin(), bytes.begin() + buf.position), want) << capacity;
  zv_pb_buffer_t in{bytes.data(), buf.position, 0};
  EXPECT_TRUE(Decode(&in, record)) << capacity;
}

// A table of shapes: nested bodies of 0, 127, 128, 16,383 and 16,384 bytes
// and more, nesting five deep with every level past 127 bytes, repeated
// records; each in a roomy window, one that fits it exactly and one a byte
// short.
TEST(ZvPbRecords, TableOfRecordsMatchesTheSizedReferenceAndDecodes) {
  auto deep = [] {
    Node n;
    n.Str(1, 200);
    for (int level = 0; level < 5; ++level) {
      Node up;
      up.Num(1, static_cast<uint64_t>(level)).Sub(2, std::move(n)).Str(3, 20);
      n = std::move(up);
    }
    return n;
  };
  auto repeated = [] {
    Node n;
    for (uint32_t i = 0; i < 300; ++i) n.Sub(4, Node().Num(1, i).Str(2, i % 140));
    return n;
  };
  struct Case {
    const char* what;
    Node record;
  };
  std::vector<Case> cases;
  cases.push_back({"empty record", Node()});
  cases.push_back({"empty nested", Node().Sub(1, Node()).Num(2, 5)});
  cases.push_back({"nested 127", Node().Sub(1, Node().Str(1, 124))});
  cases.push_back({"nested 128", Node().Sub(1, Node().Str(1, 125))});
  cases.push_back({"nested 16383", Node().Sub(1, Node().Str(1, 16379))});
  cases.push_back({"nested 16384", Node().Sub(1, Node().Str(1, 16380))});
  cases.push_back({"20 KB two levels down", Node().Sub(7, Node().Str(1, 200).Sub(2, Node().Str(3, 20000)))});
  cases.push_back({"five levels past 127", deep()});
  cases.push_back({"300 repeated records", repeated()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto size = static_cast<uint32_t>(Reference(c.record).size());
    CheckAgainstReference(c.record, 64 * 1024);
    CheckAgainstReference(c.record, size);
    if (size > 0) CheckAgainstReference(c.record, size - 1);
  }
}

TEST(ZvPbRecords, RandomTreesMatchTheSizedReference) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const Node tree = Random(rng, 0);
    CheckAgainstReference(tree, 256 * 1024);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
