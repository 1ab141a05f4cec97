// The vectorised pooling, upsampling and fused-convolution classes
// registered under the NEON running mode, gathered for the registry.
#pragma once

#include "nn/neon/obrabilinearupsample_neon.h"
#include "nn/neon/obraconvactivation_neon.h"
#include "nn/neon/obraconvbnscalerelu_neon.h"
#include "nn/neon/obrapooling_neon.h"
