// The training call: reads a text file chunk by chunk, grows the symbol table, learns merges,
// logs and checkpoints after every chunk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "os/file.hpp"
#include "types.hpp"

namespace velkari::train {

// Progress lines go to standard output; when it cannot take a line now, `console_wait` waits
// until it can (the binding lets other threads run meanwhile).
void train(model::Data& model, const std::string& train_file, bool print_logs,
           const std::string& logs_file, os::WaitWritable console_wait = os::wait_writable);

}  // namespace velkari::train
