// The tools' one reader of model files: the module's rules (fields strictly in order, a later entry
// with the same key replaces an earlier one, bytes after the last entry neither read nor checked),
// with one message per fault that names the file and the offset.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "model/data.hpp"

namespace velkari::tools_binding {

struct ReadModel {
    model::Data record;
    std::string bytes;  // the model's bytes, as far as its maps go
};

// Why a model could not be read, as the one line ModelError carries: "<name>: <reason>".
struct ModelFault {
    std::string message;
};

// From the bytes of a model file, `name` standing for the file in messages.
std::variant<ReadModel, ModelFault> read_model_bytes(std::string_view bytes, std::string_view name);

// From a file, read in blocks only as far as the maps go: a count or a length is the file's
// claim, checked against a regular file's size (a pipe's or a device's cap) before anything is
// read or allocated for it. Opening never waits for a FIFO's writer; a directory is refused.
std::variant<ReadModel, ModelFault> read_model_file(const std::string& path, std::string_view name);

}  // namespace velkari::tools_binding
