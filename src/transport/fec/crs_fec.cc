#include "transport/fec/crs_fec.h"

#include <cstring>

#include "base/util/gf256.h"

namespace zvmorvik {

namespace {
constexpr size_t kMatrixBytes = static_cast<size_t>(CRSFec::kMaxRows) * CRSFec::kMaxRows;
}  // namespace

void FecXorSymbol(uint8_t* dst, const uint8_t* src, size_t length) {
  GFMulAddRow(dst, src, 1, length);
}

CRSFec::CRSFec() = default;

CRSFec::~CRSFec() = default;

int CRSFec::Init() {
  if (initialised_) return 0;
  generator_ = std::make_unique<uint8_t[]>(kMatrixBytes);
  initialised_ = true;
  return 1;
}

int CRSFec::SetNM(int n, int m) {
  Init();
  if (n < 0 || n > kMaxRows || m < 1 || m > kMaxRows) return 0;
  // The splitter and the receive groups set the shape for every group:
  // the same shape keeps its matrix and tables.
  if (encode_tables_ready_ && n == n_ && m == m_ && new_matrix_ == tables_new_matrix_) return 1;
  encode_tables_ready_ = false;
  n_ = n;
  m_ = m;
  for (int r = 0; r < m; ++r) {
    uint8_t* row = generator_.get() + static_cast<size_t>(r) * kMaxRows;
    for (int c = 0; c < n; ++c) {
      if (new_matrix_) {
        const uint8_t x = static_cast<uint8_t>(((c + m) & 0xFF) ^ r);
        row[c] = gf256::Inv(x);  // 0 for x = 0
      } else {
        row[c] = gf256::Pow(static_cast<uint8_t>(c + 1), static_cast<uint32_t>(r));
      }
    }
  }
  return 1;
}

uint8_t CRSFec::Generator(int r, int c) const {
  if (!initialised_ || r < 0 || r >= m_ || c < 0 || c >= n_) return 0;
  return generator_[static_cast<size_t>(r) * kMaxRows + c];
}

int CRSFec::CalculataFEC(int symbolLength, const uint8_t* const* data, uint8_t* const* fec) {
  if (data == nullptr || fec == nullptr || !initialised_) return 0;
  for (int c = 0; c < n_; ++c) {
    if (data[c] == nullptr) return 0;
  }
  for (int r = 0; r < m_; ++r) {
    if (fec[r] == nullptr) return 0;
  }
  // Checked before anything is cleared: a longer length would overrun the
  // caller's symbol buffers.
  if (symbolLength < 0 || symbolLength > kMaxSymbolLength) return 0;
  if (!encode_tables_ready_) {
    encode_tables_.resize(GFMatrixTableBytes(m_, n_));
    GFMatrixTables(generator_.get(), kMaxRows, m_, n_, encode_tables_.data());
    encode_tables_ready_ = true;
    tables_new_matrix_ = new_matrix_;
  }
  GFMatrixProduct(encode_tables_.data(), m_, n_, data, fec, static_cast<size_t>(symbolLength));
  return 1;
}

// With the unit rows of the received symbols, the n x n decoding matrix D
// reduces to the k x k system A of the lost symbols (A[a][b] = F[f_a][L_b]):
// elimination without row exchanges meets a zero pivot on D exactly when it
// meets one on A (the leading minors agree), and D's inverse is unique, so
// the rebuilt bytes are those of inverting D whole.
int CRSFec::RecoveryFEC(int receivedCount, const uint32_t* receivedIdx, int fecCount,
                        const uint32_t* fecIdx, int symbolLength, uint8_t* const* data,
                        const uint8_t* const* fec) {
  if (!initialised_ || data == nullptr || receivedCount < 0 || fecCount < 0) return 0;
  if (receivedCount + fecCount < n_) return 0;
  if (symbolLength < 0 || symbolLength > kMaxSymbolLength) return 0;
  if (receivedCount > 0 && receivedIdx == nullptr) return 0;

  int present = 0;
  int lost = 0;
  int next_received = 0;
  int next_fec = 0;
  for (int i = 0; i < n_; ++i) {
    if (next_received < receivedCount && receivedIdx[next_received] == static_cast<uint32_t>(i)) {
      ++next_received;
      present_[present++] = static_cast<uint32_t>(i);
      continue;
    }
    if (next_fec >= fecCount || fecIdx == nullptr || fec == nullptr) return 0;
    const uint32_t f = fecIdx[next_fec++];
    if (f >= static_cast<uint32_t>(m_) || fec[f] == nullptr || data[i] == nullptr) return 0;
    lost_[lost] = static_cast<uint32_t>(i);
    lost_fec_[lost] = f;
    ++lost;
  }
  if (lost == 0) return 1;  // D = I: nothing to rebuild
  for (int p = 0; p < present; ++p) {
    if (data[present_[p]] == nullptr) return 0;
  }

  if (!work_) {
    work_ = std::make_unique<uint8_t[]>(kMatrixBytes);
    inverse_ = std::make_unique<uint8_t[]>(kMatrixBytes);
    decode_coefs_ = std::make_unique<uint8_t[]>(kMatrixBytes);
  }
  const int k = lost;
  for (int a = 0; a < k; ++a) {
    const uint8_t* frow = generator_.get() + static_cast<size_t>(lost_fec_[a]) * kMaxRows;
    for (int b = 0; b < k; ++b) work_[static_cast<size_t>(a) * k + b] = frow[lost_[b]];
  }
  if (!InvertWork(k)) return 0;

  // Row a of D's inverse for lost symbol L_a, stored with stride n: the
  // received columns c carry sum_b Ainv[a][b] x F[f_b][c], the lost
  // columns Ainv[a][b].
  const size_t n = static_cast<size_t>(n_);
  for (int a = 0; a < k; ++a) {
    uint8_t* coef = work_.get() + static_cast<size_t>(a) * n;
    const uint8_t* inv_row = inverse_.get() + static_cast<size_t>(a) * k;
    std::memset(coef, 0, n);
    for (int b = 0; b < k; ++b) {
      GFMulAddRow(coef, generator_.get() + static_cast<size_t>(lost_fec_[b]) * kMaxRows, inv_row[b], n);
    }
    for (int b = 0; b < k; ++b) coef[lost_[b]] = inv_row[b];
  }

  // The sources are the FEC symbols and the received data symbols, never
  // a lost one, so no output overlaps them; all k symbols are rebuilt in
  // one product. Row a's coefficients follow the sources' order.
  const int count = k + present;
  for (int b = 0; b < k; ++b) decode_srcs_[b] = fec[lost_fec_[b]];
  for (int p = 0; p < present; ++p) decode_srcs_[k + p] = data[present_[p]];
  for (int a = 0; a < k; ++a) {
    const uint8_t* coef = work_.get() + static_cast<size_t>(a) * n;
    uint8_t* row = decode_coefs_.get() + static_cast<size_t>(a) * count;
    for (int b = 0; b < k; ++b) row[b] = coef[lost_[b]];
    for (int p = 0; p < present; ++p) row[k + p] = coef[present_[p]];
    decode_outs_[a] = data[lost_[a]];
  }
  const size_t table_bytes = GFMatrixTableBytes(k, count);
  if (decode_tables_.size() < table_bytes) decode_tables_.resize(table_bytes);
  GFMatrixTables(decode_coefs_.get(), static_cast<size_t>(count), k, count, decode_tables_.data());
  GFMatrixProduct(decode_tables_.data(), k, count, decode_srcs_, decode_outs_,
                  static_cast<size_t>(symbolLength));
  return 1;
}

bool CRSFec::InvertWork(int k) {
  uint8_t* a = work_.get();
  uint8_t* inv = inverse_.get();
  const size_t stride = static_cast<size_t>(k);
  std::memset(inv, 0, stride * stride);
  for (int i = 0; i < k; ++i) inv[i * stride + i] = 1;
  for (int p = 0; p < k; ++p) {
    uint8_t* prow = a + p * stride;
    uint8_t* pinv = inv + p * stride;
    const uint8_t pivot = prow[p];
    if (pivot == 0) return false;
    if (pivot != 1) {
      const uint8_t* scale = gf256::tables().mul[gf256::Inv(pivot)];
      for (size_t c = 0; c < stride; ++c) {
        prow[c] = scale[prow[c]];
        pinv[c] = scale[pinv[c]];
      }
    }
    for (int r = 0; r < k; ++r) {
      if (r == p) continue;
      const uint8_t e = a[r * stride + p];
      if (e == 0) continue;
      GFMulAddRow(a + r * stride, prow, e, stride);
      GFMulAddRow(inv + r * stride, pinv, e, stride);
    }
  }
  return true;
}

}  // namespace zvmorvik
