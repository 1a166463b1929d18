// corvane's public C++ API in one include: Matrix and Vector, Variable and the autograd engine, the
// differentiable operations, layers and models, optimizers and schedules, safetensors files and
// incremental generation. Installed, the headers it names sit beside it in include/corvane/.
#pragma once

#include "core/matmul_kernels.h"
#include "core/matrix.h"
#include "core/precision.h"
#include "core/state_dict.h"
#include "core/vector.h"

#include "autograd/checkpoint.h"
#include "autograd/variable.h"
#include "device/device.h"

#include "ops/kimi_kernel.h"
#include "ops/ops.h"

#include "nn/attention_layers.h"
#include "nn/attn_res_stack.h"
#include "nn/gpt2.h"
#include "nn/init.h"
#include "nn/kv_cache.h"
#include "nn/layers.h"
#include "nn/module.h"
#include "nn/muon.h"
#include "nn/optimizers.h"
#include "nn/schedules.h"

#include "io/safetensors.h"
