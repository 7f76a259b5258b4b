// A main() that replays inputs through a fuzz target's LLVMFuzzerTestOneInput, for compilers
// without libFuzzer (g++): each argument is a file, or a directory whose files (recursively, in
// name order) are replayed. Used by scripts/fuzz_replay.sh in CI; a finding aborts under the
// sanitizers, as it would under the fuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& argument) {
    std::vector<std::filesystem::path> found;
    if (std::filesystem::is_directory(argument)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());  // the same order on every machine
    } else {
        found.push_back(argument);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t replayed = 0;
    for (int index = 1; index < argc; ++index) {
        for (const auto& path : inputs_of(argv[index])) {
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 2;
            }
            const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
            // An empty input is passed as a valid pointer, as libFuzzer does.
            static const std::uint8_t nothing = 0;
            const auto* data = bytes.empty() ? &nothing
                                             : reinterpret_cast<const std::uint8_t*>(bytes.data());
            LLVMFuzzerTestOneInput(data, bytes.size());
            ++replayed;
        }
    }
    // On standard error: a target may have put its standard output elsewhere (train does).
    std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[0], replayed);
    return 0;
}
