// Gradient checkpointing: run a sub-network unrecorded, recompute it during the backward pass.
#pragma once

#include <functional>

#include "autograd/variable.h"

namespace corvane {

using SubNetwork = std::function<VarPtr(const VarPtr&)>;

// With recording on, returns one node whose only parent is x and which holds fn's output value;
// its backward step reruns fn on a copy of x and differentiates that fresh graph locally.
// With recording off, returns fn(x) unchanged.
VarPtr checkpoint(SubNetwork fn, const VarPtr& x);

}  // namespace corvane
