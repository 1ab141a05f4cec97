// Reading the server configuration archive: only the one entry the center
// needs is taken, by its exact name, so no entry name can steer a write.
// Stateless; callable from any thread.
#ifndef KIVO_NET_CONFIG_ZVC_CONFIG_ARCHIVE_H_
#define KIVO_NET_CONFIG_ZVC_CONFIG_ARCHIVE_H_

#include <cstddef>
#include <string>

namespace zvmorvik {

enum class ArchiveResult {
  kOk = 0,
  kCannotOpen,   // not a zip archive (or no file)
  kNoEntry,      // no entry of that name at the top level
  kBadEntry,     // damaged, encrypted or larger than allowed
  kWriteFailed,  // the output could not be written
};

// Extracts the top-level entry named `entry` (a plain file name: no
// separators, not "." or "..") of the zip archive at `zip_path` into
// `out_path`, through a temporary file renamed into place. At most
// `max_size` bytes are accepted. Other entries are skipped.
ArchiveResult ExtractArchiveEntry(const std::string& zip_path, const std::string& entry,
                                  const std::string& out_path, size_t max_size);

}  // namespace zvmorvik

#endif  // KIVO_NET_CONFIG_ZVC_CONFIG_ARCHIVE_H_
