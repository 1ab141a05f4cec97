// CRSFec: the systematic Reed-Solomon erasure code of video packet groups
// over GF(2^8) (base/util/gf256.h). A group of n raw symbols gets m FEC
// symbols FEC[r] = sum over c of F[r][c] x data[c]; any n of the n + m
// symbols give back the n raw ones. Two generator matrices: the Cauchy
// matrix F[r][c] = 1 / (((c + m) mod 256) XOR r) (the "new" one, named by
// the packet's FEC-matrix item) and the old F[r][c] = (c + 1)^r.
// With one FEC symbol the splitter and the joiner use the plain XOR of
// FecXorSymbol instead.
// One object is used by one thread at a time (the splitter's send loop, or
// a receive group's down-stream loop). Field tables are process-wide
// constants; an object holds the 200 x 200 generator matrix, the product
// tables of the current shape (rebuilt only when the shape or matrix
// changes), and the work matrices of a recovery once a recovery has needed
// them. Buffers only grow, so a steady shape allocates nothing per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/util/gf_row_product.h"

namespace zvmorvik {

// dst ^= src over `length` bytes: the FEC symbol of a group with one FEC
// packet is the XOR of its raw symbols, and one missing raw symbol is the
// XOR of that FEC symbol with every raw symbol received.
void FecXorSymbol(uint8_t* dst, const uint8_t* src, size_t length);

class CRSFec {
 public:
  static constexpr int kMaxRows = 200;             // n and m at most
  static constexpr int kMaxSymbolLength = 2048;

  CRSFec();
  ~CRSFec();
  CRSFec(const CRSFec&) = delete;
  CRSFec& operator=(const CRSFec&) = delete;

  // Chooses the generator matrix of the next SetNM (false after
  // construction: the old matrix).
  void SetNewMatrixFlag(bool useNewMatrix) { new_matrix_ = useNewMatrix; }
  // Allocates the generator matrix; 1 the first time, 0 when already done.
  int Init();
  // Initialises when needed and fills F for n raw and m FEC symbols with
  // the current matrix choice. 0 (shape unchanged) when n is outside
  // 0..200 or m outside 1..200; else 1.
  int SetNM(int n, int m);

  // Writes the m FEC symbols of `symbolLength` bytes from the n data
  // symbols. 0 without writing anything when Init has not run, a pointer
  // array or any pointer in it is null, or the length is outside 0..2048;
  // else 1.
  int CalculataFEC(int symbolLength, const uint8_t* const* data, uint8_t* const* fec);

  // Rebuilds the missing data symbols in place. `receivedIdx`: the raw
  // indices present, ascending; `fecIdx`: the FEC rows present (0-based,
  // indexing `fec`), at least one per missing raw symbol; `data`: n
  // pointers, those of missing symbols to writable buffers of
  // `symbolLength` bytes. 1 on success (with every raw symbol present
  // nothing is touched). 0 without writing anything when Init has not run,
  // fewer than n symbols are given, a pointer needed is null, a FEC row is
  // outside 0..m-1, the length is outside 0..2048, or the chosen rows
  // cannot be inverted by elimination without row exchanges (possible with
  // the old matrix, or with the Cauchy matrix once n + m > 256).
  int RecoveryFEC(int receivedCount, const uint32_t* receivedIdx, int fecCount,
                  const uint32_t* fecIdx, int symbolLength, uint8_t* const* data,
                  const uint8_t* const* fec);

  int n() const { return n_; }
  int m() const { return m_; }
  // F[r][c] of the current shape (0 outside it or before Init).
  uint8_t Generator(int r, int c) const;

 private:
  // Inverts the k x k matrix at work_ into inverse_ by Gauss-Jordan
  // elimination without row exchanges; false on a zero pivot.
  bool InvertWork(int k);

  int n_ = 0;
  int m_ = 0;
  bool initialised_ = false;
  bool new_matrix_ = false;
  // The generator's product tables, valid for the shape of the last SetNM
  // once encode_tables_ready_ is set.
  bool encode_tables_ready_ = false;
  bool tables_new_matrix_ = false;
  std::vector<uint8_t> encode_tables_;
  std::unique_ptr<uint8_t[]> generator_;  // kMaxRows x kMaxRows, row stride kMaxRows
  std::unique_ptr<uint8_t[]> work_;       // recovery: the lost rows' system, then coefficients
  std::unique_ptr<uint8_t[]> inverse_;
  uint32_t lost_[kMaxRows] = {};
  uint32_t lost_fec_[kMaxRows] = {};
  uint32_t present_[kMaxRows] = {};
  // Recovery: the sources of the rebuilt symbols (FEC rows first, then the
  // received data), their k x n coefficients and its product tables.
  const uint8_t* decode_srcs_[kMaxRows] = {};
  uint8_t* decode_outs_[kMaxRows] = {};
  std::unique_ptr<uint8_t[]> decode_coefs_;
  std::vector<uint8_t> decode_tables_;
};

}  // namespace zvmorvik
