// Opening the training log, with its failure texts, and writing whole lines to it.
#include "train/training_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "fault.hpp"
#include "os/error.hpp"
#include "train/checkpoint.hpp"

namespace velkari::train {
namespace {

constexpr std::string_view log_failure_text = "To Work";
constexpr std::string_view reopen_failure_text = "Logs File throws an error To Work";
constexpr std::string_view log_file_words = "the log file ";
constexpr std::string_view training_file_words = " is the training file ";
constexpr std::string_view checkpoint_words = " is the checkpoint ";

os::FileDescriptor create_or_empty(const std::string& name, std::string_view failure_text) {
    return os::open_named(name, O_WRONLY | O_CREAT | O_TRUNC, failure_text);
}

// The file that `name` leads to, when there is one. A name that no call could open (a NUL in
// it, a missing or unreadable path) is left to the open that follows, with its own message.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    struct stat status;
    if (::stat(name.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

std::string quoted(std::string_view name) {
    std::string text = "\"";
    text += name;
    text += '"';
    return text;
}

}  // namespace

void TrainingLog::write(std::string_view text) {
    const int error = os::write_all(file_.get(), text);
    if (error != 0) os::fail_with_os_error(log_failure_text, error);
}

void refuse_log_that_is_training_data(bool print_logs, const std::string& logs_file,
                                      const std::string& train_file) {
    const std::optional<FileIdentity> training = identity_of(train_file);
    const std::optional<FileIdentity> checkpoint = identity_of(checkpoint_name);
    const auto refuse = [&](const std::string& log_name) {
        const std::optional<FileIdentity> log = identity_of(log_name);
        if (!log) return;
        std::string message(log_failure_text);
        message += ": ";
        message += log_file_words;
        message += quoted(log_name);
        if (log == training) {
            message += training_file_words;
            message += quoted(train_file);
        } else if (log == checkpoint) {
            message += checkpoint_words;
            message += quoted(checkpoint_name);
        } else {
            return;
        }
        fail(std::move(message));
    };
    refuse(logs_file);
    if (print_logs) refuse(appended_log_name);
}

TrainingLog open_training_log(bool print_logs, const std::string& logs_file) {
    // 1. Create or empty the file named by `logs_file`.
    os::FileDescriptor first = create_or_empty(logs_file, log_failure_text);
    // 2. Without printed logs it is the training log.
    if (!print_logs) return TrainingLog(std::move(first));
    // 3. Open it again the same way; the first handle is not needed any more.
    os::FileDescriptor second = create_or_empty(logs_file, reopen_failure_text);
    first.reset();
    // 4. One write request; how many bytes it took does not matter, only whether it failed.
    ssize_t written;
    do {
        written = ::write(second.get(), start_of_log_text.data(), start_of_log_text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) os::fail_with_os_error(reopen_failure_text, errno);
    // 5. "log.txt" collects the merge lines and separators of every such call, so it is only
    //    ever appended to.
    os::FileDescriptor appended = os::open_named(appended_log_name, O_WRONLY | O_CREAT | O_APPEND, log_failure_text);
    // 6. `second` closes on return.
    return TrainingLog(std::move(appended));
}

}  // namespace velkari::train
