// Tensors and their single-precision and 8-bit buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "nn/guard_page_allocator.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obrabuff_int8.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace {

using kivo::test::GuardPageAllocator;
using kivo::test::ObraLogCapture;
using obra::OBRABuff;
using obra::OBRABuffFp32;
using obra::OBRATensor;

// Drives tensors through dense copies, generated buffers, channel views and shared writes, and
// compares raw floats with values worked out by hand. Most tests start from Counting, which sets
// the dimensions before it copies in 0, 1, 2 and so on, so an element's value is its own dense
// index n-c-h-w. Floats then reads the padded block directly, where rows start at multiples of 8
// floats; comparing the two numberings exposes a misplaced row. Type 1 is the single-precision
// buffer and type 3 the 8-bit one. Return codes are checked exactly, so a changed code fails here
// even when the refusal itself still works.
class ObraTensorTest : public ::testing::Test {
 protected:
  // The manager has to exist before it can create the resource, so the order of the two members
  // below matters: they are initialized in declaration order.
  ObraTensorTest()
      : manager_(obra::CreateOBRARTResourceMgr(nullptr)), resource_(manager_->CreateRTResource()) {}

  // A tensor of n, w, h, c whose float data counts up densely from 0.
  OBRATensor Counting(int32_t n, int32_t w, int32_t h, int32_t c) {
    OBRATensor tensor;
    tensor.SetDimension(n, w, h, c);
    std::vector<float> dense(static_cast<size_t>(n) * w * h * c);
    std::iota(dense.begin(), dense.end(), 0.0f);
    EXPECT_EQ(tensor.SyncFromCustomBuff(resource_, 1, 1, dense.data()), 0);
    return tensor;
  }
  // Returns null when the tensor holds no buffer of type 1. The local shared pointer is gone on
  // return, so the address stays usable only while a tensor still holds the buffer.
  static const float* Floats(const OBRATensor& tensor) {
    std::shared_ptr<OBRABuff> buffer;
    tensor.GetDataBuff(1, buffer);
    return buffer != nullptr ? static_cast<const float*>(buffer->data()) : nullptr;
  }

  std::shared_ptr<obra::OBRARTResourceMgr> manager_;
  std::shared_ptr<obra::OBRARTResource> resource_;
};

TEST(ObraBuffLayoutTest, BlockSizesFollowThePaddedLayout) {
  // One row of 5 floats pads to 8, so 3 channels of 2 rows take 48 floats; W + 32 = 37 spare
  // floats make 85, which is 340 bytes.
  EXPECT_EQ(OBRABuffFp32::BlockBytes(1, 5, 2, 3), 340);
  // ((3 + 7) · 3) & ~7 = 24 rows of floats for N = 3, W = 3.
  EXPECT_EQ(OBRABuffFp32::BlockBytes(3, 3, 1, 1), 4 * (24 + 3 + 32));
  EXPECT_EQ(OBRABuffFp32::BlockBytes(0, 0, 0, 0), 4 * 32);  // zero extents stay legal
  // 8-bit rows pad to multiples of 32 bytes: 33 becomes 64, and 32 spare bytes follow the last
  // row.
  EXPECT_EQ(obra::OBRABuffInt8::BlockBytes(2, 33, 3, 4), 2 * 3 * 4 * 64 + 32);
  // A negative extent, or a product too large for the size arithmetic, must give -1 rather than a
  // wrapped and far too small size; 65536 to the fourth power is 2^64, which wraps to 0 in 64
  // bits.
  EXPECT_EQ(OBRABuffFp32::BlockBytes(-1, 5, 2, 3), -1);
  EXPECT_EQ(OBRABuffFp32::BlockBytes(1, std::numeric_limits<int32_t>::max(), 65536, 65536), -1);
  EXPECT_EQ(obra::OBRABuffInt8::BlockBytes(65536, 65536, 65536, 65536), -1);
}

TEST_F(ObraTensorTest, ElementIndexUsesPaddedRowsAndAlignedData) {
  OBRATensor tensor = Counting(1, 5, 2, 3);
  std::shared_ptr<OBRABuff> buffer;
  ASSERT_EQ(tensor.GetDataBuff2Read(1, buffer), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data()) % 32, 0u);
  const float* data = static_cast<const float*>(buffer->data());
  // Element (0, 2, 1, 4) is dense value (2·2 + 1)·5 + 4 = 29 at float 44.
  EXPECT_EQ(data[44], 29.0f);
  // Row padding stays zero.
  EXPECT_EQ(data[5], 0.0f);
  EXPECT_EQ(data[7], 0.0f);
}

TEST_F(ObraTensorTest, SyncOutGivesDenseValuesOnly) {
  OBRATensor tensor = Counting(2, 3, 4, 5);
  // 2·3·4·5 = 120 values plus one sentinel that shows a write past the end.
  std::vector<float> out(121, -7.0f);
  ASSERT_EQ(tensor.SyncToCustomBuff(resource_, 1, out.data()), 0);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(out[i], static_cast<float>(i)) << i;
  EXPECT_EQ(out[120], -7.0f);  // nothing beyond the dense block is written
}

TEST_F(ObraTensorTest, SliceCopyIsAViewOfChannels) {
  OBRATensor tensor = Counting(1, 3, 2, 8);
  std::shared_ptr<OBRABuff> source;
  ASSERT_EQ(tensor.GetDataBuff(1, source), 0);
  auto* fp32 = static_cast<OBRABuffFp32*>(source.get());
  {
    std::shared_ptr<OBRABuff> view;
    // Asks for 3 channels starting at channel 2, so channel 0 of the view is channel 2 of the
    // source. Rows keep the padded step of 8 floats.
    ASSERT_EQ(fp32->SliceCopy(view, 2, 3), 0);
    EXPECT_EQ(view->c(), 3);
    EXPECT_EQ(view->w(), 3);
    EXPECT_TRUE(static_cast<OBRABuffFp32*>(view.get())->custom());
    const float* v = static_cast<const float*>(view->data());
    for (int h = 0; h < 2; ++h) {
      for (int w = 0; w < 3; ++w) {
        // Source element (0, 2, h, w) is dense (2·2 + h)·3 + w.
        EXPECT_EQ(v[h * 8 + w], static_cast<float>((4 + h) * 3 + w));
      }
    }
    std::shared_ptr<OBRABuff> bad;
    ObraLogCapture log;
    // Channels 6 to 8 are requested, but the last of the 8 channels is 7.
    EXPECT_NE(fp32->SliceCopy(bad, 6, 3), 0);  // beyond the channels
  }
  // The view is gone; the source still holds its data.
  EXPECT_EQ(Floats(tensor)[(7 * 2 + 1) * 8 + 2], static_cast<float>((7 * 2 + 1) * 3 + 2));
}

TEST_F(ObraTensorTest, SetDimensionKeepsOrDropsBuffers) {
  OBRATensor tensor = Counting(1, 4, 1, 1);
  const float* before = Floats(tensor);
  // Setting the same four extents again must keep both the data and its address.
  tensor.SetDimension(1, 4, 1, 1);
  EXPECT_TRUE(tensor.IsDataTypeValid(1));
  EXPECT_EQ(Floats(tensor), before);
  // One changed extent is enough to drop the buffers, since their layout no longer fits;
  // afterwards every type slot answers 6.
  tensor.SetDimension(1, 4, 1, 2);
  EXPECT_FALSE(tensor.IsDataTypeValid(1));
  std::shared_ptr<OBRABuff> buffer;
  for (int type = 0; type < obra::kOBRADataTypeSlots; ++type) {
    EXPECT_EQ(tensor.GetDataBuff(type, buffer), 6) << type;
  }
}

TEST_F(ObraTensorTest, GenerateDataCreatesZeroedBufferOnce) {
  OBRATensor tensor;
  tensor.SetDimension(1, 3, 2, 2);
  ASSERT_EQ(tensor.GenerateData(resource_, 1, false), 0);
  EXPECT_TRUE(tensor.IsDataTypeValid(1));
  const float* data = Floats(tensor);
  // Covers the whole padded rows, 2·2·8 = 32 floats, so the padding must be zeroed too.
  for (int i = 0; i < 2 * 2 * 8; ++i) ASSERT_EQ(data[i], 0.0f);
  // A repeated call for a type that is already valid succeeds and keeps the same block.
  EXPECT_EQ(tensor.GenerateData(resource_, 1, false), 0);
  EXPECT_EQ(Floats(tensor), data);
}

TEST_F(ObraTensorTest, GenerateDataRefusesTypesWithoutABufferKind) {
  OBRATensor tensor;
  tensor.SetDimension(1, 3, 2, 4);
  for (int type : {0, 2, 4, 5, 14, 17, 20, 26}) {
    // A fresh capture for each type keeps the count at one. The logged size is in the order n, w,
    // h, c, the same as the arguments of SetDimension.
    ObraLogCapture log;
    EXPECT_EQ(tensor.GenerateData(resource_, type, false), 3) << type;
    EXPECT_EQ(log.Count("generate data failed, data type:" + std::to_string(type) +
                        ", size:1x3x2x4"),
              1)
        << type;
  }
  std::shared_ptr<OBRABuff> buffer;
  for (int type = 0; type < obra::kOBRADataTypeSlots; ++type) {
    EXPECT_EQ(tensor.GetDataBuff(type, buffer), 6) << type;
  }
}

TEST_F(ObraTensorTest, NoConversionIsRegistered) {
  OBRATensor tensor = Counting(1, 4, 1, 1);
  // With the last argument true the call fails with 3, although it leaves an 8-bit buffer behind.
  // Existence and validity are therefore separate states: GetDataBuff reports the first,
  // GetDataBuff2Read insists on the second.
  EXPECT_EQ(tensor.GenerateData(resource_, 3, true), 3);
  EXPECT_FALSE(tensor.IsDataTypeValid(3));
  EXPECT_TRUE(tensor.IsDataTypeValid(1));
  std::shared_ptr<OBRABuff> buffer;
  EXPECT_EQ(tensor.GetDataBuff(3, buffer), 0);  // the buffer exists...
  ObraLogCapture log;
  EXPECT_EQ(tensor.GetDataBuff2Read(3, buffer), -1);  // ...but holds no data
  EXPECT_EQ(log.Count("the type:3 is not valid!"), 1);
}

TEST_F(ObraTensorTest, EightBitDataCannotBeSyncedOut) {
  OBRATensor tensor;
  tensor.SetDimension(1, 4, 1, 1);
  ASSERT_EQ(tensor.GenerateData(resource_, 3, false), 0);
  EXPECT_TRUE(tensor.IsDataTypeValid(3));
  float out[4];
  // Code 3 means that the only valid data is of a type that cannot be copied out, while 6 below
  // means that the tensor holds no data at all.
  EXPECT_EQ(tensor.SyncToCustomBuff(resource_, 1, out), 3);
  OBRATensor empty;
  empty.SetDimension(1, 4, 1, 1);
  EXPECT_EQ(empty.SyncToCustomBuff(resource_, 1, out), 6);
  // A single-precision buffer refuses other caller types and keeps its data.
  OBRATensor counting = Counting(1, 4, 1, 1);
  const float ones[4] = {1, 1, 1, 1};
  EXPECT_EQ(counting.SyncFromCustomBuff(resource_, 1, 3, ones), 3);
  EXPECT_EQ(Floats(counting)[3], 3.0f);
}

TEST_F(ObraTensorTest, WritingASharedBufferClonesIt) {
  OBRATensor first = Counting(1, 4, 2, 1);
  // Copying a tensor copies no floats; the block is separated only when one of the holders asks to
  // write.
  OBRATensor second = first;  // shares the buffer
  EXPECT_EQ(Floats(first), Floats(second));
  std::shared_ptr<OBRABuff> writable;
  ASSERT_EQ(second.GetDataBuff2Write(1, writable), 0);
  // The writer gets a block of its own, so the change to element 0 below must not show through the
  // first tensor.
  EXPECT_NE(writable->data(), Floats(first));
  static_cast<float*>(writable->data())[0] = 100.0f;
  EXPECT_EQ(Floats(first)[0], 0.0f);
  EXPECT_TRUE(first.IsDataTypeValid(1));
  EXPECT_EQ(Floats(second)[0], 100.0f);
  // Float 9 is row 1, column 1 with rows of 8 floats, so its dense value is 1·4 + 1 = 5.
  EXPECT_EQ(Floats(second)[9], 5.0f);  // the rest was copied
  // Unshared now: a second write request hands out the same buffer.
  std::shared_ptr<OBRABuff> again;
  // Drops the test's own reference first, which leaves the tensor as the only holder; otherwise
  // the buffer would still be shared.
  writable.reset();
  ASSERT_EQ(second.GetDataBuff2Write(1, again), 0);
  EXPECT_EQ(again->data(), Floats(second));
}

TEST_F(ObraTensorTest, DeepCloneOfAnEmptyBufferStaysEmpty) {
  OBRABuffFp32 empty;
  std::shared_ptr<OBRABuff> clone;
  // Cloning a buffer that never got a block succeeds: the clone is a real object whose data
  // pointer is null.
  EXPECT_EQ(empty.DeepClone(clone), 0);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->data(), nullptr);
}

TEST_F(ObraTensorTest, NegativeOrUnsetDimensionsAndHugeBlocksAreRefused) {
  OBRATensor unset;
  const float value = 1.0f;
  EXPECT_EQ(unset.GenerateData(resource_, 1, false), -1);
  EXPECT_EQ(unset.SyncFromCustomBuff(resource_, 1, 1, &value), -1);
  OBRATensor negative;
  negative.SetDimension(1, -4, 1, 1);
  EXPECT_EQ(negative.GenerateData(resource_, 1, false), -1);
  ObraLogCapture log;
  OBRATensor huge;
  huge.SetDimension(65536, 65536, 65536, 65536);
  // An oversized block fails with 1, unlike the -1 for bad dimensions, and leaves no buffer in the
  // slot.
  EXPECT_EQ(huge.GenerateData(resource_, 1, false), 1);
  EXPECT_EQ(huge.GenerateData(resource_, 3, false), 1);
  std::shared_ptr<OBRABuff> buffer;
  EXPECT_EQ(huge.GetDataBuff(1, buffer), 6);
  // The type 3 attempt logs its own type number, so only one line matches.
  EXPECT_EQ(log.Count("initialize data failed, data type:1"), 1);
  // Zero extents are legal.
  OBRATensor zero;
  zero.SetDimension(0, 0, 0, 0);
  EXPECT_EQ(zero.GenerateData(resource_, 1, false), 0);
}

TEST_F(ObraTensorTest, BlocksHoldTheirSpareFloatsInFrontOfAGuardPage) {
  // The allocator is swapped before the first tensor allocates, so the blocks below come from it
  // and are counted by live_blocks.
  manager_->SetAllocatorForTesting(GuardPageAllocator::Make());
  {
    // W + 25 floats past the last row are always usable (up to 7 of the
    // W + 32 spare floats can go to the 32-byte alignment).
    for (int32_t w : {1, 5, 8, 13, 257}) {
      OBRATensor tensor = Counting(1, w, 3, 2);
      auto* data = const_cast<float*>(Floats(tensor));
      // For w = 5 this is 48 + 5 + 25 = 78 of the block's 85 floats; the remaining 7 are the most
      // that alignment can use up. The loop reads and writes each of them, so a block that is too
      // short faults at the guard page.
      const int64_t end = 3 * 2 * OBRABuffFp32::RoundUp8(w) + w + 25;
      for (int64_t i = 0; i < end; ++i) data[i] += 1.0f;
      std::vector<float> out(static_cast<size_t>(w) * 6);
      ASSERT_EQ(tensor.SyncToCustomBuff(resource_, 1, out.data()), 0);
      // The last dense value was 6w - 1 and the loop added 1.
      EXPECT_EQ(out.back(), static_cast<float>(w * 6));
      OBRATensor copy = tensor;
      std::shared_ptr<OBRABuff> clone;
      // The copy shares the block, so this write request forces a clone, which must stay within
      // the bounds of both blocks.
      ASSERT_EQ(copy.GetDataBuff2Write(1, clone), 0);
    }
    OBRATensor bytes;
    bytes.SetDimension(2, 33, 1, 1);
    ASSERT_EQ(bytes.GenerateData(resource_, 3, false), 0);
    std::shared_ptr<OBRABuff> buffer;
    bytes.GetDataBuff(3, buffer);
    auto* data = static_cast<int8_t*>(buffer->data());
    // Fills both padded rows of 64 bytes, not just the 33 used ones.
    for (int i = 0; i < 2 * 64; ++i) data[i] = 1;
  }
  // The inner scope has ended, so all tensors and buffers above must have returned their blocks.
  EXPECT_EQ(GuardPageAllocator::live_blocks(), 0);
}

}  // namespace
