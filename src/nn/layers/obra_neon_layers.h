// The vectorised single-precision layer classes registered under the NEON
// running modes, gathered for the registry. Each lives in src/nn/neon/.
#pragma once

#include "nn/neon/obrabilinearupsample_neon.h"
#include "nn/neon/obraclip_neon.h"
#include "nn/neon/obraeltwise_neon.h"
#include "nn/neon/obralinear_neon.h"
#include "nn/neon/obralstm_neon.h"
#include "nn/neon/obrapooling_neon.h"
#include "nn/neon/obraprelu_neon.h"
#include "nn/neon/obrarelu_neon.h"
#include "nn/neon/obrasigmoid_neon.h"
#include "nn/neon/obraspectrogram_neon.h"
