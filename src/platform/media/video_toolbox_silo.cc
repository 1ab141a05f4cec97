// Multi-pass storage and frame silo of the compression session stand-in.
//
// Silo file: one record per sample, all integers little-endian:
//   u32 record length (bytes after this field)
//   i64 pts (ms), i64 dts (ms), u8 key, u32 codec,
//   u16 parameter-set count, per set: u32 length + bytes,
//   u32 data length + data (4-byte length-prefixed NAL units).
// Reading checks every length against the record and the file; a damaged
// record ends the read with kVTFrameSiloInvalidTimeStampErr.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/app_directories.h"
#include "platform/media/video_toolbox_encode.h"

namespace kivo::platform {

namespace {

// Keeps encoded samples in a file between passes and hands out the path of the statistics file
// that a multi-pass session shares. A sample is flattened to a SiloRecord, turned into a
// length-prefixed byte record by Encode and appended; ReadAll and Decode reverse this for the
// range rewrite and the replay. The file itself is the silo's state: no index is held in memory,
// so both readers parse it from the start, and the silo's mutex keeps them apart from appends.
// Files under a path chosen here live as long as the owning object, and this counter keeps their
// names apart within the process.
std::atomic<uint64_t> g_privateCounter{0};

// The process id separates processes and the counter separates files: process 4242 could get
// "silo-4242-0" and then "multipass-4242-1". Without a temporary directory the result is empty,
// which both create functions turn into an error.
std::string PrivatePath(const char* stem) {
  const std::string dir = TemporaryDirectory();
  if (dir.empty()) return {};
  return dir + "/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(g_privateCounter.fetch_add(1));
}

// Writes the low `bytes` bytes of `v`, lowest first, whatever the host byte order: 0x0102 with 4
// bytes becomes 02 01 00 00. Signed times pass through uint64_t and come back unchanged in Decode,
// negative ones included.
void Put(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bounds-checked cursor over a record body it does not own, so the body must outlive it. A failed
// read leaves the position and the output untouched.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Get(uint64_t* v, int bytes) {
    // i_ never passes n_, so this subtraction cannot wrap, while adding a damaged length to i_
    // could.
    if (n_ - i_ < static_cast<size_t>(bytes)) return false;
    uint64_t r = 0;
    for (int k = 0; k < bytes; ++k) r |= static_cast<uint64_t>(p_[i_ + static_cast<size_t>(k)]) << (8 * k);
    i_ += static_cast<size_t>(bytes);
    *v = r;
    return true;
  }
  bool Take(size_t len, std::vector<uint8_t>* out) {
    if (n_ - i_ < len) return false;
    out->assign(p_ + i_, p_ + i_ + len);
    i_ += len;
    return true;
  }
  bool Done() const { return i_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

struct SiloRecord {
  int64_t pts = 0;
  int64_t dts = 0;
  bool key = false;
  uint32_t codec = 0;
  std::vector<std::vector<uint8_t>> sets;
  std::vector<uint8_t> data;
};

// The body is built first because its size goes in front of it. With no parameter sets and 5 data
// bytes the body is 8+8+1+4+2+4+5 = 32 bytes, so the prefix says 32 and the record takes 36 bytes
// in the file.
std::vector<uint8_t> Encode(const SiloRecord& r) {
  std::vector<uint8_t> body;
  Put(&body, static_cast<uint64_t>(r.pts), 8);
  Put(&body, static_cast<uint64_t>(r.dts), 8);
  Put(&body, r.key ? 1 : 0, 1);
  Put(&body, r.codec, 4);
  Put(&body, r.sets.size(), 2);
  for (const auto& s : r.sets) {
    Put(&body, s.size(), 4);
    body.insert(body.end(), s.begin(), s.end());
  }
  Put(&body, r.data.size(), 4);
  body.insert(body.end(), r.data.begin(), r.data.end());
  std::vector<uint8_t> out;
  Put(&out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Must read the fields in exactly the order and widths Encode writes. On false, `r` may be partly
// filled and has to be thrown away.
bool Decode(const std::vector<uint8_t>& body, SiloRecord* r) {
  Reader in(body.data(), body.size());
  uint64_t v = 0;
  if (!in.Get(&v, 8)) return false;
  r->pts = static_cast<int64_t>(v);
  if (!in.Get(&v, 8)) return false;
  r->dts = static_cast<int64_t>(v);
  if (!in.Get(&v, 1)) return false;
  r->key = v != 0;
  if (!in.Get(&v, 4)) return false;
  r->codec = static_cast<uint32_t>(v);
  uint64_t count = 0;
  if (!in.Get(&count, 2)) return false;
  r->sets.resize(count);
  for (auto& s : r->sets) {
    // `v` is the length just read, and Take checks it against the remaining bytes before it
    // allocates. An empty set counts as damage.
    if (!in.Get(&v, 4) || !in.Take(v, &s) || s.empty()) return false;
  }
  if (!in.Get(&v, 4) || !in.Take(v, &r->data) || r->data.empty()) return false;
  // Bytes left over mean the length prefix and the fields disagree, so the record is refused.
  return in.Done();
}

// On damage it returns false but leaves the records read before it in `out`; callers decide
// whether to use them.
bool ReadAll(const std::string& path, std::vector<SiloRecord>* out) {
  out->clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = true;
  for (;;) {
    uint8_t head[4];
    const size_t got = std::fread(head, 1, 4, f);
    // Zero bytes at a record boundary is the normal end of the file; 1 to 3 bytes is a cut-off
    // prefix and fails below.
    if (got == 0) break;
    const uint32_t len = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                         (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    // A record never exceeds 256 MB: a larger length is damage.
    if (got != 4 || len > (256u << 20)) {
      ok = false;
      break;
    }
    std::vector<uint8_t> body(len);
    SiloRecord r;
    if (std::fread(body.data(), 1, len, f) != len || !Decode(body, &r)) {
      ok = false;
      break;
    }
    out->push_back(std::move(r));
  }
  std::fclose(f);
  return ok;
}

}  // namespace

class VTMultiPassStorage {
 public:
  std::string path;
  bool owned = false;
  // Runs when the last reference goes. While x264 is writing statistics it uses the name with
  // ".temp" appended, so an unfinished pass can leave that file behind too.
  ~VTMultiPassStorage() {
    if (owned && !path.empty()) {
      std::remove(path.c_str());
      std::remove((path + ".temp").c_str());
    }
  }
};

class VTFrameSilo {
 public:
  std::string path;
  bool owned = false;
  // Held around each access to the file's contents; `path` and `owned` are set before the silo is
  // shared and don't change afterwards.
  std::mutex mutex;
  ~VTFrameSilo() {
    if (owned && !path.empty()) std::remove(path.c_str());
  }
};

OSStatus VTMultiPassStorageCreate(const std::string* path, CMTimeRange /*range*/, VTMultiPassStorageRef* out) {
  if (!out) return kVTParameterErr;
  out->reset();
  auto storage = std::make_shared<VTMultiPassStorage>();
  storage->owned = path == nullptr;
  storage->path = path ? *path : PrivatePath("multipass");
  if (storage->path.empty()) return kVTMultiPassStorageInvalidErr;
  *out = std::move(storage);
  return noErr;
}

OSStatus VTMultiPassStorageClose(const VTMultiPassStorageRef& storage) {
  return storage ? noErr : kVTParameterErr;
}

std::string VTMultiPassStoragePath(const VTMultiPassStorageRef& storage) { return storage ? storage->path : ""; }

OSStatus VTFrameSiloCreate(const std::string* path, CMTimeRange /*range*/, VTFrameSiloRef* out) {
  if (!out) return kVTParameterErr;
  out->reset();
  auto silo = std::make_shared<VTFrameSilo>();
  silo->owned = path == nullptr;
  silo->path = path ? *path : PrivatePath("silo");
  if (silo->path.empty()) return kVTParameterErr;
  // Later reads fail on a missing file, so an empty one must exist even before the first sample is
  // added.
  FILE* f = std::fopen(silo->path.c_str(), "wb");
  if (!f) return kVTParameterErr;
  std::fclose(f);
  *out = std::move(silo);
  return noErr;
}

OSStatus VTFrameSiloAddSampleBuffer(const VTFrameSiloRef& silo, const CMSampleBufferRef& sample) {
  if (!silo || !sample || !sample->dataBuffer || sample->dataBuffer->length == 0) return kVTParameterErr;
  const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
  if (!CMTimeIsValid(pts) || pts.timescale <= 0) return kVTFrameSiloInvalidTimeStampErr;
  SiloRecord r;
  // Scaled in 128 bits because value * 1000 can overflow 64. The division drops the fraction:
  // 1001/30000 s becomes 33 ms.
  r.pts = static_cast<int64_t>(static_cast<__int128>(pts.value) * 1000 / pts.timescale);
  const CMTime dts = CMSampleBufferGetDecodeTimeStamp(sample);
  // Without a usable decode time the sample is sorted by its presentation time on replay.
  r.dts = CMTimeIsValid(dts) && dts.timescale > 0
              ? static_cast<int64_t>(static_cast<__int128>(dts.value) * 1000 / dts.timescale)
              : r.pts;
  r.key = !sample->notSync;
  if (sample->formatDescription) {
    r.codec = sample->formatDescription->codecType;
    // Non-key records carry no sets; replay gives them the format built from an earlier record.
    if (r.key) r.sets = sample->formatDescription->parameterSets;
  }
  r.data.assign(sample->dataBuffer->data, sample->dataBuffer->data + sample->dataBuffer->length);
  const std::vector<uint8_t> bytes = Encode(r);
  std::lock_guard<std::mutex> lock(silo->mutex);
  FILE* f = std::fopen(silo->path.c_str(), "ab");
  if (!f) return kVTParameterErr;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs first, so the file is closed even after a short write, and it flushes buffered
  // bytes, so a full disk may show up only here.
  return std::fclose(f) == 0 && ok ? noErr : kVTParameterErr;
}

OSStatus VTFrameSiloSetTimeRangesForNextPass(const VTFrameSiloRef& silo, const std::vector<CMTimeRange>& ranges) {
  if (!silo) return kVTParameterErr;
  std::lock_guard<std::mutex> lock(silo->mutex);
  std::vector<SiloRecord> all;
  // The whole file must be in memory before "wb" empties it. A damaged file returns here and stays
  // as it was.
  if (!ReadAll(silo->path, &all)) return kVTFrameSiloInvalidTimeStampErr;
  FILE* f = std::fopen(silo->path.c_str(), "wb");
  if (!f) return kVTParameterErr;
  bool ok = true;
  for (const SiloRecord& r : all) {
    const bool replaced = std::any_of(ranges.begin(), ranges.end(), [&](const CMTimeRange& range) {
      // Compared in the stored milliseconds, not in the sample's original timescale.
      return CMTimeRangeContainsTime(range, CMTimeMake(r.pts, 1000));
    });
    if (replaced) continue;
    const std::vector<uint8_t> bytes = Encode(r);
    ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  }
  return std::fclose(f) == 0 && ok ? noErr : kVTParameterErr;
}

OSStatus VTFrameSiloCallFunctionForEachSampleBuffer(const VTFrameSiloRef& silo, CMTimeRange range,
                                                    const std::function<OSStatus(const CMSampleBufferRef&)>& fn) {
  if (!silo || !fn) return kVTParameterErr;
  std::vector<SiloRecord> all;
  bool ok;
  {
    // The lock covers just the read, so `fn` may add to the same silo without deadlocking; such
    // samples are not part of this replay.
    std::lock_guard<std::mutex> lock(silo->mutex);
    ok = ReadAll(silo->path, &all);
  }
  // Stable, so records with equal decode times keep the order in which they were added.
  std::stable_sort(all.begin(), all.end(), [](const SiloRecord& a, const SiloRecord& b) { return a.dts < b.dts; });
  // Lives across iterations: a record with sets replaces it, and the records after it reuse it.
  CMVideoFormatDescriptionRef format;
  for (SiloRecord& r : all) {
    if (CMTimeIsValid(range.start) && !CMTimeRangeContainsTime(range, CMTimeMake(r.pts, 1000))) continue;
    if (!r.sets.empty()) {
      auto f = std::make_shared<CMVideoFormatDescription>();
      f->codecType = r.codec;
      f->parameterSets = std::move(r.sets);
      f->nalUnitHeaderLength = 4;
      format = std::move(f);
    }
    // Taken before r.data is moved into the block, since the size is still needed for the sample.
    const size_t size = r.data.size();
    CMBlockBufferRef block;
    if (CMBlockBufferCreateWithData(std::move(r.data), &block) != noErr) continue;
    // The silo doesn't store durations, so replayed samples have an invalid one.
    CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(r.pts, 1000), CMTimeMake(r.dts, 1000)};
    CMSampleBufferRef sample;
    CMSampleBufferCreate(block, true, format, 1, 1, &timing, 1, &size, &sample);
    sample->notSync = !r.key;
    const OSStatus s = fn(sample);
    if (s != noErr) return s;
  }
  // Damage is reported last, after the readable records before it have been delivered.
  return ok ? noErr : kVTFrameSiloInvalidTimeStampErr;
}

}  // namespace kivo::platform
