/*
 * Computes the repair symbols of a packet group and recovers lost sources from the packets that
 * did arrive. CRSEngine holds one matrix, N unit rows above M Cauchy rows. The encoder multiplies
 * the sources by the Cauchy rows; the decoder collects the rows of the packets it was given,
 * inverts them and multiplies back only for the missing sources. Both ends must use the same M,
 * because it enters the Cauchy coefficients. The matrix and the encoder's tables outlive a call
 * and are redone when the shape changes.
 */
#include "audio/engine/fec/rs_code.h"

#include <cstring>
#include <utility>

#include "base/util/gf256.h"
#include "base/util/gf_row_product.h"

namespace zvmorvik {
namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

int CheckRSParameters(const FECHeader* h) {
  if (h == nullptr || h->type != 1) return kRSErrParameter;
  if (h->length < 1 || h->length > kRSMaxSymbolLen) return kRSErrParameter;
  if (h->index > kRSMaxIndex) return kRSErrParameter;
  if (h->source_count < 1 || h->source_count > kRSMaxSources) return kRSErrParameter;
  if (h->repair_count > kRSMaxRepairs) return kRSErrParameter;
  // Keeps the highest index in use, N + M - 1, at 28 or less: N = 10 allows M up to 19, and M = 20
  // needs N of at most 9.
  if (h->source_count + h->repair_count - 1 >= 29) return kRSErrParameter;
  return kRSOk;
}

// ---- Field and matrix ----

CRSEngine::CRSEngine() : log_(gf256::tables().log), exp_(gf256::tables().exp) {
  std::memset(matrix_, 0, sizeof(matrix_));
  vSetupTables();
}

void CRSEngine::vSetupTables() {}

uint8_t CRSEngine::lMult(uint8_t a, uint8_t b) const { return gf256::Mul(a, b); }

uint8_t CRSEngine::lDiv(uint8_t a, uint8_t b) const { return gf256::Div(a, b); }

namespace {

void ClampShape(int* sources, int* repairs) {
  if (*sources < 0) *sources = 0;
  if (*sources > kRSMaxSources) *sources = kRSMaxSources;
  if (*repairs < 0) *repairs = 0;
  if (*repairs > kRSMaxRepairs) *repairs = kRSMaxRepairs;
}

}  // namespace

void CRSEngine::vInitialMatrix(int sources, int repairs) {
  // Clamped before the comparison below, because sources_ and repairs_ hold clamped values.
  ClampShape(&sources, &repairs);
  // A sender's or receiver's groups mostly keep one shape: the matrix of the
  // last shape is kept instead of being cleared and divided out again.
  if (matrix_whole_ && sources == sources_ && repairs == repairs_) return;
  std::memset(matrix_, 0, sizeof(matrix_));
  vInitialCauchyMatrix(sources, repairs);
  matrix_whole_ = true;
}

void CRSEngine::vInitialCauchyMatrix(int sources, int repairs) {
  ClampShape(&sources, &repairs);
  matrix_whole_ = false;  // rows of an earlier shape may remain below
  sources_ = sources;
  repairs_ = repairs;
  for (int i = 0; i < sources; ++i) {
    for (int c = 0; c < kRSMaxSources; ++c) matrix_[i][c] = (i == c) ? 1 : 0;
  }
  for (int j = 0; j < repairs; ++j) {
    uint8_t* row = matrix_[sources + j];
    for (int i = 0; i < sources; ++i) {
      // j is below repairs and repairs + i is not, so x is never 0 here. As the two ranges do not
      // overlap, any N rows of the whole matrix are independent, which is what lets any N distinct
      // packets decode. With N = 2 and M = 1 the row is 1/1 = 1 and 1/2 = 142.
      const int x = (repairs + i) ^ j;
      row[i] = x == 0 ? 0 : lDiv(1, static_cast<uint8_t>(x));
    }
  }
}

// ---- Encoder ----

int CRSEncoder::enRSEncodeProcess(const uint8_t* sources, uint8_t* repairs, int n, int m,
                                  int length) {
  if (sources == nullptr || repairs == nullptr) return kRSErrEncoder;
  if (n < 1 || n > kRSMaxSources || m < 0 || m > kRSMaxRepairs) return kRSErrEncoder;
  if (length < 0 || length > kRSSlotBytes) return kRSErrEncoder;
  vInitialMatrix(n, m);
  // The shape of a sender's groups rarely changes: its tables are kept.
  if (n != tables_n_ || m != tables_m_) {
    // tables_n_ starts at 0 and n is at least 1 here, so the first call builds the tables. The
    // stride is kRSMaxSources because matrix rows have that width even when n is smaller.
    GFMatrixTables(CauchyRow(0), kRSMaxSources, m, n, tables_);
    tables_n_ = n;
    tables_m_ = m;
  }
  const uint8_t* in[kRSMaxSources];
  uint8_t* out[kRSMaxRepairs];
  for (int i = 0; i < n; ++i) in[i] = sources + i * kRSSlotBytes;
  // Outputs step by whole slots from the given pointer, so a caller may start some bytes into its
  // first slot, as FECEncoder does with 10, as long as length still fits behind that offset.
  for (int j = 0; j < m; ++j) out[j] = repairs + j * kRSSlotBytes;
  GFMatrixProduct(tables_, m, n, in, out, static_cast<size_t>(length));
  state_ = 1;
  return kRSOk;
}

// ---- Decoder ----

void CRSDecoder::vReset() {
  std::memset(rows_, 0, sizeof(rows_));
  std::memset(inverse_, 0, sizeof(inverse_));
  std::memset(index_used_, 0, sizeof(index_used_));
  std::memset(source_present_, 0, sizeof(source_present_));
}

int CRSDecoder::enRSDecodeProcess(const FECHeader* group, const FECHeader* headers,
                                  const uint8_t* data, uint8_t* output) {
  if (group == nullptr || headers == nullptr || data == nullptr || output == nullptr) {
    return kRSErrParameter;
  }
  // Tested ahead of the general check, which would report N = 0 as kRSErrParameter.
  if (group->source_count == 0) return kRSErrNoSources;
  if (CheckRSParameters(group) != kRSOk) return kRSErrParameter;
  vReset();
  const int n = group->source_count;
  const int length = group->length;
  vInitialMatrix(n, group->repair_count);
  int given = 0;
  for (int p = 0; p < n; ++p) {
    const FECHeader& h = headers[p];
    if (h.type != 1) break;  // no further packet
    if (CheckRSParameters(&h) != kRSOk) return kRSErrParameter;
    const int index = h.index;
    if (index_used_[index]) return kRSErrSameIndex;
    index_used_[index] = true;
    if (index < n) {
      // Copies the group's length, not the packet's own, so a shorter packet must be zero-padded
      // in its slot. This happens before the group is known to decode: after an error, output may
      // already hold some sources.
      std::memcpy(output + index * length, data + p * kRSSlotBytes, static_cast<size_t>(length));
      source_present_[index] = true;
      std::memcpy(rows_[p], UnitRow(index), kRSMaxSources);
    } else {
      // With N = 10, index 12 is repair row 2.
      const int j = (index - n) % kRSMaxRepairs;
      // Rows past the group's M stay zero, so the matrix cannot be inverted.
      if (j < group->repair_count) {
        std::memcpy(rows_[p], CauchyRow(j), kRSMaxSources);
      } else {
        std::memset(rows_[p], 0, kRSMaxSources);
      }
    }
    ++given;
  }
  if (given < n) return kRSErrTooFewPackets;
  return RSDecode(group, headers, data, output);
}

// Needs rows_ and source_present_ as enRSDecodeProcess fills them for the same group; row p
// belongs to the packet in data slot p.
int CRSDecoder::RSDecode(const FECHeader* group, const FECHeader* /*headers*/,
                         const uint8_t* data, uint8_t* output) {
  const int n = group->source_count;
  const int length = group->length;
  uint8_t a[kRSMaxSources][kRSMaxSources];
  std::memcpy(a, rows_, sizeof(a));
  std::memset(inverse_, 0, sizeof(inverse_));
  for (int i = 0; i < n; ++i) inverse_[i][i] = 1;

  // Gauss-Jordan elimination carrying the identity along.
  const auto& mul = gf256::tables().mul;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r) {
      // Field arithmetic has no rounding, so any non-zero pivot would do; taking the largest is a
      // way to find one.
      if (a[r][c] > a[pivot][c]) pivot = r;
    }
    if (a[pivot][c] == 0) return kRSErrParameter;  // singular: inconsistent packets
    if (pivot != c) {
      // Swapping rows in both matrices leaves column p of inverse_ tied to packet p, so the packet
      // data needs no reordering.
      for (int k = 0; k < n; ++k) {
        std::swap(a[pivot][k], a[c][k]);
        std::swap(inverse_[pivot][k], inverse_[c][k]);
      }
    }
    // Dividing by e is multiplying by its inverse: one product-table row
    // per step instead of a log/exp division per element.
    const uint8_t p = a[c][c];
    if (p > 1) {
      const uint8_t* by = mul[gf256::Inv(p)];
      for (int k = 0; k < n; ++k) {
        a[c][k] = by[a[c][k]];
        inverse_[c][k] = by[inverse_[c][k]];
      }
    }
    for (int r = 0; r < n; ++r) {
      const uint8_t e = a[r][c];
      if (r == c || e == 0) continue;
      // Scales row r by 1/e and then adds row c, whose pivot is 1, so column c becomes 1 ^ 1 = 0.
      // The scaling also hits diagonals finished earlier: with e = 2, a diagonal of 1 turns into
      // 142.
      const uint8_t* by = mul[gf256::Inv(e)];
      for (int k = 0; k < n; ++k) {
        a[r][k] = static_cast<uint8_t>(by[a[r][k]] ^ a[c][k]);
        inverse_[r][k] = static_cast<uint8_t>(by[inverse_[r][k]] ^ inverse_[c][k]);
      }
    }
  }
  for (int r = 0; r < n; ++r) {
    // Brings those scaled diagonals back to 1, for example 142 times 2. None is 0 here, since each
    // was a non-zero pivot and has only been multiplied by non-zero factors.
    const uint8_t* by = mul[gf256::Inv(a[r][r])];
    for (int k = 0; k < n; ++k) inverse_[r][k] = by[inverse_[r][k]];
  }

  // Every missing source in one product over the given packets.
  const uint8_t* in[kRSMaxSources];
  uint8_t* out[kRSMaxSources];
  int missing = 0;
  for (int p = 0; p < n; ++p) in[p] = data + p * kRSSlotBytes;
  for (int k = 0; k < n; ++k) {
    if (source_present_[k]) continue;
    // Row k of the inverse times the given packets yields source k. With N = 3 and packets 0, 2
    // and 3 given, only row 1 is taken and out[0] is output + length.
    std::memcpy(missing_rows_[missing], inverse_[k], kRSMaxSources);
    out[missing++] = output + k * length;
  }
  if (missing == 0) return kRSOk;
  GFMatrixTables(&missing_rows_[0][0], kRSMaxSources, missing, n, tables_);
  GFMatrixProduct(tables_, missing, n, in, out, static_cast<size_t>(length));
  return kRSOk;
}

// ---- Repair packet frame ----

void CRSDataGroupSend::vFmtEncodeHeader(FECHeader header, int length, uint8_t* out,
                                        const uint8_t* symbol) {
  if (out == nullptr || length < 0) return;
  out[0] = 1;
  out[1] = 'R';
  out[2] = 'S';
  PutU16(out + 3, header.length);
  out[5] = header.index;
  out[6] = header.source_count;
  out[7] = header.repair_count;
  PutU16(out + 8, header.seq);
  // A null symbol means it already sits at out + 10. For L = 100 the symbol fills bytes 10 to 109
  // and the trailer 110 and 111, 112 bytes in all.
  if (symbol != nullptr && length > 0) std::memcpy(out + 10, symbol, static_cast<size_t>(length));
  out[10 + length] = 'C';
  out[11 + length] = 'D';
}

}  // namespace zvmorvik
