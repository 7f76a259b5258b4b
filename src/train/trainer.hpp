// The training call: reads a text file chunk by chunk, grows the symbol table, learns merges,
// logs and checkpoints after every chunk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/data.hpp"
#include "types.hpp"

namespace velkari::train {

void train(model::Data& model, const std::string& train_file, bool print_logs,
           const std::string& logs_file);

}  // namespace velkari::train
