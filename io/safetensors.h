// safetensors files: an 8-byte little-endian header length N, N bytes of JSON header (padded with
// spaces to a multiple of 8), then the tensors' row-major float32 bytes at their data_offsets.
#pragma once

#include <map>
#include <string>

#include "core/state_dict.h"

namespace corvane {

// Writes every tensor as F32 with a 2-D shape, in name order. The file appears under `path` only
// once it is complete: on failure an existing file there is left as it was.
void save_safetensors(const std::string& path, const StateDict& tensors);

// Reads the F32 tensors of rank 0, 1 (as 1 x n) and 2, with a leading "transformer." stripped
// from names. Tensors of higher rank are left out; with `notes`, each gets notes[name] = "rank R".
// A header nested more than 128 deep, or tensors claiming together more than twice the bytes of the
// data area, are refused before anything is allocated for them.
StateDict load_safetensors(const std::string& path, std::map<std::string, std::string>* notes = nullptr);

}  // namespace corvane
