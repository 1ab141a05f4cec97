// The vectorised convolution and affine classes registered under the NEON
// running mode, gathered for the registry. Each lives in src/nn/neon/.
#pragma once

#include "nn/neon/obraconvolution_neon.h"
#include "nn/neon/obrafma_neon.h"
#include "nn/neon/obrascale_neon.h"
#include "nn/neon/obratorchbn_neon.h"
