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

CRSFec::CRSFec()
    : mul_add_(GFMulAddRowFunction(GFBestRowKernel())),
      dot_(GFDotProductFunction(GFBestRowKernel())) {}

CRSFec::~CRSFec() = default;

int CRSFec::Init() {
  if (initialised_) return 0;
  generator_ = std::make_unique<uint8_t[]>(kMatrixBytes);
  initialised_ = true;
  return 1;
}

void CRSFec::SetRowKernelForTesting(GFRowKernel kernel) {
  if (GFMulAddRowFn fn = GFMulAddRowFunction(kernel)) mul_add_ = fn;
  if (GFDotProductFn fn = GFDotProductFunction(kernel)) dot_ = fn;
}

int CRSFec::SetNM(int n, int m) {
  Init();
  if (n < 0 || n > kMaxRows || m < 1 || m > kMaxRows) return 0;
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
  const size_t length = static_cast<size_t>(symbolLength);
  // Each FEC symbol is one dot product: its bytes stay in registers while
  // every data symbol adds to them.
  for (int r = 0; r < m_; ++r) {
    dot_(fec[r], data, generator_.get() + static_cast<size_t>(r) * kMaxRows, n_, length);
  }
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
      mul_add_(coef, generator_.get() + static_cast<size_t>(lost_fec_[b]) * kMaxRows, inv_row[b], n);
    }
    for (int b = 0; b < k; ++b) coef[lost_[b]] = inv_row[b];
  }

  const size_t length = static_cast<size_t>(symbolLength);
  for (int a = 0; a < k; ++a) {
    const uint8_t* coef = work_.get() + static_cast<size_t>(a) * n;
    int count = 0;
    for (int b = 0; b < k; ++b, ++count) {
      dot_srcs_[count] = fec[lost_fec_[b]];
      dot_coefs_[count] = coef[lost_[b]];
    }
    for (int p = 0; p < present; ++p, ++count) {
      dot_srcs_[count] = data[present_[p]];
      dot_coefs_[count] = coef[present_[p]];
    }
    // The sources are the FEC symbols and the received data symbols, never
    // a lost one, so the output overlaps none of them.
    dot_(data[lost_[a]], dot_srcs_, dot_coefs_, count, length);
  }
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
      mul_add_(a + r * stride, prow, e, stride);
      mul_add_(inv + r * stride, pinv, e, stride);
    }
  }
  return true;
}

}  // namespace zvmorvik
