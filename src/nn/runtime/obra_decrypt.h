// Reader of enciphered model descriptions: 16-cycle TEA on big-endian words
// in a chained mode, with a filler header and seven trailing zero bytes.
// Stateless apart from the process-wide decipher key, which any thread may
// read or replace (guarded by its own mutex). The key is never logged.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace obra {

// The model decipher key: 16 characters used as four big-endian words. The
// project default may be replaced by the host before models are loaded.
// Returns false (key unchanged) for a key that is not 16 bytes long.
bool SetModelDecipherKey(const std::string& key);
std::string GetModelDecipherKey();

// Deciphers one 8-byte block with the 16-byte `key`.
void TeaDecryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out);
// Deciphers `length` bytes of `data` into `out` (capacity *out_length); on
// success *out_length is the description's length. False for a length below
// 16 or not a multiple of 8, a description that would not fit, or trailing
// bytes that do not decipher to zeros (a wrong key).
bool Decrypt(const uint8_t* data, int32_t length, uint8_t* out, int32_t* out_length);
// As Decrypt with an explicit key (the setting is read once per file).
bool DecryptWithKey(const uint8_t* data, int32_t length, const uint8_t* key, uint8_t* out,
                    int32_t* out_length);
// Reads the whole file (refusing 2 GiB or more), deciphers it and writes the
// text to `out`. False when the file cannot be read or deciphered.
bool decryptFileToStream(const std::string& path, std::ostream& out);

}  // namespace obra
