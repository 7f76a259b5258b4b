// Atomic replacement of the checkpoint file: unnamed file, fsync, name, rename, directory fsync.
#include "train/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/file_format.hpp"
#include "os/error.hpp"
#include "train/console.hpp"
#include "train/report_lines.hpp"

namespace velkari::train {
namespace {

constexpr std::string_view checkpoint_failure_text = "Should work";
constexpr std::string_view temporary_infix = ".tmp.";

// A name that no other file has: the process id tells processes apart, the counter tells this
// process's calls apart.
std::string next_temporary_name() {
    static std::uint64_t counter = 0;
    return std::string(checkpoint_name) + std::string(temporary_infix) + std::to_string(::getpid()) + "." +
           std::to_string(counter++);
}

// The process id in "tokenizer.tmp.<pid>.<n>", or 0 when `name` is not such a name.
pid_t writer_of(std::string_view name) noexcept {
    const std::string_view prefix = std::string_view(checkpoint_name);
    if (!name.starts_with(prefix) || !name.substr(prefix.size()).starts_with(temporary_infix)) return 0;
    name.remove_prefix(prefix.size() + temporary_infix.size());
    const std::size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size() || dot > 9) return 0;
    if (name.find_first_not_of("0123456789", 0) != dot) return 0;
    if (name.find_first_not_of("0123456789", dot + 1) != std::string_view::npos) return 0;
    pid_t pid = 0;
    for (char digit : name.substr(0, dot)) pid = pid * 10 + (digit - '0');
    return pid;
}

// Removes the named temporary files of runs that died in the moment between naming a new
// checkpoint and the rename (or anywhere in a file system without unnamed files), so that they
// do not pile up. A file is removed only when its writer's process no longer exists and no one
// holds the lock that every writer keeps on its file; a live run in the same directory (even in
// another process namespace) keeps its own. Best effort: whatever fails is left alone.
void remove_leftovers_of_dead_runs() noexcept {
    os::FileDescriptor directory = os::open_file(".", O_RDONLY | O_DIRECTORY);
    if (!directory) return;
    DIR* listing = ::fdopendir(directory.get());
    if (listing == nullptr) return;
    (void)directory.release();  // closedir closes it
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t pid = writer_of(entry->d_name);
        if (pid == 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        os::FileDescriptor file = os::open_file(entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Only the very file that was locked, and only a regular one.
        struct stat opened, named;
        if (::fstat(file.get(), &opened) != 0 || ::lstat(entry->d_name, &named) != 0) continue;
        if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) continue;
        ::unlink(entry->d_name);
    }
    ::closedir(listing);
}

// The new checkpoint on its way to its name. It starts without a name (O_TMPFILE), so a process
// killed while writing it leaves nothing in the directory; it gets a temporary name only once it
// is complete and on the disk, for the rename that replaces "tokenizer" in one step (linkat cannot
// replace a file). A file system without unnamed files gets a named temporary file from the start.
class NewCheckpoint {
public:
    NewCheckpoint() {
        file_ = os::open_file(".", O_TMPFILE | O_WRONLY);
        if (file_) {
            lock();
            return;
        }
        // EOPNOTSUPP: the file system has no unnamed files; EISDIR: the kernel does not know the
        // flag and took the directory itself.
        if (errno != EOPNOTSUPP && errno != EISDIR) os::fail_with_os_error(checkpoint_failure_text, errno);
        // O_EXCL settles a name left behind by a killed process.
        for (int attempt = 0;; ++attempt) {
            name_ = next_temporary_name();
            file_ = os::open_file(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL);
            if (file_) {
                lock();
                return;
            }
            if (errno != EEXIST || attempt == 100) os::fail_with_os_error(checkpoint_failure_text, errno);
        }
    }
    NewCheckpoint(const NewCheckpoint&) = delete;
    NewCheckpoint& operator=(const NewCheckpoint&) = delete;
    ~NewCheckpoint() {
        file_.reset();
        if (!name_.empty() && !renamed_) ::unlink(name_.c_str());
    }

    // The permission bits of the file it replaces, so that a checkpoint made private stays so.
    void keep_mode_of(const char* existing) {
        struct stat status;
        if (::stat(existing, &status) != 0 || !S_ISREG(status.st_mode)) return;
        if (::fchmod(file_.get(), status.st_mode & 07777) != 0) os::fail_with_os_error(checkpoint_failure_text, errno);
    }

    void write_and_flush(std::string_view bytes) {
        int error = os::write_all(file_.get(), bytes);
        if (error == 0 && ::fsync(file_.get()) != 0) error = errno;
        if (error != 0) os::fail_with_os_error(checkpoint_failure_text, error);
    }

    void rename_to(const char* final_name) {
        if (name_.empty()) give_name();
        // close can report a delayed write error (on network file systems), so it is checked.
        if (const int error = file_.close()) os::fail_with_os_error(checkpoint_failure_text, error);
        if (::rename(name_.c_str(), final_name) != 0) os::fail_with_os_error(checkpoint_failure_text, errno);
        renamed_ = true;
    }

private:
    // Marks the file as a live run's for `remove_leftovers_of_dead_runs`; the lock goes with the
    // descriptor, whatever name the file has. Without locks (ENOLCK) the process id still does.
    void lock() noexcept { (void)::flock(file_.get(), LOCK_EX | LOCK_NB); }

    // Links the unnamed file into the directory under a temporary name. Through /proc any user
    // may link it; without /proc, AT_EMPTY_PATH does the same for a privileged one.
    void give_name() {
        const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
        for (int attempt = 0;; ++attempt) {
            std::string name = next_temporary_name();
            int result = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
            if (result != 0 && errno == ENOENT) result = ::linkat(file_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            if (result == 0) {
                name_ = std::move(name);
                return;
            }
            if (errno != EEXIST || attempt == 100) os::fail_with_os_error(checkpoint_failure_text, errno);
        }
    }

    os::FileDescriptor file_;
    std::string name_;  // empty while the file has no name
    bool renamed_ = false;
};

// Makes the rename itself durable. File systems that cannot sync a directory say EINVAL; the
// rename is then as durable as they make it.
void sync_current_directory() {
    os::FileDescriptor directory = os::open_file(".", O_RDONLY | O_DIRECTORY);
    if (!directory) os::fail_with_os_error(checkpoint_failure_text, errno);
    if (::fsync(directory.get()) != 0 && errno != EINVAL) os::fail_with_os_error(checkpoint_failure_text, errno);
}

}  // namespace

void save_checkpoint(const model::Data& model, os::WaitWritable wait) {
    // 1. The whole model, in the model file format.
    const std::string bytes = model::serialize_model(model);
    // 2. Written completely and durably before it has a name, so that a failure or a crash at
    //    any point leaves the previous checkpoint whole.
    NewCheckpoint file;
    file.keep_mode_of(checkpoint_name);
    file.write_and_flush(bytes);
    // 3. Replace "tokenizer" in one step.
    file.rename_to(checkpoint_name);
    sync_current_directory();
    remove_leftovers_of_dead_runs();
    // 4. Only a checkpoint that is in place is reported as saved.
    print_line(save_banner, wait);
}

}  // namespace velkari::train
