// The texts that training prints and logs, and the `Report` that emits merge learning's lines:
// standard output always, the training log for new merges when logs are printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "train/report.hpp"
#include "os/file.hpp"
#include "train/training_log.hpp"
#include "types.hpp"

namespace velkari::train {

inline constexpr std::string_view start_line = "Just Started\n";
inline constexpr std::string_view chunk_converted_line = "Finish converting new read chunk to tokens\n";
inline constexpr std::string_view save_banner =
    "--------------------------------------------- \n"
    " Saved Successfully \n"
    "---------------------------------------------\n";
inline constexpr std::string_view chunk_separator =
    "\n-----------------------------------------------------------------------------------\n";

std::string found_match_line(TokenPair pair);
std::string failed_match_line(int failure_count);
std::string known_merge_line(int iteration);
std::string merge_line(TokenId new_id, TokenPair pair, std::uint32_t count, int iteration);

// Every line to standard output (waiting with `wait` when it is full), and the new-merge lines to
// the training log as well when logs are printed.
class ConsoleAndLogReport final : public Report {
public:
    ConsoleAndLogReport(bool print_logs, TrainingLog& log, os::WaitWritable wait) noexcept
        : print_logs_(print_logs), log_(log), wait_(wait) {}

    void found_match(TokenPair pair) override;
    void failed_match(int failure_count) override;
    void chunk_converted() override;
    void known_merge(int iteration) override;
    void merge_to_log(TokenId new_id, TokenPair pair, std::uint32_t count, int iteration) override;
    void merge_to_console(TokenId new_id, TokenPair pair, std::uint32_t count, int iteration) override;

private:
    bool print_logs_;
    TrainingLog& log_;
    os::WaitWritable wait_;
};

}  // namespace velkari::train
