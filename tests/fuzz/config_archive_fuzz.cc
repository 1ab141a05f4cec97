// The configuration download after its RSA layer: the padding of one
// deciphered block, the zip archive it unpacks to (only "serverconfig.txt"
// is taken, within its size cap) and the configuration document itself.
// Mode by the first byte.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_data_root.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "net/config/zvc_config_archive.h"
#include "net/config/zvc_config_center.h"
#include "net/config/zvc_config_crypto.h"

using namespace zvmorvik;

KIVO_FUZZ_TARGET(config_archive) {
  kivo::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.U8() % 3;
  const std::vector<uint8_t> bytes = in.Rest();
  if (mode == 0) {
    const auto plain = UnpadConfigBlock(bytes.data(), bytes.size());
    if (plain) FUZZ_CHECK(plain->size() < bytes.size());
  } else if (mode == 1) {
    const std::string root = kivo::fuzz::PrivateDataRoot();
    const std::string zip = root + "/fuzz-config.zip";
    const std::string out = root + "/fuzz-serverconfig.txt";
    {
      std::ofstream file(zip, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ::unlink(out.c_str());
    constexpr size_t kCap = 64 * 1024;
    if (ExtractArchiveEntry(zip, "serverconfig.txt", out, kCap) == ArchiveResult::kOk) {
      struct stat st {};
      FUZZ_CHECK(::stat(out.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) <= kCap);
    } else {
      struct stat st {};
      FUZZ_CHECK(::stat(out.c_str(), &st) != 0);  // nothing half-written is left
    }
  } else {
    kivo::fuzz::PrivateDataRoot();
    static ZVCConfigCenter* center = new ZVCConfigCenter();
    const std::string text(bytes.begin(), bytes.end());
    (void)center->parseServerConfig(&text);
    (void)center->getGlobalConfig("Audio", "Enable");
    (void)center->getHostInDNSWhiteList("example.invalid");
  }
  return 0;
}
