// The checkpoint: the whole model written to "tokenizer" in the current directory after every
// chunk, replaced atomically so that the file always holds a complete model.
#pragma once

#include "model/data.hpp"
#include "os/file.hpp"

namespace velkari::train {

inline constexpr const char* checkpoint_name = "tokenizer";

// Writes the model to a new file beside "tokenizer" that has no name yet, flushes it to the disk,
// names it and renames it over "tokenizer" (keeping the permission bits of the file it
// replaces), then prints the save banner, waiting with `wait` when standard output is full.
// A failure is the fault "Should work: <OS error>" and leaves the previous "tokenizer" and no
// temporary file behind; so does a process killed meanwhile, except in the moment between naming
// the file and the rename, or where the file system cannot create a file without a name: such
// leftovers of dead runs are removed by the next checkpoint saved in the directory.
void save_checkpoint(const model::Data& model, os::WaitWritable wait = os::wait_writable);

}  // namespace velkari::train
