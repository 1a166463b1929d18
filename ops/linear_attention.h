#pragma once

#include <cstdint>
#include <vector>

#include "autograd/variable.h"

namespace corvane::ops {}  // namespace corvane::ops
