// Engine base classes: handle registration and the checked copy of the
// caller's parameters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obradatareport.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obrahandlemonitor.h"
#include "nn/runtime/obralog.h"

namespace obra {

namespace {

constexpr const char* kTag = "OBRAModelEngine";

bool IsInt8Mode(int32_t mode) {
  return mode == OBRARUNNINGMODE_INT8_DEFAULT || mode == OBRARUNNINGMODE_INT8 ||
         mode == OBRARUNNINGMODE_INT8_AVX2 || mode == OBRARUNNINGMODE_INT8_NEON;
}

// Lets optional C strings be copied without a check at each call: null becomes empty, since
// building a std::string from null is undefined.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// "<size>:<FNV-1a 64 in hex>" of the file's bytes; false when it cannot be
// read.
bool DigestFile(const std::string& path, std::string& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  uint64_t hash = 14695981039346656037ull;
  uint64_t size = 0;
  char chunk[4096];
  // The last, short read fails but still delivers bytes, so gcount keeps the loop going for them;
  // the read after it delivers none and ends it. An empty file gives "0:cbf29ce484222325", the
  // bare FNV offset basis.
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    const std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) {
      // Without the cast a signed char of 0x80 or more would be sign-extended and flip the upper
      // bits of the hash.
      hash = (hash ^ static_cast<uint8_t>(chunk[i])) * 1099511628211ull;
    }
    size += static_cast<uint64_t>(got);
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
  // finish. `digest` is left untouched in that case.
  if (in.bad()) return false;
  // Room for the longest result: 20 digits, a colon, 16 hex digits and the terminator make 38.
  char text[48];
  std::snprintf(text, sizeof(text), "%llu:%016llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(hash));
  digest = text;
  return true;
}

}  // namespace

OBRAEngine::OBRAEngine(OBRAContext* context) : context_(context) {
  RegistHandle(OBRAHANDLETYPE_MODEL_ENGINE, this);
}

OBRAEngine::~OBRAEngine() { UnRegistHandle(OBRAHANDLETYPE_MODEL_ENGINE, this); }

int OBRAEngine::Config(const std::string& /*layer_name*/, const std::string& /*text*/) {
  return OBRAERRORCODE_NOT_SUPPORTED;
}

// The base is built first, so the handle is already registered when the report object receives
// this pointer.
OBRAModelEngine::OBRAModelEngine(OBRAContext* context)
    : OBRAEngine(context), report_(std::make_shared<OBRAModelDataReport>(this)) {}

OBRAModelEngine::~OBRAModelEngine() = default;

int OBRAModelEngine::DoProcessInplace(void* const* /*buffers*/) {
  return OBRAERRORCODE_NOT_SUPPORTED;
}

int OBRAModelEngine::ParseExtraParam(void* extra) {
  // Reads param_.running_mode, so Initialize must store the resolved mode before calling this. In
  // mode 8 `extra` must point to at least three int32_t values: 8, 8, 1 becomes the array [8, 8,
  // 1] in config_. In other modes it is ignored and the call still succeeds.
  if (param_.running_mode != 8 || extra == nullptr) return OBRAERRORCODE_SUCCESS;
  const auto* sizes = static_cast<const int32_t*>(extra);
  Json::Value group(Json::arrayValue);
  for (int i = 0; i < 3; ++i) group.append(sizes[i]);
  config_["cudathreadgroupsize_x"] = group;
  return OBRAERRORCODE_SUCCESS;
}

// Checks the pointers and counts, copies the caller's parameters into param_, then checks the copy
// against the training tool, the mode and the context. Strings and dims are copied, so the
// caller's arrays need not outlive the call. An error return does not roll back: param_ keeps
// whatever was stored up to that point.
int OBRAModelEngine::Initialize(const OBRAModelEngineParam_* param) {
  if (param == nullptr) {
    OBRA_LOGE(kTag, "initialize with a null engine param");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  // Counts and name arrays come from the caller: refuse what cannot be read.
  if (param->input_blob_count < 0 || param->output_blob_count < 0 ||
      (param->input_blob_count > 0 &&
       (param->input_blob_names == nullptr || param->input_dims == nullptr)) ||
      (param->output_blob_count > 0 && param->output_blob_names == nullptr)) {
    OBRA_LOGE(kTag, "bad blob names or counts: %d inputs, %d outputs", param->input_blob_count,
              param->output_blob_count);
    return OBRAERRORCODE_INVALID_PARAM;
  }
  // 0 means unset and becomes 2; values of 4 and above are refused further down.
  param_.training_tool = param->training_tool == 0 ? 2 : param->training_tool;
  int32_t mode = param->running_mode;
  // The two defaults are resolved in this order so that a general default which itself comes out
  // as OBRARUNNINGMODE_INT8_DEFAULT is still turned into a concrete mode by the next line.
  if (mode == OBRARUNNINGMODE_DEFAULT) mode = GetDefaultRunningMode(context());
  if (mode == OBRARUNNINGMODE_INT8_DEFAULT) mode = GetINT8DefaultRunningMode(context());
  param_.running_mode = mode;
  // In-place work is dropped without an error in modes 5, 6, 8 and 9. The test uses the resolved
  // mode, so it also holds when the caller asked for a default.
  param_.inplace = param->inplace == 1 && mode != 5 && mode != 6 && mode != 8 && mode != 9;
  param_.model_path = Text(param->model_path);
  param_.weight_path = Text(param->weight_path);
  if (IsInt8Mode(param->running_mode)) param_.quant_table_path = Text(param->quant_table_path);
  param_.int8_weights = param->int8_weights;
  // A count of 0 is allowed with null arrays, because the loop then never touches them.
  param_.input_names.resize(static_cast<size_t>(param->input_blob_count));
  param_.input_dims.resize(static_cast<size_t>(param->input_blob_count));
  for (int32_t i = 0; i < param->input_blob_count; ++i) {
    param_.input_names[static_cast<size_t>(i)] = Text(param->input_blob_names[i]);
    param_.input_dims[static_cast<size_t>(i)] = param->input_dims[i];
    // A blob with an empty axis holds nothing to copy in, and a negative one
    // would size the copy from garbage.
    const OBRABlobDimension_& d = param->input_dims[i];
    if (d.n <= 0 || d.c <= 0 || d.h <= 0 || d.w <= 0) {
      OBRA_LOGE(kTag, "input %d has dims (%d, %d, %d, %d): every one must be at least 1", i, d.n, d.c, d.h, d.w);
      return OBRAERRORCODE_INVALID_PARAM;
    }
  }
  param_.output_names.resize(static_cast<size_t>(param->output_blob_count));
  for (int32_t i = 0; i < param->output_blob_count; ++i) {
    param_.output_names[static_cast<size_t>(i)] = Text(param->output_blob_names[i]);
  }
  param_.input_data_type = param->input_data_type;
  param_.output_data_type = param->output_data_type;
  param_.model_name = Text(param->model_name);
  if (param->extra_param != nullptr) {
    ParseExtraParam(param->extra_param);
    // The block is released whether or not the mode used it, so the caller must have allocated it
    // with malloc and must not free it or pass it again.
    std::free(param->extra_param);
  }
  // param_ takes ownership of the description here and keeps it even when one of the checks below
  // fails.
  if (param->model_desc != nullptr) param_.model_desc.reset(param->model_desc);

  if (param_.training_tool >= 4) {
    OBRA_LOGE(kTag, "unknown training tool %d", param_.training_tool);
    return OBRAERRORCODE_INVALID_PARAM;
  }
  if (IsInt8Mode(param->running_mode)) {
    if (param_.quant_table_path.empty()) {
      OBRA_LOGE(kTag, "OBRARUNNINGMODE_INT8 found no table_file");
      return OBRAERRORCODE_INVALID_PARAM;
    }
    // Read now, whether or not the net pool holds a net for this model: the
    // pool tells nets apart by this digest, and a table that cannot be read
    // fails the create even where an idle net could have served.
    if (!DigestFile(param_.quant_table_path, param_.quant_table_digest)) {
      OBRA_LOGE(kTag, "the quantize table %s cannot be read", param_.quant_table_path.c_str());
      return OBRAERRORCODE_QUANT_TABLE_FAILED;
    }
  } else if (param_.int8_weights) {
    // 8-bit weights are accepted only together with an 8-bit mode request, the case that also
    // loads a quantize table.
    OBRA_LOGE(kTag, "can not use int8.bin without OBRARUNNINGMODE_INT8");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  // Support needs both a zero return and a nonzero flag; starting from 0 makes an unwritten flag
  // count as unsupported.
  int32_t supported = 0;
  if (MORVIK_OBRAIsSupportModelRunningMode(mode, &supported) != 0 || supported == 0) {
    OBRA_LOGE(kTag, "the runningmode :%d is not supported", mode);
    return OBRAERRORCODE_NOT_SUPPORTED;
  }
  // A mode the platform supports can still be refused, because the context must have been
  // initialised for it too. The log shows -1 as the type when the context has no init parameters.
  if (!context()->is_inited_for_running_mode(mode)) {
    const OBRAInitParam_* init = context()->init_param();
    OBRA_LOGE(kTag, "the runningmode:%d is not match init type:%d", mode,
              init != nullptr ? init->device_type : -1);
    return OBRAERRORCODE_INVALID_PARAM;
  }
  OBRA_LOGD(kTag, "the runningmode [%d],%s", mode, param_.model_path.c_str());
  return OBRAERRORCODE_SUCCESS;
}

}  // namespace obra
