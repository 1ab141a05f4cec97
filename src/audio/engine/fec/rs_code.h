// The systematic Reed-Solomon erasure code of audio packet FEC: GF(2^8)
// with polynomial 0x11D, a Cauchy matrix below N unit rows, and the repair
// packet frame "01 'R' 'S' L index N M seq symbol 'C' 'D'".
// Objects keep no shared state: one thread at a time per object.
#pragma once

#include <cstdint>

namespace zvmorvik {

constexpr int kRSMaxSources = 10;      // N
constexpr int kRSMaxRepairs = 20;      // M
constexpr int kRSMaxIndex = 29;        // highest packet index in a group
constexpr int kRSGroupSlots = 31;      // packet slots of a receiving group
constexpr int kRSSlotBytes = 2048;     // one packet or symbol
constexpr int kRSMaxSymbolLen = 2035;  // L: a repair packet is L + 12 bytes
constexpr int kRSPacketOverhead = 12;

// Results of the code functions.
enum : int {
  kRSOk = 0,
  kRSErrNoSources = 32770,      // decoder: the group names no source packets
  kRSErrTooFewPackets = 32771,  // decoder: fewer than N packets given
  kRSErrSameIndex = 32774,      // decoder: two packets with the same index
  kRSErrParameter = 32776,      // parameter check failed, null buffer, or rows
                                // that cannot be inverted (inconsistent headers)
  kRSErrEncoder = 32783,        // encoder: null buffer, N > 10, M > 20, L > 2048
};

struct FECHeader {
  uint16_t length = 0;        // L
  uint8_t index = 0;          // index of the packet in its group
  uint8_t source_count = 0;   // N
  uint8_t repair_count = 0;   // M
  uint16_t seq = 0;           // sender: field of bytes 8..9; receiver: group key
  uint8_t type = 0;           // 1 for a packet (and a present slot)
  uint32_t timestamp_ms = 0;  // receiver: time of the frame that carried it
};

// 0, or kRSErrParameter: header present, type 1, length 1..2035, index at
// most 29, N 1..10, M at most 20 and N + M - 1 below 29.
int CheckRSParameters(const FECHeader* header);

class CRSEngine {
 public:
  CRSEngine();
  virtual ~CRSEngine() = default;

  // The field's tables are the process-wide ones of base/util/gf256.h;
  // kept as a no-op so callers that prepare an engine still compile.
  void vSetupTables();
  uint8_t lMult(uint8_t a, uint8_t b) const;
  uint8_t lDiv(uint8_t a, uint8_t b) const;
  // Clears the matrix and writes N unit rows and M Cauchy rows (nothing to
  // do when it already holds that shape).
  void vInitialMatrix(int sources, int repairs);
  void vInitialCauchyMatrix(int sources, int repairs);

 protected:
  const uint8_t* UnitRow(int i) const { return matrix_[i]; }
  // Repair row j follows the N unit rows.
  const uint8_t* CauchyRow(int j) const { return matrix_[sources_ + j]; }

  // Views of the process-wide field tables (log, and exp doubled to 510).
  const uint8_t* log_;
  const uint8_t* exp_;

  uint8_t matrix_[kRSMaxSources + kRSMaxRepairs][kRSMaxSources];
  int sources_ = 0;
  int repairs_ = 0;
  // True when matrix_ holds exactly what vInitialMatrix(sources_, repairs_)
  // writes (and nothing of another shape).
  bool matrix_whole_ = false;
};

class CRSEncoder : public CRSEngine {
 public:
  // sources: N slots of 2048 bytes; repairs: M slots of 2048 bytes. Writes
  // L bytes of each repair symbol. 0 or kRSErrEncoder.
  int enRSEncodeProcess(const uint8_t* sources, uint8_t* repairs, int sources_count,
                        int repairs_count, int length);
  void vReset() { state_ = 0; }

 private:
  uint32_t state_ = 0;
  // Product tables of the repair rows for the shape (tables_n_, tables_m_);
  // a shape of 0 x 0 means none yet.
  int tables_n_ = 0;
  int tables_m_ = 0;
  uint8_t tables_[32 * kRSMaxSources * kRSMaxRepairs];
};

class CRSDecoder : public CRSEngine {
 public:
  CRSDecoder() = default;
  // headers and data: the first N entries are the packets given (data in
  // 2048-byte slots, zero beyond each packet); output: N symbols of L bytes
  // one after the other. 0 or one of the decoder results.
  int enRSDecodeProcess(const FECHeader* group, const FECHeader* headers, const uint8_t* data,
                        uint8_t* output);
  // Inverts the chosen rows and rebuilds the sources that were not given.
  int RSDecode(const FECHeader* group, const FECHeader* headers, const uint8_t* data,
               uint8_t* output);
  void vReset();
  void vRSSetParameters() {}

 private:
  uint8_t rows_[kRSMaxSources][kRSMaxSources] = {};     // row of each given packet
  uint8_t inverse_[kRSMaxSources][kRSMaxSources] = {};
  bool index_used_[kRSGroupSlots] = {};
  bool source_present_[kRSMaxSources] = {};
  // The inverse's rows of the sources to rebuild, and their product tables.
  uint8_t missing_rows_[kRSMaxSources][kRSMaxSources] = {};
  uint8_t tables_[32 * kRSMaxSources * kRSMaxSources];
};

class CRSDataGroupSend {
 public:
  // Writes the repair packet (L + 12 bytes) into `out`.
  void vFmtEncodeHeader(FECHeader header, int length, uint8_t* out, const uint8_t* symbol);
};

}  // namespace zvmorvik
