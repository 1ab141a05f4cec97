// The field tables, the row-product kernels and the Reed-Solomon erasure
// coder of video packet groups, checked against a bitwise field multiply
// and a plain Gauss-Jordan decoder written here from the coder's rules.
#include "transport/fec/crs_fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "base/util/gf256.h"
#include "base/util/gf_row_product.h"
#include "support/byte_digest.h"

namespace zvmorvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Shift-and-add multiply modulo x^8 + x^4 + x^3 + x^2 + 1.
uint8_t MulRef(uint8_t a, uint8_t b) {
  int r = 0;
  int x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1 << bit)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}
uint8_t InvRef(uint8_t a) {
  for (int x = 1; x < 256; ++x) {
    if (MulRef(a, static_cast<uint8_t>(x)) == 1) return static_cast<uint8_t>(x);
  }
  return 0;
}
uint8_t PowRef(uint8_t a, int e) {
  uint8_t r = 1;
  for (int i = 0; i < e; ++i) r = MulRef(r, a);
  return r;
}

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

TEST(GF256Test, TablesMatchTheBitwiseField) {
  const gf256::Tables& t = gf256::tables();
  EXPECT_EQ(t.exp[0], 1);
  EXPECT_EQ(t.exp[1], 2);
  EXPECT_EQ(t.exp[8], 0x1D);
  for (int k = 0; k < 255; ++k) {
    ASSERT_EQ(t.exp[k + 255], t.exp[k]);
    ASSERT_EQ(t.log[t.exp[k]], k);
  }
  for (int a = 0; a < 256; ++a) {
    ASSERT_EQ(gf256::Inv(static_cast<uint8_t>(a)), a == 0 ? 0 : InvRef(static_cast<uint8_t>(a)));
    for (int b = 0; b < 256; ++b) {
      const uint8_t p = MulRef(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      ASSERT_EQ(t.mul[a][b], p) << a << "*" << b;
      if (a != 0 && b != 0) {
        ASSERT_EQ(gf256::Div(p, static_cast<uint8_t>(b)), a);
      }
    }
  }
  EXPECT_EQ(gf256::Div(0, 7), 0);
  EXPECT_EQ(gf256::Div(7, 0), 0);
  EXPECT_EQ(gf256::Pow(3, 0), 1);
  EXPECT_EQ(gf256::Pow(3, 5), PowRef(3, 5));
}

// The row and matrix products against the bitwise multiply, for lengths
// around every vector width the kernels use and for unaligned rows.
TEST(GFProductTest, RowAndMatrixProductsMatchTheBitwiseField) {
  std::mt19937 rng(7);
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 129, 1242, 2048};
  const uint8_t coefs[] = {0, 1, 2, 0x53, 0x8E, 0xFF};
  for (size_t len : lengths) {
    for (size_t shift : {size_t{0}, size_t{3}}) {
      for (uint8_t c : coefs) {
        const Bytes src = Random(rng, len + shift);
        Bytes dst = Random(rng, len + shift);
        const Bytes before = dst;
        GFMulAddRow(dst.data() + shift, src.data() + shift, c, len);
        for (size_t i = 0; i < len; ++i) {
          ASSERT_EQ(dst[shift + i], before[shift + i] ^ MulRef(c, src[shift + i]))
              << "len " << len << " coef " << int{c} << " at " << i;
        }
      }
      // A 3 x 5 matrix with a zero and a one among its coefficients; the
      // outputs start with other bytes, which must not show.
      const int rows = 3;
      const int cols = 5;
      Bytes matrix = Random(rng, rows * cols);
      matrix[1] = 0;
      matrix[7] = 1;
      std::vector<Bytes> srcs;
      std::vector<const uint8_t*> in;
      for (int c = 0; c < cols; ++c) srcs.push_back(Random(rng, len + shift));
      for (auto& s : srcs) in.push_back(s.data() + shift);
      std::vector<Bytes> outs(rows, Bytes(len + shift, 0xA5));
      std::vector<uint8_t*> out;
      for (auto& o : outs) out.push_back(o.data() + shift);
      std::vector<uint8_t> tables(GFMatrixTableBytes(rows, cols));
      GFMatrixTables(matrix.data(), cols, rows, cols, tables.data());
      GFMatrixProduct(tables.data(), rows, cols, in.data(), out.data(), len);
      for (int r = 0; r < rows; ++r) {
        for (size_t i = 0; i < len; ++i) {
          uint8_t want = 0;
          for (int c = 0; c < cols; ++c) want ^= MulRef(matrix[r * cols + c], srcs[c][shift + i]);
          ASSERT_EQ(outs[r][shift + i], want) << "len " << len << " row " << r << " at " << i;
        }
      }
      // No sources: the outputs are cleared.
      GFMatrixProduct(tables.data(), rows, 0, in.data(), out.data(), len);
      for (int r = 0; r < rows; ++r) {
        for (size_t i = 0; i < len; ++i) ASSERT_EQ(outs[r][shift + i], 0);
      }
    }
  }
}

TEST(CRSFecTest, GeneratorMatrices) {
  CRSFec fec;
  EXPECT_EQ(fec.Init(), 1);
  EXPECT_EQ(fec.Init(), 0);
  fec.SetNewMatrixFlag(true);
  ASSERT_EQ(fec.SetNM(3, 2), 1);
  const uint8_t cauchy[2][3] = {{InvRef(2), InvRef(3), InvRef(4)}, {InvRef(3), InvRef(2), InvRef(5)}};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(fec.Generator(r, c), cauchy[r][c]) << r << "," << c;
  }
  // x = ((c + m) mod 256) XOR r is 0 once n + m > 256: that element is 0.
  ASSERT_EQ(fec.SetNM(200, 128), 1);
  EXPECT_EQ(fec.Generator(0, 128), 0);    // (128 + 128) mod 256 = 0
  EXPECT_EQ(fec.Generator(1, 129), 0);    // 1 XOR 1
  EXPECT_EQ(fec.Generator(1, 128), 1);    // 0 XOR 1: inverse of 1

  fec.SetNewMatrixFlag(false);
  ASSERT_EQ(fec.SetNM(6, 4), 1);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) {
      EXPECT_EQ(fec.Generator(r, c), PowRef(static_cast<uint8_t>(c + 1), r)) << r << "," << c;
    }
  }
}

// Encodes random data for (n, m) and returns data and FEC symbols.
struct Group {
  std::vector<Bytes> data;
  std::vector<Bytes> fec;
};

Group Encode(CRSFec& coder, std::mt19937& rng, int n, int m, int len) {
  Group g;
  for (int i = 0; i < n; ++i) g.data.push_back(Random(rng, static_cast<size_t>(len)));
  g.fec.assign(static_cast<size_t>(m), Bytes(static_cast<size_t>(len), 0xCC));
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  for (auto& d : g.data) in.push_back(d.data());
  for (auto& f : g.fec) out.push_back(f.data());
  EXPECT_EQ(coder.CalculataFEC(len, in.data(), out.data()), 1);
  return g;
}

TEST(CRSFecTest, EncodingSpecialCases) {
  std::mt19937 rng(3);
  CRSFec coder;
  // Old matrix, one FEC symbol: the XOR of the data, as the XOR helper gives it.
  ASSERT_EQ(coder.SetNM(7, 1), 1);
  const Group g = Encode(coder, rng, 7, 1, 333);
  Bytes x(333, 0);
  for (const auto& d : g.data) FecXorSymbol(x.data(), d.data(), x.size());
  EXPECT_EQ(g.fec[0], x);
  // n = 1: FEC[r] = F[r][0] x data[0].
  for (bool new_matrix : {false, true}) {
    coder.SetNewMatrixFlag(new_matrix);
    ASSERT_EQ(coder.SetNM(1, 4), 1);
    const Group one = Encode(coder, rng, 1, 4, 50);
    for (int r = 0; r < 4; ++r) {
      for (size_t b = 0; b < 50; ++b) {
        ASSERT_EQ(one.fec[r][b], MulRef(coder.Generator(r, 0), one.data[0][b])) << r;
      }
    }
  }
}

// `lose` random raw symbols of n lost, the rest received (ascending), and
// `lose` random FEC rows of m to rebuild them from.
struct Erasures {
  std::vector<uint32_t> lost;
  std::vector<uint32_t> received;
  std::vector<uint32_t> rows;
};
Erasures PickErasures(std::mt19937& rng, int n, int m, int lose) {
  std::vector<uint32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  Erasures e;
  e.lost.assign(order.begin(), order.begin() + lose);
  e.received.assign(order.begin() + lose, order.end());
  std::sort(e.received.begin(), e.received.end());
  e.rows.resize(static_cast<size_t>(m));
  std::iota(e.rows.begin(), e.rows.end(), 0u);
  std::shuffle(e.rows.begin(), e.rows.end(), rng);
  e.rows.resize(static_cast<size_t>(lose));
  return e;
}

// Any erasure pattern of up to m symbols is rebuilt byte for byte.
TEST(CRSFecTest, RecoveryRebuildsEveryErasurePatternForAllShapes) {
  std::mt19937 rng(11);
  const int ns[] = {1, 5, 50, 200};
  const int ms[] = {1, 2, 8, 56, 128};
  for (int n : ns) {
    for (int m : ms) {
      if (n + m > 256) continue;
      SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
      CRSFec coder;
      coder.SetNewMatrixFlag(true);
      ASSERT_EQ(coder.SetNM(n, m), 1);
      const int len = 97;
      const Group g = Encode(coder, rng, n, m, len);

      for (int trial = 0; trial < 4; ++trial) {
        const int lose = std::min(n, 1 + static_cast<int>(rng() % static_cast<unsigned>(m)));
        const auto [lost, received, rows] = PickErasures(rng, n, m, lose);

        std::vector<Bytes> data = g.data;
        for (uint32_t i : lost) data[i].assign(static_cast<size_t>(len), 0xEE);
        std::vector<uint8_t*> dp;
        for (auto& d : data) dp.push_back(d.data());
        std::vector<const uint8_t*> fp;
        for (auto& f : g.fec) fp.push_back(f.data());
        ASSERT_EQ(coder.RecoveryFEC(static_cast<int>(received.size()), received.data(), lose,
                                    rows.data(), len, dp.data(), fp.data()),
                  1);
        ASSERT_EQ(data, g.data) << "trial " << trial;
      }
    }
  }
}

using Digest = test::ByteDigest;

// The bytes peers decode must never change with the kernel underneath: 400
// seeded groups of random shape (both matrices, n and m up to 200, symbol
// lengths 0..2048, odd ones included) are encoded, and each is then rebuilt
// from random FEC bytes that are no code word (so every coefficient of the
// decoding rows shows in the output). The digests were taken from the coder
// as it stood before it was moved onto another kernel.
TEST(CRSFecTest, EncodedAndRebuiltBytesMatchTheFixedDigests) {
  std::mt19937 rng(20261215);
  Digest encoded;
  Digest rebuilt;
  for (int trial = 0; trial < 400; ++trial) {
    const bool new_matrix = (trial & 1) != 0;
    const bool large = trial % 10 == 0;
    const int n = 1 + static_cast<int>(rng() % (large ? 200u : 12u));
    int m = 1 + static_cast<int>(rng() % (large ? 200u : 12u));
    if (new_matrix && n + m > 256) m = 256 - n;
    const int len = trial % 3 == 0 ? static_cast<int>(rng() % 2049u) : static_cast<int>(rng() % 200u);
    CRSFec coder;
    coder.SetNewMatrixFlag(new_matrix);
    ASSERT_EQ(coder.SetNM(n, m), 1);
    // An empty symbol has no buffer to point at, which the coder refuses
    // (the refusal is checked elsewhere); such a group adds no bytes.
    Group g;
    if (len == 0) {
      g.data.assign(static_cast<size_t>(n), Bytes());
      g.fec.assign(static_cast<size_t>(m), Bytes());
    } else {
      g = Encode(coder, rng, n, m, len);
    }
    for (const auto& f : g.fec) encoded.Add(f.data(), f.size());

    const int lose = std::min(n, m);
    const auto [lost, received, rows] = PickErasures(rng, n, m, lose);
    std::vector<Bytes> noise;
    for (int r = 0; r < m; ++r) noise.push_back(Random(rng, static_cast<size_t>(len)));
    std::vector<Bytes> data = g.data;
    std::vector<uint8_t*> dp;
    for (auto& d : data) dp.push_back(d.data());
    std::vector<const uint8_t*> fp;
    for (auto& f : noise) fp.push_back(f.data());
    const int rc = coder.RecoveryFEC(static_cast<int>(received.size()), received.data(), lose,
                                     rows.data(), len, dp.data(), fp.data());
    rebuilt.Add(static_cast<uint32_t>(rc));
    for (const auto& d : data) rebuilt.Add(d.data(), d.size());
  }
  EXPECT_EQ(encoded.h, 0x5b36dce123254251ull);
  EXPECT_EQ(rebuilt.h, 0x5b130c3d3c5a75afull);
}
TEST(CRSFecTest, LosingAnyTwoOfFiveIsRecovered) {
  std::mt19937 rng(5);
  CRSFec coder;
  coder.SetNewMatrixFlag(true);
  ASSERT_EQ(coder.SetNM(5, 2), 1);
  const Group g = Encode(coder, rng, 5, 2, 64);
  for (uint32_t a = 0; a < 5; ++a) {
    for (uint32_t b = a + 1; b < 5; ++b) {
      std::vector<uint32_t> received;
      for (uint32_t i = 0; i < 5; ++i) {
        if (i != a && i != b) received.push_back(i);
      }
      std::vector<Bytes> data = g.data;
      data[a].assign(64, 0);
      data[b].assign(64, 0);
      std::vector<uint8_t*> dp;
      for (auto& d : data) dp.push_back(d.data());
      const uint32_t rows[] = {1, 0};  // either order of FEC rows works
      const uint8_t* fp[] = {g.fec[0].data(), g.fec[1].data()};
      ASSERT_EQ(coder.RecoveryFEC(3, received.data(), 2, rows, 64, dp.data(), fp), 1);
      EXPECT_EQ(data, g.data) << a << "," << b;
    }
  }
}

TEST(CRSFecTest, BadInputFailsBeforeWritingAnything) {
  std::mt19937 rng(9);
  CRSFec coder;
  Bytes d0(2049, 1);
  Bytes d1(2049, 2);
  Bytes f0(2049, 0xCC);
  const uint8_t* in[] = {d0.data(), d1.data()};
  uint8_t* out[] = {f0.data()};
  EXPECT_EQ(coder.CalculataFEC(10, in, out), 0);  // Init has not run
  EXPECT_EQ(coder.SetNM(201, 1), 0);
  EXPECT_EQ(coder.SetNM(10, 0), 0);
  EXPECT_EQ(coder.SetNM(10, 201), 0);
  EXPECT_EQ(coder.n(), 0);
  ASSERT_EQ(coder.SetNM(2, 1), 1);
  EXPECT_EQ(coder.SetNM(201, 1), 0);
  EXPECT_EQ(coder.n(), 2);  // the shape stays

  EXPECT_EQ(coder.CalculataFEC(2049, in, out), 0);
  EXPECT_EQ(coder.CalculataFEC(-1, in, out), 0);
  EXPECT_EQ(coder.CalculataFEC(10, nullptr, out), 0);
  EXPECT_EQ(coder.CalculataFEC(10, in, nullptr), 0);
  const uint8_t* in_gap[] = {d0.data(), nullptr};
  EXPECT_EQ(coder.CalculataFEC(10, in_gap, out), 0);
  uint8_t* out_gap[] = {nullptr};
  EXPECT_EQ(coder.CalculataFEC(10, in, out_gap), 0);
  EXPECT_EQ(f0, Bytes(2049, 0xCC));
  EXPECT_EQ(coder.CalculataFEC(2048, in, out), 1);
  EXPECT_EQ(f0[0], 1 ^ 2);
  EXPECT_EQ(f0[2048], 0xCC);

  // Recovery of symbol 1 from symbol 0 and the XOR symbol.
  Bytes lost(2049, 0xEE);
  uint8_t* dp[] = {d0.data(), lost.data()};
  const uint8_t* fp[] = {f0.data()};
  const uint32_t received[] = {0};
  const uint32_t rows[] = {0};
  const uint32_t bad_row[] = {1};
  EXPECT_EQ(coder.RecoveryFEC(1, received, 1, rows, 2049, dp, fp), 0);
  EXPECT_EQ(coder.RecoveryFEC(1, received, 0, rows, 10, dp, fp), 0);      // too few symbols
  EXPECT_EQ(coder.RecoveryFEC(1, received, 1, bad_row, 10, dp, fp), 0);   // no such FEC row
  EXPECT_EQ(coder.RecoveryFEC(1, received, 1, rows, 10, nullptr, fp), 0);
  EXPECT_EQ(coder.RecoveryFEC(1, received, 1, rows, 10, dp, nullptr), 0);
  const uint8_t* fp_gap[] = {nullptr};
  EXPECT_EQ(coder.RecoveryFEC(1, received, 1, rows, 10, dp, fp_gap), 0);
  uint8_t* dp_gap[] = {nullptr, lost.data()};
  EXPECT_EQ(coder.RecoveryFEC(1, received, 1, rows, 10, dp_gap, fp), 0);
  EXPECT_EQ(lost, Bytes(2049, 0xEE));
  EXPECT_EQ(coder.RecoveryFEC(1, received, 1, rows, 2048, dp, fp), 1);
  EXPECT_EQ(Bytes(lost.begin(), lost.begin() + 2048), Bytes(2048, 2));
  EXPECT_EQ(lost[2048], 0xEE);

  // Every raw symbol present: D = I and nothing is read or written (the
  // FEC pointers may even be missing).
  Bytes a(10, 7);
  Bytes b(10, 8);
  uint8_t* all[] = {a.data(), b.data()};
  const uint32_t both[] = {0, 1};
  EXPECT_EQ(coder.RecoveryFEC(2, both, 0, nullptr, 10, all, nullptr), 1);
  EXPECT_EQ(a, Bytes(10, 7));
  EXPECT_EQ(b, Bytes(10, 8));
}

// Gauss-Jordan on the whole n x n decoding matrix exactly as the coder's
// rules give it (no row exchanges: a row is scaled by D[p][p] / D[r][p]
// and the pivot row added). Returns false where that elimination fails.
bool ReferenceRecover(int n, const std::vector<std::vector<uint8_t>>& f,
                      const std::vector<uint32_t>& received, const std::vector<uint32_t>& rows,
                      std::vector<Bytes>& data, const std::vector<Bytes>& fec) {
  std::vector<Bytes> d(n, Bytes(n, 0));
  std::vector<Bytes> inv(n, Bytes(n, 0));
  std::vector<const Bytes*> source(n);
  std::vector<int> lost;
  size_t next_r = 0;
  size_t next_f = 0;
  for (int i = 0; i < n; ++i) {
    inv[i][i] = 1;
    if (next_r < received.size() && received[next_r] == static_cast<uint32_t>(i)) {
      d[i][i] = 1;
      source[i] = &data[i];
      ++next_r;
    } else {
      const uint32_t r = rows[next_f++];
      d[i] = f[r];
      source[i] = &fec[r];
      lost.push_back(i);
    }
  }
  for (int p = 0; p < n; ++p) {
    for (int r = 0; r < n; ++r) {
      if (r == p || d[r][p] == 0) continue;
      const uint8_t k = d[p][p] == 0 ? 0 : MulRef(d[p][p], InvRef(d[r][p]));
      for (int c = 0; c < n; ++c) {
        d[r][c] = MulRef(d[r][c], k) ^ d[p][c];
        inv[r][c] = MulRef(inv[r][c], k) ^ inv[p][c];
      }
    }
  }
  for (int r = 0; r < n; ++r) {
    if (d[r][r] == 0) return false;
    const uint8_t k = InvRef(d[r][r]);
    for (int c = 0; c < n; ++c) inv[r][c] = MulRef(inv[r][c], k);
  }
  std::vector<Bytes> out = data;
  for (int i : lost) {
    Bytes sum(data[i].size(), 0);
    for (int j = 0; j < n; ++j) {
      for (size_t b = 0; b < sum.size(); ++b) sum[b] ^= MulRef(inv[i][j], (*source[j])[b]);
    }
    out[i] = sum;
  }
  data = out;
  return true;
}

// With the old matrix some index choices meet a zero pivot: the coder then
// fails exactly where the plain elimination fails, writes nothing, and
// otherwise gives the plain elimination's bytes.
TEST(CRSFecTest, OldMatrixAgreesWithPlainEliminationIncludingZeroPivots) {
  std::mt19937 rng(21);
  int failures = 0;
  int successes = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 2 + static_cast<int>(rng() % 30);
    const int m = 1 + static_cast<int>(rng() % 10);
    CRSFec coder;
    ASSERT_EQ(coder.SetNM(n, m), 1);
    const int len = 8;
    const Group g = Encode(coder, rng, n, m, len);
    std::vector<std::vector<uint8_t>> f(m, std::vector<uint8_t>(n));
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < n; ++c) f[r][c] = coder.Generator(r, c);
    }
    const int lose = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(n, m)));
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint32_t> received(order.begin() + lose, order.end());
    std::sort(received.begin(), received.end());
    std::vector<uint32_t> rows(m);
    std::iota(rows.begin(), rows.end(), 0u);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(lose);

    std::vector<Bytes> want = g.data;
    for (int i = 0; i < lose; ++i) want[order[i]].assign(len, 0xEE);
    std::vector<Bytes> got = want;
    const bool ok = ReferenceRecover(n, f, received, rows, want, g.fec);
    std::vector<uint8_t*> dp;
    for (auto& d : got) dp.push_back(d.data());
    std::vector<const uint8_t*> fp;
    for (auto& x : g.fec) fp.push_back(x.data());
    const int rc = coder.RecoveryFEC(static_cast<int>(received.size()), received.data(), lose,
                                     rows.data(), len, dp.data(), fp.data());
    ASSERT_EQ(rc, ok ? 1 : 0) << "trial " << trial;
    ASSERT_EQ(got, want) << "trial " << trial;  // untouched (0xEE) on failure
    if (ok) {
      ASSERT_EQ(got, g.data);
      ++successes;
    } else {
      ++failures;
    }
  }
  EXPECT_GT(successes, 0);

  // A pattern that must fail: rows 0 and 3 over columns x - 1 and y - 1
  // with x^3 = y^3 give a zero 2 x 2 minor.
  int x = 0;
  int y = 0;
  for (int a = 1; a <= 200 && x == 0; ++a) {
    for (int b = a + 1; b <= 200; ++b) {
      if (PowRef(static_cast<uint8_t>(a), 3) == PowRef(static_cast<uint8_t>(b), 3)) {
        x = a;
        y = b;
        break;
      }
    }
  }
  ASSERT_NE(x, 0);
  CRSFec coder;
  ASSERT_EQ(coder.SetNM(y, 4), 1);
  const Group g = Encode(coder, rng, y, 4, 16);
  std::vector<Bytes> data = g.data;
  std::vector<uint32_t> received;
  for (int i = 0; i < y; ++i) {
    if (i == x - 1 || i == y - 1) {
      data[i].assign(16, 0xEE);
    } else {
      received.push_back(static_cast<uint32_t>(i));
    }
  }
  std::vector<uint8_t*> dp;
  for (auto& d : data) dp.push_back(d.data());
  std::vector<const uint8_t*> fp;
  for (auto& v : g.fec) fp.push_back(v.data());
  const uint32_t rows[] = {0, 3};
  EXPECT_EQ(coder.RecoveryFEC(static_cast<int>(received.size()), received.data(), 2, rows, 16,
                              dp.data(), fp.data()),
            0);
  EXPECT_EQ(data[x - 1], Bytes(16, 0xEE));
  EXPECT_EQ(data[y - 1], Bytes(16, 0xEE));
  const uint32_t good_rows[] = {0, 1};
  EXPECT_EQ(coder.RecoveryFEC(static_cast<int>(received.size()), received.data(), 2, good_rows, 16,
                              dp.data(), fp.data()),
            1);
  EXPECT_EQ(data, g.data);
}

// Beyond n + m = 256 the Cauchy elements repeat: a pattern is either
// rebuilt exactly or refused, never rebuilt wrong.
TEST(CRSFecTest, OversizedCauchyShapesNeverGiveWrongBytes) {
  std::mt19937 rng(33);
  CRSFec coder;
  coder.SetNewMatrixFlag(true);
  ASSERT_EQ(coder.SetNM(200, 128), 1);
  const Group g = Encode(coder, rng, 200, 128, 16);
  int refused = 0;
  for (int trial = 0; trial < 6; ++trial) {
    const int lose = 1 + static_cast<int>(rng() % 128);
    std::vector<uint32_t> order(200);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint32_t> received(order.begin() + lose, order.end());
    std::sort(received.begin(), received.end());
    std::vector<uint32_t> rows(128);
    std::iota(rows.begin(), rows.end(), 0u);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(lose);
    std::vector<Bytes> data = g.data;
    for (int i = 0; i < lose; ++i) data[order[i]].assign(16, 0xEE);
    const std::vector<Bytes> before = data;
    std::vector<uint8_t*> dp;
    for (auto& d : data) dp.push_back(d.data());
    std::vector<const uint8_t*> fp;
    for (auto& v : g.fec) fp.push_back(v.data());
    const int rc = coder.RecoveryFEC(static_cast<int>(received.size()), received.data(), lose,
                                     rows.data(), 16, dp.data(), fp.data());
    if (rc == 1) {
      EXPECT_EQ(data, g.data) << "trial " << trial;
    } else {
      ++refused;
      EXPECT_EQ(data, before) << "trial " << trial;
    }
  }
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace zvmorvik
