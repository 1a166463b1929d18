#include "nn/schedules.h"

namespace corvane::nn {

// The instantiations the Python module uses, compiled once here.
template class CosineWarmupLR<AdamW>;
template class StepLR<AdamW>;

}  // namespace corvane::nn
