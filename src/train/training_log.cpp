// Opening the training log, with its failure texts, and writing whole lines to it.
#include "train/training_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>


namespace velkari::train {
namespace {

constexpr std::string_view log_failure_text = "To Work";
constexpr std::string_view reopen_failure_text = "Logs File throws an error To Work";

FileDescriptor create_or_empty(const std::string& name, std::string_view failure_text) {
    return open_named(name, O_WRONLY | O_CREAT | O_TRUNC, failure_text);
}

}  // namespace

void TrainingLog::write(std::string_view text) {
    const int error = write_all(file_.get(), text);
    if (error != 0) fail_with_os_error(log_failure_text, error);
}

TrainingLog open_training_log(bool print_logs, const std::string& logs_file) {
    // 1. Create or empty the file named by `logs_file`.
    FileDescriptor first = create_or_empty(logs_file, log_failure_text);
    // 2. Without printed logs it is the training log.
    if (!print_logs) return TrainingLog(std::move(first));
    // 3. Open it again the same way; the first handle is not needed any more.
    FileDescriptor second = create_or_empty(logs_file, reopen_failure_text);
    first.reset();
    // 4. One write request; how many bytes it took does not matter, only whether it failed.
    ssize_t written;
    do {
        written = ::write(second.get(), start_of_log_text.data(), start_of_log_text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) fail_with_os_error(reopen_failure_text, errno);
    // 5. "log.txt" collects the merge lines and separators of every such call, so it is only
    //    ever appended to.
    FileDescriptor appended = open_named(appended_log_name, O_WRONLY | O_CREAT | O_APPEND, log_failure_text);
    // 6. `second` closes on return.
    return TrainingLog(std::move(appended));
}

}  // namespace velkari::train
