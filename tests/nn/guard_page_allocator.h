// Test allocator for the runtime's buffers: every block ends right in front
// of an inaccessible page, so a read or write past the block's last byte
// faults. Blocks are zero-filled like the runtime's own.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "nn/runtime/obramem.h"

namespace kivo::test {

class GuardPageAllocator {
 public:
  static std::shared_ptr<obra::OBRAMem> Make() {
    return std::make_shared<obra::OBRAMem>(&Alloc, &Free);
  }
  static int live_blocks() {
    std::lock_guard<std::mutex> guard(Lock());
    return static_cast<int>(Maps().size());
  }

 private:
  static void* Alloc(uint64_t size) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t pages = (size + page - 1) / page;
    const size_t length = static_cast<size_t>((pages + 1) * page);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<uint8_t*>(base);
    mprotect(bytes + pages * page, page, PROT_NONE);
    void* block = bytes + pages * page - size;
    std::lock_guard<std::mutex> guard(Lock());
    Maps()[block] = {base, length};
    return block;
  }
  static void Free(void* block) {
    std::pair<void*, size_t> mapping{nullptr, 0};
    {
      std::lock_guard<std::mutex> guard(Lock());
      auto it = Maps().find(block);
      if (it == Maps().end()) return;
      mapping = it->second;
      Maps().erase(it);
    }
    munmap(mapping.first, mapping.second);
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::map<void*, std::pair<void*, size_t>>& Maps() {
    static std::map<void*, std::pair<void*, size_t>> maps;
    return maps;
  }
};

}  // namespace kivo::test
