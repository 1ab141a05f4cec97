// A whole recurrent model through the network: Input -> LSTM 257->32 ->
// Linear 32->257 -> Sigmoid over 600 frames, the state cleared every 250,
// against the double-precision outputs of tests/nn/data/make_golden.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "nn/nn_test_files.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using kivo::test::ReadFloats;

// Runs one network in running modes 0 and 1 and holds each output value to stored double-precision
// results. The context, manager and resource are built once and shared, while each mode gets its
// own net and tensor list. Frames go in one at a time, so the recurrent state carried between
// Forward calls is part of what is checked, and an error in that state would spread into later
// frames.
const std::string kData = std::string(KIVO_TESTS_SOURCE_DIR) + "/nn/data/";

TEST(OBRAGoldenTest, RecurrentModelFollowsTheDoublePrecisionOutputs) {
  constexpr int kWidth = 257;
  constexpr int kFrames = 600;
  const std::vector<float> input = ReadFloats(kData + "lstm_linear_sigmoid_input.f32");
  const std::vector<float> golden = ReadFloats(kData + "lstm_linear_sigmoid_golden.f32");
  ASSERT_EQ(input.size(), size_t{kFrames} * kWidth);
  ASSERT_EQ(golden.size(), size_t{kFrames} * kWidth);

  OBRAContext context;
  auto manager = CreateOBRARTResourceMgr(&context);
  ASSERT_EQ(manager->GenerateRTResource4ThreadList({}), 0);
  context.set_rt_resource_mgr(manager);
  std::shared_ptr<OBRARTResource> resource = manager->resources().begin()->second;
  OBRALayerMapInit();
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    auto net = std::make_shared<OBRANet>();
    net->set_context(&context);
    OBRANetEngineParam param;
    param.running_mode = mode;
    net->set_engine_param(param);
    ASSERT_EQ(net->Initialize(kData + "lstm_linear_sigmoid.param", kData + "lstm_linear_sigmoid.bin",
                              true, {"data"}, {"mask"}, nullptr,
                              OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(mode)),
              0);
    OBRATensorList* tensors = nullptr;
    ASSERT_EQ(resource->GetTensorMap4Net(net.get(), &tensors), 0);
    // A reference to the list slot, so assigning a new tensor puts it in the very list that
    // Forward receives; blob_table turns the blob name into the slot index.
    auto& data = (*tensors)[static_cast<size_t>(net->blob_table().at("data"))];
    data = std::make_shared<OBRATensor>();
    ASSERT_EQ(data->SetDimension(1, kWidth, 1, 1), 0);
    const size_t mask_index = static_cast<size_t>(net->blob_table().at("mask"));

    std::vector<float> frame(kWidth);
    double worst = 0.0;
    const void* first_buffer = nullptr;
    for (int t = 0; t < kFrames; ++t) {
      // True at frames 0, 250 and 500, so each mode also starts from a cleared state.
      if (t % 250 == 0) {
        ASSERT_EQ(net->ClearCalcCache(), 0);
      }
      ASSERT_EQ(data->SyncFromCustomBuff(resource, OBRADATATYPE_FP32, OBRADATATYPE_FP32,
                                         input.data() + size_t(t) * kWidth),
                0);
      ASSERT_EQ(net->Forward(resource, false, {"data"}, "mask", *tensors), 0) << "frame " << t;
      OBRATensor& mask = *(*tensors)[mask_index];
      ASSERT_EQ(mask.SyncToCustomBuff(resource, OBRADATATYPE_FP32, frame.data()), 0);
      // The output reuses one buffer from the first frame on.
      std::shared_ptr<OBRABuff> buff;
      ASSERT_EQ(mask.GetDataBuff(OBRADATATYPE_FP32, buff), 0);
      if (t == 0) first_buffer = buff->data();
      ASSERT_EQ(buff->data(), first_buffer);
      for (int k = 0; k < kWidth; ++k) {
        const double want = golden[size_t(t) * kWidth + k];
        const double err = std::fabs(frame[size_t(k)] - want);
        // The 1e-2 floor mirrors the limit below: 1e-6 / 1e-2 is 1e-4, so a run that passes
        // reports about 1e-4 at most on either side of the floor.
        worst = std::max(worst, err / std::max(std::fabs(want), 1e-2));
        // An output of 0.5 may be off by 5e-5; below 0.01 the absolute limit of 1e-6 takes over,
        // so values near zero are not held to a vanishing tolerance.
        ASSERT_LE(err, std::max(1e-6, 1e-4 * std::fabs(want))) << "frame " << t << " bin " << k;
      }
    }
    RecordProperty("worst_relative_error_mode" + std::to_string(mode), std::to_string(worst));
  }
}

}  // namespace
}  // namespace obra
