// The 8-bit layer classes the registry creates under running modes 14 and 16.
#pragma once

#include "nn/int8/obrabilinearupsample_int8.h"
#include "nn/int8/obraconcat_int8.h"
#include "nn/int8/obraconvolution_int8.h"
#include "nn/int8/obraeltwise_int8.h"
#include "nn/int8/obralinear_int8.h"
#include "nn/int8/obralinear_neon_int8.h"
#include "nn/int8/obralstm_int8.h"
#include "nn/int8/obralstm_neon_int8.h"
#include "nn/int8/obrapermute_int8.h"
#include "nn/int8/obrapooling_int8.h"
#include "nn/int8/obraprelu_int8.h"
#include "nn/int8/obrarelu_int8.h"
#include "nn/int8/obrareshape_int8.h"
#include "nn/int8/obrascale_int8.h"
