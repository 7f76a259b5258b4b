// The training log: the file named by `logs_file`, or "log.txt" when logs are printed. It is
// written without a buffer of its own, so every line is in the file as soon as it is written.
#pragma once

#include <string>
#include <string_view>

#include "os/file.hpp"

namespace velkari::train {

inline constexpr std::string_view start_of_log_text = "Started \n ";
inline constexpr const char* appended_log_name = "log.txt";

class TrainingLog {
public:
    explicit TrainingLog(os::FileDescriptor file) noexcept : file_(std::move(file)) {}
    // Writes the whole text; a failure is the fault "To Work: <OS error>".
    void write(std::string_view text);

private:
    os::FileDescriptor file_;
};

// Fails with "To Work: <the clash>" when a log that training would write (`logs_file`, and
// "log.txt" when logs are printed) already exists and is the training file or the checkpoint
// "tokenizer" in the current directory (the same device and inode, whatever the names): emptying
// or appending to it would destroy the very data training reads or saves. Nothing is touched.
void refuse_log_that_is_training_data(bool print_logs, const std::string& logs_file,
                                      const std::string& train_file);

// Creates (or empties) `logs_file`; when `print_logs` is true, opens it once more, writes the
// start-of-log text to it and opens "log.txt" for appending, which is then the training log.
TrainingLog open_training_log(bool print_logs, const std::string& logs_file);

}  // namespace velkari::train
