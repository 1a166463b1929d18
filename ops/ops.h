// Every differentiable operation of corvane::ops.
#pragma once

#include "ops/attention.h"
#include "ops/elementwise.h"
#include "ops/linear_attention.h"
#include "ops/normalization.h"
#include "ops/structural.h"
