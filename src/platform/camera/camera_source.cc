// Picture sources of the virtual camera.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "platform/camera/virtual_camera.h"

#define CAM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {
namespace {

// Closes the file on the makers' early returns, and together with the FileSource that owns it on
// success.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Computes each picture from the index and the buffer's size: a luma ramp, a bright square sliding
// over it and a fixed chroma gradient. Next changes no member, so unlike FileSource it needs no
// mutex.
class TestPatternSource : public CameraPictureSource {
 public:
  TestPatternSource(int w, int h) : w_(w), h_(h) {}
  int width() const override { return w_; }
  int height() const override { return h_; }
  bool Next(const CVPixelBufferRef& buffer, uint64_t index) override {
    const int w = CVPixelBufferGetWidth(buffer);
    const int h = CVPixelBufferGetHeight(buffer);
    uint8_t* y = CVPixelBufferGetBaseAddressOfPlane(buffer, 0);
    uint8_t* uv = CVPixelBufferGetBaseAddressOfPlane(buffer, 1);
    const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    if (!y || !uv) return false;
    const int shift = static_cast<int>((index * 4) % 256);
    // In a picture wider than the square, sx stays below w - side, so the square is not cut off.
    // At 1280x720 side is 120 and span 1160: at 8 columns a picture it is back at the left after
    // 145 pictures. The lower bound of 1 on span prevents a modulo by zero.
    const int side = std::max(2, std::min(w, h) / 6);
    const int span = std::max(1, w - side);
    const int sx = static_cast<int>((index * 8) % static_cast<uint64_t>(span));
    const int sy = (h - side) / 2;
    for (int r = 0; r < h; ++r) {
      uint8_t* row = y + static_cast<size_t>(r) * ys;
      for (int c = 0; c < w; ++c) {
        const bool square = c >= sx && c < sx + side && r >= sy && r < sy + side;
        // The modulo holds the ramp to 16..215, below the square's 235. With w 1280 and shift 0,
        // column 640 of the top row gives 16 + 100 = 116.
        row[c] = square ? 235 : static_cast<uint8_t>(16 + ((c + shift) * 200 / std::max(1, w) + r * 20 / h) % 200);
      }
    }
    // One pair of chroma bytes covers 2x2 luma pixels, hence half the rows and columns.
    for (int r = 0; r < h / 2; ++r) {
      uint8_t* row = uv + static_cast<size_t>(r) * uvs;
      for (int c = 0; c < w / 2; ++c) {
        row[2 * c] = static_cast<uint8_t>(64 + c * 128 / std::max(1, w / 2));
        row[2 * c + 1] = static_cast<uint8_t>(64 + r * 128 / std::max(1, h / 2));
      }
    }
    return true;
  }

 private:
  int w_, h_;
};

// Copies an I420 or NV12 picture read from a file into an NV12 buffer.
void CopyToNv12(const uint8_t* yIn, const uint8_t* uIn, const uint8_t* vIn, const uint8_t* uvIn, int w, int h,
                const CVPixelBufferRef& buffer) {
  uint8_t* y = CVPixelBufferGetBaseAddressOfPlane(buffer, 0);
  uint8_t* uv = CVPixelBufferGetBaseAddressOfPlane(buffer, 1);
  const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  // Goes row by row because the buffer's rows may be padded, while the file's are packed w bytes
  // apart.
  for (int r = 0; r < h; ++r) memcpy(y + static_cast<size_t>(r) * ys, yIn + static_cast<size_t>(r) * w, w);
  for (int r = 0; r < h / 2; ++r) {
    uint8_t* row = uv + static_cast<size_t>(r) * uvs;
    // NV12 input: a chroma row is already interleaved and w bytes long, and uIn and vIn are not
    // read.
    if (uvIn) {
      memcpy(row, uvIn + static_cast<size_t>(r) * w, w);
      continue;
    }
    for (int c = 0; c < w / 2; ++c) {
      row[2 * c] = uIn[static_cast<size_t>(r) * (w / 2) + c];
      row[2 * c + 1] = vIn[static_cast<size_t>(r) * (w / 2) + c];
    }
  }
}

// A file of fixed-size pictures after a header, each behind an optional
// per-picture header line, replayed in a loop.
class FileSource : public CameraPictureSource {
 public:
  // The file must already stand at dataStart, as the first read does not seek. picture_ holds one
  // 4:2:0 picture: 307200 + 2 * 76800 = 460800 bytes for 640x480.
  FileSource(File file, std::string path, int w, int h, bool y4m, long dataStart)
      : file_(std::move(file)), path_(std::move(path)), w_(w), h_(h), y4m_(y4m), dataStart_(dataStart),
        picture_(static_cast<size_t>(w) * h * 3 / 2) {}
  int width() const override { return w_; }
  int height() const override { return h_; }
  bool Next(const CVPixelBufferRef& buffer, uint64_t /*index*/) override {
    // CopyToNv12 writes w_ by h_ without looking at the buffer's size, so any other size has to be
    // refused here.
    if (CVPixelBufferGetWidth(buffer) != w_ || CVPixelBufferGetHeight(buffer) != h_) return false;
    std::lock_guard<std::mutex> lock(mutex_);  // sessions may share the source
    // A first failed read is normally the end of the file, so the second attempt starts again at
    // the first picture. Failing there too means nothing is readable, and giving up avoids an
    // endless loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ReadPicture()) {
        const uint8_t* y = picture_.data();
        const uint8_t* c = y + static_cast<size_t>(w_) * h_;
        if (y4m_) {
          CopyToNv12(y, c, c + static_cast<size_t>(w_ / 2) * (h_ / 2), nullptr, w_, h_, buffer);
        } else {
          CopyToNv12(y, nullptr, nullptr, c, w_, h_, buffer);
        }
        return true;
      }
      fseek(file_.get(), dataStart_, SEEK_SET);  // loop at the end
    }
    CAM_LOG(kLevelError, "virtual camera: no picture can be read from %s", path_.c_str());
    return false;
  }

 private:
  // Reads at the current position; the caller holds mutex_. After a failure picture_ may be partly
  // overwritten and the position may be inside a picture, so Next seeks before it reads again.
  bool ReadPicture() {
    if (y4m_) {
      char line[256];
      if (!fgets(line, sizeof line, file_.get())) return false;
      if (strncmp(line, "FRAME", 5) != 0) {
        CAM_LOG(kLevelError, "virtual camera: picture header missing in %s", path_.c_str());
        return false;
      }
    }
    return fread(picture_.data(), 1, picture_.size(), file_.get()) == picture_.size();
  }

  std::mutex mutex_;
  File file_;  // guarded by mutex_
  std::string path_;
  int w_, h_;
  bool y4m_;
  long dataStart_;
  std::vector<uint8_t> picture_;
};

}  // namespace

std::unique_ptr<CameraPictureSource> MakeTestPatternSource(int width, int height) {
  return std::make_unique<TestPatternSource>(width, height);
}

std::unique_ptr<CameraPictureSource> MakeY4mSource(const std::string& path) {
  File f(fopen(path.c_str(), "rb"));
  if (!f) {
    CAM_LOG(kLevelError, "virtual camera: cannot open %s", path.c_str());
    return nullptr;
  }
  char header[512];
  // fgets stops at the newline or when the array is full; with no newline the header was cut short
  // and the pictures would not start at the file position.
  if (!fgets(header, sizeof header, f.get()) || strncmp(header, "YUV4MPEG2 ", 10) != 0 ||
      !strchr(header, '\n')) {
    CAM_LOG(kLevelError, "virtual camera: %s is not a y4m file", path.c_str());
    return nullptr;
  }
  int w = 0, h = 0;
  std::string colour = "420";
  char* save = nullptr;
  // A token is a letter and its value: "W640 H480 C420jpeg" gives 640, 480 and "420jpeg". Other
  // letters are skipped, and without a C token the layout stays 420.
  for (char* tok = strtok_r(header + 10, " \n", &save); tok; tok = strtok_r(nullptr, " \n", &save)) {
    if (tok[0] == 'W') w = atoi(tok + 1);
    if (tok[0] == 'H') h = atoi(tok + 1);
    if (tok[0] == 'C') colour = tok + 1;
  }
  if (colour.compare(0, 3, "420") != 0) {
    CAM_LOG(kLevelError, "virtual camera: %s has chroma layout %s, only 4:2:0 is read", path.c_str(),
            colour.c_str());
    return nullptr;
  }
  if (!VirtualCameraSizeValid(w, h)) return nullptr;
  // The position is now just past the header line, where looping has to return to.
  const long start = ftell(f.get());
  return std::make_unique<FileSource>(std::move(f), path, w, h, true, start);
}

std::unique_ptr<CameraPictureSource> MakeNv12FileSource(const std::string& path, int width, int height) {
  if (!VirtualCameraSizeValid(width, height)) return nullptr;
  File f(fopen(path.c_str(), "rb"));
  if (!f) {
    CAM_LOG(kLevelError, "virtual camera: cannot open %s", path.c_str());
    return nullptr;
  }
  fseek(f.get(), 0, SEEK_END);
  const long size = ftell(f.get());
  fseek(f.get(), 0, SEEK_SET);
  // Also refuses a failed ftell, which gives -1. Extra bytes after the last whole picture are
  // accepted; the short read there makes Next loop.
  if (size < static_cast<long>(width) * height * 3 / 2) {
    CAM_LOG(kLevelError, "virtual camera: %s holds no whole %dx%d picture", path.c_str(), width, height);
    return nullptr;
  }
  return std::make_unique<FileSource>(std::move(f), path, width, height, false, 0);
}

}  // namespace kivo::platform
