// Input high-pass tables of the gain control, one pair per sample rate (8, 16,
// 24, 32, 44.1 and 48 kHz): order 6 as three second-order sections in the
// exported section-table form (gain rows alternating with (c0, c1, c2) rows,
// 7 rows of three floats). Load with MORVIK_FilterCalcu_API_FromMatlabTable
// (order 6, section flag 1). Shared read-only.
#pragma once

extern "C" {

#define MORVIK_HP_TABLE_LENGTH 21

extern const float MORVIK_NUM8[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_DEN8[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_NUM16[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_DEN16[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_NUM24[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_DEN24[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_NUM32[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_DEN32[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_NUM441[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_DEN441[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_NUM48[MORVIK_HP_TABLE_LENGTH];
extern const float MORVIK_DEN48[MORVIK_HP_TABLE_LENGTH];

}  // extern "C"
