// The shape and routing layers: Reshape, Permute, Slice, Fetch, Shuffle and
// Concat (with its merged memory). Every expected blob is built with naive
// loops over (n, c, h, w) on dense values and compared exactly.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obraconcat.h"
#include "nn/layers/obrafetch.h"
#include "nn/layers/obrapermute.h"
#include "nn/layers/obrareshape.h"
#include "nn/layers/obrashuffle.h"
#include "nn/layers/obraslice.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  return root;
}

// Dense n-c-h-w values with a recognisable number per element.
struct Blob {
  int32_t n, c, h, w;
  std::vector<float> v;
  Blob(int32_t n_, int32_t c_, int32_t h_, int32_t w_) : n(n_), c(c_), h(h_), w(w_) {
    v.resize(static_cast<size_t>(n) * c * h * w);
    for (int32_t a = 0; a < n; ++a)
      for (int32_t b = 0; b < c; ++b)
        for (int32_t d = 0; d < h; ++d)
          for (int32_t e = 0; e < w; ++e) at(a, b, d, e) = 1000.f * a + 100.f * b + 10.f * d + e;
  }
  float& at(int32_t a, int32_t b, int32_t d, int32_t e) {
    return v[((static_cast<size_t>(a) * c + b) * h + d) * w + e];
  }
};

class RoutingTest : public testing::Test {
 protected:
  void SetUp() override {
    manager_ = CreateOBRARTResourceMgr(&context_);
    ASSERT_EQ(manager_->GenerateRTResource4ThreadList({}), 0);
    context_.set_rt_resource_mgr(manager_);
    resource_ = manager_->resources().begin()->second;
    net_ = std::make_shared<OBRANet>();
    net_->set_context(&context_);
  }

  std::shared_ptr<OBRATensor> Tensor(const Blob& b) {
    auto t = std::make_shared<OBRATensor>();
    Write(*t, b);
    return t;
  }
  // What a producer does: shape the tensor and write its values (into a
  // view, when the tensor's buffer is one).
  void Write(OBRATensor& t, const Blob& b) {
    t.SetDimension(b.n, b.w, b.h, b.c);
    ASSERT_EQ(t.SyncFromCustomBuff(resource_, OBRADATATYPE_FP32, OBRADATATYPE_FP32, b.v.data()),
              0);
  }
  static std::vector<float> Dense(OBRATensor& t) {
    std::vector<float> out(static_cast<size_t>(t.n()) * t.w() * t.h() * t.c());
    EXPECT_EQ(t.SyncToCustomBuff(nullptr, OBRADATATYPE_FP32, out.data()), 0);
    return out;
  }
  // Runs `layer` on one input; the output tensor, or null on a failure code
  // (stored in `ret`).
  std::shared_ptr<OBRATensor> Run(OBRALayer& layer, const Blob& in, int* ret = nullptr) {
    auto out = std::make_shared<OBRATensor>();
    const int code = layer.Forward(resource_, false, {Tensor(in)}, {out});
    if (ret != nullptr) *ret = code;
    return code == 0 ? out : nullptr;
  }
  static void ExpectShape(const OBRATensor& t, int32_t n, int32_t c, int32_t h, int32_t w) {
    EXPECT_EQ(t.n(), n);
    EXPECT_EQ(t.c(), c);
    EXPECT_EQ(t.h(), h);
    EXPECT_EQ(t.w(), w);
  }

  OBRAContext context_;
  std::shared_ptr<OBRARTResourceMgr> manager_;
  std::shared_ptr<OBRARTResource> resource_;
  std::shared_ptr<OBRANet> net_;
  kivo::test::ObraLogCapture log_;
};

// ---------------------------------------------------------------- Reshape

TEST_F(RoutingTest, ReshapeKeepsTheLogicalOrderAcrossRowStrides) {
  struct Case {
    int32_t in_n, in_c, in_h, in_w;
    std::vector<std::string> params;  // w, h, c
    int32_t n, c, h, w;
  } cases[] = {
      {1, 4, 2, 8, {"-1", "1", "1"}, 1, 1, 1, 64},  // n -2 (default), w inferred
      {1, 2, 2, 3, {"4", "3", "1"}, 1, 1, 3, 4},    // rows of 3 become rows of 4
      {2, 3, 1, 5, {"5", "1", "-1"}, 2, 3, 1, 5},   // c inferred per batch entry
      {1, 1, 1, 12, {"2", "2", "3"}, 1, 3, 2, 2},   // a single row spread out
  };
  for (const Case& k : cases) {
    OBRAReshape reshape;
    OBRATokenList tokens{"1", "1", "x", "y", k.params[0], k.params[1], k.params[2]};
    ASSERT_EQ(reshape.LoadParam(tokens, false), 0);
    Blob in(k.in_n, k.in_c, k.in_h, k.in_w);
    auto out = Run(reshape, in);
    ASSERT_NE(out, nullptr);
    ExpectShape(*out, k.n, k.c, k.h, k.w);
    // Dense n-c-h-w order is the logical order (w fastest): it is unchanged.
    EXPECT_EQ(Dense(*out), in.v);
  }
}

TEST_F(RoutingTest, ReshapeRefusesTwoFreeValuesAndAnotherElementCount) {
  Blob in(1, 4, 2, 8);
  struct Case {
    const char* w;
    const char* h;
    const char* c;
    const char* message;
  } cases[] = {
      {"-1", "1", "0", "Reshape can not support multiple negative param"},
      {"5", "1", "1", "holds 5 elements, the input 64"},
      {"8", "2", "8", "holds 128 elements"},
      {"-1", "3", "1", "holds 63 elements"},  // 64 / 3 truncates
  };
  for (const Case& k : cases) {
    log_.Clear();
    OBRAReshape reshape;
    OBRATokenList tokens{"1", "1", "x", "y", k.w, k.h, k.c};
    ASSERT_EQ(reshape.LoadParam(tokens, false), 0);
    int ret = 0;
    EXPECT_EQ(Run(reshape, in, &ret), nullptr);
    EXPECT_EQ(ret, 2) << k.w << " " << k.h << " " << k.c;
    EXPECT_EQ(log_.Count(k.message), 1) << k.message;
  }
}

TEST_F(RoutingTest, ReshapeLoaders) {
  OBRAReshape json;
  ASSERT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"w":-1,"h":1,"c":1}})"), false), 0);
  EXPECT_EQ(json.n_, -2);
  EXPECT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"n":3,"w":4,"h":1}})"), false), 8);
  EXPECT_EQ(json.n_, 3);
  EXPECT_EQ(json.w_, 4);
  OBRAReshape text;
  OBRATokenList two{"1", "1", "x", "y", "4", "1"};
  EXPECT_EQ(text.LoadParam(two, false), 8);
  OBRATokenList four{"1", "1", "x", "y", "4", "1", "1", "1"};
  EXPECT_EQ(text.LoadParam(four, false), 8);
}

// ---------------------------------------------------------------- Permute

// out(n, c', h', w') = in(n, idx) with idx[c_dim] = c', idx[h_dim] = h',
// idx[w_dim] = w' assigned w first, then h, then c.
Blob PermuteReference(Blob& in, int32_t wd, int32_t hd, int32_t cd) {
  const int32_t size[3] = {in.c, in.h, in.w};
  Blob out(in.n, size[cd], size[hd], size[wd]);
  for (int32_t n = 0; n < out.n; ++n)
    for (int32_t c = 0; c < out.c; ++c)
      for (int32_t h = 0; h < out.h; ++h)
        for (int32_t w = 0; w < out.w; ++w) {
          int32_t idx[3] = {0, 0, 0};
          idx[wd] = w;
          idx[hd] = h;
          idx[cd] = c;
          out.at(n, c, h, w) = in.at(n, idx[0], idx[1], idx[2]);
        }
  return out;
}

TEST_F(RoutingTest, PermuteMovesEveryAxis) {
  Blob in(2, 2, 3, 5);
  // The example: w_dim 0, h_dim 1, c_dim 2 turns (w5, h3, c2) into (w2, h3, c5).
  {
    OBRAPermute permute;
    OBRATokenList tokens{"1", "1", "x", "y", "0", "1", "2"};
    ASSERT_EQ(permute.LoadParam(tokens, false), 0);
    auto out = Run(permute, in);
    ASSERT_NE(out, nullptr);
    ExpectShape(*out, 2, 5, 3, 2);
    std::vector<float> got = Dense(*out);
    // out(n, c', h', w') = in(n, c = w', h = h', w = c')
    for (int32_t n = 0; n < 2; ++n)
      for (int32_t c = 0; c < 5; ++c)
        for (int32_t h = 0; h < 3; ++h)
          for (int32_t w = 0; w < 2; ++w)
            EXPECT_EQ(got[((n * 5 + c) * 3 + h) * 2 + w], in.at(n, w, h, c));
  }
  // Every axis assignment, repeated axes included.
  for (int32_t wd = 0; wd < 3; ++wd)
    for (int32_t hd = 0; hd < 3; ++hd)
      for (int32_t cd = 0; cd < 3; ++cd) {
        OBRAPermute permute;
        permute.w_dim_ = wd;
        permute.h_dim_ = hd;
        permute.c_dim_ = cd;
        auto out = Run(permute, in);
        ASSERT_NE(out, nullptr);
        Blob want = PermuteReference(in, wd, hd, cd);
        ExpectShape(*out, want.n, want.c, want.h, want.w);
        EXPECT_EQ(Dense(*out), want.v) << wd << hd << cd;
      }
}

TEST_F(RoutingTest, PermuteWithTwoParametersOnOneAxisReadsRowZero) {
  Blob in(1, 2, 3, 4);
  OBRAPermute permute;
  // A model naming one axis twice is refused when loaded...
  for (const auto& axes : {OBRATokenList{"2", "0", "0"}, OBRATokenList{"0", "0", "0"},
                           OBRATokenList{"1", "2", "1"}}) {
    OBRATokenList tokens{"1", "1", "x", "y", axes[0], axes[1], axes[2]};
    EXPECT_EQ(permute.LoadParam(tokens, false), 8);
  }
  EXPECT_EQ(log_.Count("axes are not a permutation"), 3);
  OBRAPermute json;
  EXPECT_EQ(json.LoadParamJson(
                ParseJson(R"({"layer_param":{"w_dim":0,"h_dim":0,"c_dim":0}})"), false),
            8);
  // ...while axes set by hand still shape and read row 0 of the missing one.
  permute.w_dim_ = 2;
  permute.h_dim_ = 0;
  permute.c_dim_ = 0;
  auto out = Run(permute, in);
  ASSERT_NE(out, nullptr);
  ExpectShape(*out, 1, 2, 2, 4);
  std::vector<float> got = Dense(*out);
  for (int32_t c = 0; c < 2; ++c)
    for (int32_t h = 0; h < 2; ++h)
      for (int32_t w = 0; w < 4; ++w) EXPECT_EQ(got[(c * 2 + h) * 4 + w], in.at(0, c, 0, w));
}

TEST_F(RoutingTest, PermuteRefusesAxesOutsideCHW) {
  const char* bad[][3] = {{"0", "1", "3"}, {"0", "-1", "2"}, {"5", "1", "2"}};
  for (const auto& axes : bad) {
    OBRAPermute permute;
    OBRATokenList tokens{"1", "1", "x", "y", axes[0], axes[1], axes[2]};
    EXPECT_EQ(permute.LoadParam(tokens, false), 8);
  }
  OBRAPermute json;
  EXPECT_EQ(json.LoadParamJson(
                ParseJson(R"({"layer_param":{"w_dim":0,"h_dim":1,"c_dim":3}})"), false),
            8);
  EXPECT_EQ(json.c_dim_, 3);  // the value stays stored
  EXPECT_EQ(json.LoadParamJson(ParseJson(R"({"layer_param":{"w_dim":0,"h_dim":1}})"), false),
            8);
  OBRATensor t;
  t.SetDimension(1, 5, 3, 2);
  EXPECT_EQ(json.GetDimSize(0, t), 2);
  EXPECT_EQ(json.GetDimSize(1, t), 3);
  EXPECT_EQ(json.GetDimSize(2, t), 5);
  EXPECT_EQ(json.GetDimSize(3, t), -1);
  // Axes set past the loader are refused when shaping, not read outside.
  int ret = 0;
  EXPECT_EQ(Run(json, Blob(1, 2, 3, 5), &ret), nullptr);
  EXPECT_EQ(ret, 2);
}

// -------------------------------------------------- Slice, Fetch, Shuffle

// The input's channels `map` in order, every other axis unchanged.
Blob Channels(Blob& in, const std::vector<int32_t>& map) {
  Blob out(in.n, static_cast<int32_t>(map.size()), in.h, in.w);
  for (int32_t n = 0; n < in.n; ++n)
    for (size_t c = 0; c < map.size(); ++c)
      for (int32_t h = 0; h < in.h; ++h)
        for (int32_t w = 0; w < in.w; ++w)
          out.at(n, static_cast<int32_t>(c), h, w) = in.at(n, map[c], h, w);
  return out;
}

struct ChannelCase {
  const char* type;
  std::vector<std::string> params;
  int32_t channels;
  std::vector<int32_t> map;  // empty: refused with 2
};

std::shared_ptr<OBRALayer> MakeChannelLayer(const ChannelCase& k) {
  const std::string type = k.type;
  if (type == "Slice") return create_OBRASlice();
  if (type == "Fetch") return create_OBRAFetch();
  return create_OBRAShuffle();
}

TEST_F(RoutingTest, SliceFetchAndShufflePickChannels) {
  const ChannelCase cases[] = {
      {"Slice", {"1", "0"}, 4, {1, 2, 3}},
      {"Slice", {"-2", "-1"}, 4, {2}},
      {"Slice", {"0", "4"}, 4, {0, 1, 2, 3}},
      {"Slice", {"-4", "2"}, 4, {0, 1}},
      {"Slice", {"3", "3"}, 4, {}},  // empty but inside: checked below
      {"Slice", {"5", "0"}, 4, {}},
      {"Slice", {"0", "9"}, 4, {}},
      {"Slice", {"-5", "0"}, 4, {}},
      {"Slice", {"3", "2"}, 4, {}},
      {"Fetch", {"2", "-1"}, 5, {2, 3, 4}},
      {"Fetch", {"1", "2"}, 5, {1, 2}},
      {"Fetch", {"0", "5"}, 5, {0, 1, 2, 3, 4}},
      {"Fetch", {"4", "2"}, 5, {}},
      {"Fetch", {"-1", "1"}, 5, {}},
      {"Fetch", {"6", "-1"}, 5, {}},
      {"Fetch", {"1", "-3"}, 5, {}},
      {"Shuffle", {"3"}, 6, {0, 2, 4, 1, 3, 5}},
      {"Shuffle", {"2"}, 6, {0, 3, 1, 4, 2, 5}},
      {"Shuffle", {"1"}, 3, {0, 1, 2}},
      {"Shuffle", {"6"}, 6, {0, 1, 2, 3, 4, 5}},
      {"Shuffle", {"4"}, 6, {}},
  };
  for (const ChannelCase& k : cases) {
    SCOPED_TRACE(std::string(k.type) + " " + k.params[0] + (k.params.size() > 1 ? " " + k.params[1] : ""));
    auto layer = MakeChannelLayer(k);
    OBRATokenList tokens{"1", "1", "x", "y"};
    tokens.insert(tokens.end(), k.params.begin(), k.params.end());
    ASSERT_EQ(layer->LoadParam(tokens, false), 0);
    Blob in(2, k.channels, 2, 3);
    int ret = 0;
    auto out = Run(*layer, in, &ret);
    const bool empty_slice = std::string(k.type) == "Slice" && k.params[0] == "3" &&
                             k.params[1] == "3";
    if (empty_slice) {
      // An empty range is inside the channels: a blob of no channels.
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->c(), 0);
      continue;
    }
    if (k.map.empty()) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(ret, 2);
      continue;
    }
    ASSERT_NE(out, nullptr) << ret;
    Blob want = Channels(in, k.map);
    ExpectShape(*out, want.n, want.c, want.h, want.w);
    EXPECT_EQ(Dense(*out), want.v);
  }
}

TEST_F(RoutingTest, ChannelLayerLoadersAndQueries) {
  OBRASlice slice;
  OBRATokenList three{"1", "1", "x", "y", "1", "2", "3"};
  EXPECT_EQ(slice.LoadParam(three, false), 8);
  EXPECT_EQ(log_.Count("param_tokens.size() is 3"), 1);
  EXPECT_EQ(slice.LoadParamJson(ParseJson(R"({"layer_param":{"start":1}})"), false), 8);
  ASSERT_EQ(slice.LoadParamJson(ParseJson(R"({"layer_param":{"start":1,"end":0}})"), false), 0);
  OBRABlobDimension_ dim{};
  auto in = Tensor(Blob(1, 4, 1, 1));
  EXPECT_EQ(slice.GetOutputblobDimension(1, dim, {in}), -1);
  EXPECT_EQ(log_.Count("the output_idx is 1"), 1);
  ASSERT_EQ(slice.GetOutputblobDimension(0, dim, {in}), 0);
  EXPECT_EQ(dim.c, 3);

  OBRAFetch fetch;
  OBRATokenList one{"1", "1", "x", "y", "1"};
  EXPECT_EQ(fetch.LoadParam(one, false), 8);
  EXPECT_EQ(log_.Count("param_tokens.size() is 1"), 1);
  EXPECT_EQ(fetch.LoadParamJson(ParseJson(R"({"layer_param":{"start":1}})"), false), 8);

  log_.Clear();
  OBRAShuffle shuffle;
  OBRATokenList two{"1", "1", "x", "y", "2", "3"};
  EXPECT_EQ(shuffle.LoadParam(two, false), 8);
  EXPECT_EQ(log_.Count("the param_tokens.size() is 2"), 1);
  for (const char* group : {"0", "-2"}) {
    OBRATokenList tokens{"1", "1", "x", "y", group};
    EXPECT_EQ(shuffle.LoadParam(tokens, false), 8) << group;
  }
  EXPECT_EQ(shuffle.LoadParamJson(ParseJson(R"({"layer_param":{}})"), false), 8);
  EXPECT_EQ(shuffle.LoadParamJson(ParseJson(R"({"layer_param":{"group":0}})"), false), 8);
  ASSERT_EQ(shuffle.LoadParamJson(ParseJson(R"({"layer_param":{"group":2}})"), false), 0);
}

TEST_F(RoutingTest, CopyingLayersShapeOnlyWithoutTouchingData) {
  OBRAFetch fetch;
  fetch.start_ = 1;
  fetch.fetch_cnt_ = 2;
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(fetch.Forward(resource_, true, {Tensor(Blob(1, 4, 2, 3))}, {out}), 0);
  ExpectShape(*out, 1, 2, 2, 3);
}

// ---------------------------------------------------------------- Concat

class ConcatTest : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    concat_ = std::make_shared<OBRAConcat>();
    concat_->name_ = "concat";
    concat_->net_ = net_;
  }
  // Blob table: the inputs at 0 .. k-1, the output at k.
  void Wire(const std::vector<Blob>& inputs) {
    blobs_.clear();
    concat_->input_blob_indexes_.clear();
    for (size_t i = 0; i < inputs.size(); ++i) {
      blobs_.push_back(Tensor(inputs[i]));
      concat_->input_blob_indexes_.push_back(static_cast<int32_t>(i));
    }
    blobs_.push_back(std::make_shared<OBRATensor>());
    concat_->output_blob_indexes_ = {static_cast<int32_t>(inputs.size())};
  }
  // One pass as the network runs it: adjust, the producers write, forward.
  // Returns the bytes the Forward copied.
  int64_t Pass(const std::vector<Blob>& values) {
    EXPECT_EQ(concat_->AdjustTensorMemory(resource_, blobs_), 0);
    for (size_t i = 0; i < values.size(); ++i) Write(*blobs_[i], values[i]);
    const int64_t before = concat_->copied_bytes();
    OBRATensorList ins(blobs_.begin(), blobs_.end() - 1);
    EXPECT_EQ(concat_->Forward(resource_, false, ins, {blobs_.back()}), 0);
    return concat_->copied_bytes() - before;
  }
  // The naive join of `values` along c.
  static std::vector<float> Joined(std::vector<Blob> values) {
    int32_t c = 0;
    for (auto& b : values) c += b.c;
    Blob out(values[0].n, c, values[0].h, values[0].w);
    for (int32_t n = 0; n < out.n; ++n) {
      int32_t offset = 0;
      for (auto& b : values) {
        for (int32_t k = 0; k < b.c; ++k)
          for (int32_t h = 0; h < b.h; ++h)
            for (int32_t w = 0; w < b.w; ++w) out.at(n, offset + k, h, w) = b.at(n, k, h, w);
        offset += b.c;
      }
    }
    return out.v;
  }
  static Blob Shifted(Blob b, float by) {
    for (float& x : b.v) x += by;
    return b;
  }

  std::shared_ptr<OBRAConcat> concat_;
  OBRATensorList blobs_;
};

TEST_F(ConcatTest, JoinsAlongChannelsAndRefusesOtherRows) {
  Blob a(1, 2, 3, 5), b(1, 3, 3, 5);
  b = Shifted(b, 0.5f);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(concat_->Forward(resource_, false, {Tensor(a), Tensor(b)}, {out}), 0);
  ExpectShape(*out, 1, 5, 3, 5);
  EXPECT_EQ(Dense(*out), Joined({a, b}));
  EXPECT_TRUE(concat_->forbid_being_inplaced());

  // Batches of two are joined per batch entry.
  Blob a2(2, 1, 2, 9), b2(2, 2, 2, 9);
  ASSERT_EQ(concat_->Forward(resource_, false, {Tensor(a2), Tensor(b2)}, {out}), 0);
  EXPECT_EQ(Dense(*out), Joined({a2, b2}));

  struct Bad {
    Blob second;
    const char* message;
  } bad[] = {
      {Blob(1, 3, 4, 5), "concat wrong enter !!bot[1][1,3,5,4] bot[0][1,2,5,3]"},
      {Blob(1, 3, 3, 6), "concat wrong enter !!bot[1][1,3,6,3] bot[0][1,2,5,3]"},
      {Blob(2, 3, 3, 5), "concat wrong enter !!bot[1][2,3,5,3] bot[0][1,2,5,3]"},
  };
  for (auto& k : bad) {
    log_.Clear();
    EXPECT_EQ(concat_->Forward(resource_, false, {Tensor(a), Tensor(k.second)},
                               {std::make_shared<OBRATensor>()}),
              -1);
    EXPECT_EQ(log_.Count(k.message), 1) << k.message;
  }
}

TEST_F(ConcatTest, MergesOnTheSecondPassAndThenCopiesNothing) {
  ASSERT_EQ(concat_->SyncParamToDev(), 0);
  Blob a(1, 2, 3, 5), b(1, 3, 3, 5);
  Wire({a, b});
  const int64_t plane = 3 * 8 * sizeof(float);
  EXPECT_EQ(Pass({a, b}), 5 * plane);  // first pass: copies every plane
  EXPECT_EQ(Dense(*blobs_[2]), Joined({a, b}));
  for (int pass = 0; pass < 4; ++pass) {
    // The producers now write straight into the output.
    Blob a2 = Shifted(a, 10.f * (pass + 1)), b2 = Shifted(b, -7.f * (pass + 1));
    EXPECT_EQ(Pass({a2, b2}), 0) << pass;
    EXPECT_EQ(Dense(*blobs_[2]), Joined({a2, b2})) << pass;
  }
  // Repeated passes copy nothing at all, re-pointing included.
  const int64_t before = concat_->copied_bytes();
  Pass({a, b});
  EXPECT_EQ(concat_->copied_bytes(), before);

  // After ClearCalcCache the views are still in place: it re-merges at once.
  ASSERT_EQ(concat_->ClearCalcCache(), 0);
  EXPECT_EQ(Pass({a, b}), 0);
  EXPECT_EQ(concat_->copied_bytes(), before);

  // With an input given a buffer of its own, the next pass copies again.
  ASSERT_EQ(concat_->ClearCalcCache(), 0);
  blobs_[0]->SetDimension(1, 1, 1, 1);
  Write(*blobs_[0], a);
  Blob b3 = Shifted(b, 3.f);
  Pass({a, b3});
  EXPECT_GT(concat_->copied_bytes(), before);
  EXPECT_EQ(Dense(*blobs_[2]), Joined({a, b3}));
}

TEST_F(ConcatTest, ShapeChangesWhileMergedFallBackToCopying) {
  ASSERT_EQ(concat_->SyncParamToDev(), 0);
  Blob a(1, 2, 2, 3), b(1, 3, 2, 3), c(1, 2, 2, 3);
  b = Shifted(b, 0.25f);
  c = Shifted(c, 0.5f);
  Wire({a, b, c});
  Pass({a, b, c});
  EXPECT_EQ(Pass({a, b, c}), 0);  // merged

  // Same total channels, other split: b keeps its view, which now lies where
  // a's third channel goes.
  Blob a2(1, 3, 2, 3), c2(1, 1, 2, 3);
  a2 = Shifted(a2, 40.f);
  c2 = Shifted(c2, 80.f);
  EXPECT_GT(Pass({a2, b, c2}), 0);
  EXPECT_EQ(Dense(*blobs_[3]), Joined({a2, b, c2}));
  EXPECT_EQ(Pass({a2, b, c2}), 0);  // re-merged in the new layout
  EXPECT_EQ(Dense(*blobs_[3]), Joined({a2, b, c2}));

  // More channels: a new output buffer; the old one stays valid for the
  // views that still point into it until they are re-pointed.
  Blob b3(1, 6, 2, 3);
  b3 = Shifted(b3, -9.f);
  EXPECT_GT(Pass({a2, b3, c2}), 0);
  ExpectShape(*blobs_[3], 1, 10, 2, 3);
  EXPECT_EQ(Dense(*blobs_[3]), Joined({a2, b3, c2}));
  EXPECT_EQ(Pass({a2, b3, c2}), 0);
  EXPECT_EQ(Dense(*blobs_[3]), Joined({a2, b3, c2}));

  // Another width while merged: every input changes, the output follows.
  Blob a4(1, 2, 2, 11), b4(1, 3, 2, 11), c4(1, 2, 2, 11);
  EXPECT_GT(Pass({a4, b4, c4}), 0);
  EXPECT_EQ(Dense(*blobs_[3]), Joined({a4, b4, c4}));
}

TEST_F(ConcatTest, UnknownResourcesAndBatchesCopyEveryPass) {
  // No SyncParamToDev: the resource has no entry and is never re-pointed.
  Blob a(1, 2, 3, 5), b(1, 3, 3, 5);
  Wire({a, b});
  for (int pass = 0; pass < 3; ++pass) {
    Blob a2 = Shifted(a, pass);
    EXPECT_GT(Pass({a2, b}), 0);
    EXPECT_EQ(Dense(*blobs_[2]), Joined({a2, b}));
  }
  // A batch of two is never merged.
  ASSERT_EQ(concat_->SyncParamToDev(), 0);
  Blob a2(2, 2, 3, 5), b2(2, 3, 3, 5);
  Wire({a2, b2});
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_GT(Pass({a2, b2}), 0);
    EXPECT_EQ(Dense(*blobs_[2]), Joined({a2, b2}));
  }
}

TEST_F(ConcatTest, ShapeOnlyPassesShapeTheOutput) {
  Blob a(1, 2, 3, 5), b(1, 4, 3, 5);
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(concat_->Forward(resource_, true, {Tensor(a), Tensor(b)}, {out}), 0);
  ExpectShape(*out, 1, 6, 3, 5);
  EXPECT_EQ(concat_->copied_bytes(), 0);
}

TEST_F(RoutingTest, RegisteredUnderTheReferenceMode) {
  OBRALayerMapInit();
  OBRALayerCreatorMap map = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0);
  for (const char* type : {"Reshape", "Permute", "Concat", "Slice", "Fetch", "Shuffle"}) {
    ASSERT_EQ(map.count(type), 1u) << type;
    auto layer = map[type]();
    ASSERT_NE(layer, nullptr);
  }
  EXPECT_NE(dynamic_cast<OBRAConcat*>(map["Concat"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAShuffle*>(map["Shuffle"]().get()), nullptr);
}

}  // namespace
}  // namespace obra
