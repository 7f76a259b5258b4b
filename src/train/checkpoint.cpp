// Atomic replacement of the checkpoint file: temporary file, fsync, rename, directory fsync.
#include "train/checkpoint.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "model/file_format.hpp"
#include "train/console.hpp"
#include "train/posix_file.hpp"
#include "train/report_lines.hpp"

namespace velkari::train {
namespace {

constexpr std::string_view checkpoint_failure_text = "Should work";

// A temporary file that is removed again unless it has been renamed into place.
class TemporaryFile {
public:
    // Creates a name that no other file has: the process id tells processes apart, the counter
    // tells this process's calls apart, and O_EXCL settles a name left by a crashed process.
    TemporaryFile() {
        static std::uint64_t counter = 0;
        const std::string prefix =
            std::string(checkpoint_name) + ".tmp." + std::to_string(::getpid()) + ".";
        for (int attempt = 0;; ++attempt) {
            name_ = prefix + std::to_string(counter++);
            file_ = open_file(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL);
            if (file_) return;
            if (errno != EEXIST || attempt == 100) fail_with_os_error(checkpoint_failure_text, errno);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        file_.reset();
        if (!renamed_) ::unlink(name_.c_str());
    }

    void write_and_flush(std::string_view bytes) {
        int error = write_all(file_.get(), bytes);
        if (error == 0 && ::fsync(file_.get()) != 0) error = errno;
        // close can report a delayed write error (on network file systems), so it is checked.
        if (error == 0) error = file_.close();
        if (error != 0) fail_with_os_error(checkpoint_failure_text, error);
    }

    void rename_to(const char* final_name) {
        if (::rename(name_.c_str(), final_name) != 0) fail_with_os_error(checkpoint_failure_text, errno);
        renamed_ = true;
    }

private:
    std::string name_;
    FileDescriptor file_;
    bool renamed_ = false;
};

// Makes the rename itself durable. File systems that cannot sync a directory say EINVAL; the
// rename is then as durable as they make it.
void sync_current_directory() {
    FileDescriptor directory = open_file(".", O_RDONLY | O_DIRECTORY);
    if (!directory) fail_with_os_error(checkpoint_failure_text, errno);
    if (::fsync(directory.get()) != 0 && errno != EINVAL) {
        fail_with_os_error(checkpoint_failure_text, errno);
    }
}

}  // namespace

void save_checkpoint(const model::Data& model) {
    // 1. The whole model, in the model file format.
    const std::string bytes = model::serialize_model(model);
    // 2. Written completely and durably under a name of its own, so that a failure or a crash
    //    at any point leaves the previous checkpoint whole.
    TemporaryFile file;
    file.write_and_flush(bytes);
    // 3. Replace "tokenizer" in one step.
    file.rename_to(checkpoint_name);
    sync_current_directory();
    // 4. Only a checkpoint that is in place is reported as saved.
    print_line(save_banner);
}

}  // namespace velkari::train
