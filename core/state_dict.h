// State dictionary: parameters (or optimizer state) by dotted name, ordered by byte comparison of the names.
#pragma once

#include <map>
#include <string>

#include "core/matrix.h"

namespace corvane {
using StateDict = std::map<std::string, Matrix>;
}  // namespace corvane
