// The checkpoint: the whole model written to "tokenizer" in the current directory after every
// chunk, replaced atomically so that the file always holds a complete model.
#pragma once

#include "model/data.hpp"

namespace velkari::train {

inline constexpr const char* checkpoint_name = "tokenizer";

// Writes the model to a new temporary file beside "tokenizer", flushes it to the disk and
// renames it over "tokenizer", then prints the save banner. A failure is the fault
// "Should work: <OS error>" and leaves the previous "tokenizer" and no temporary file behind.
void save_checkpoint(const model::Data& model);

}  // namespace velkari::train
