// Formatting of the progress lines (plain decimal numbers, no grouping) and where they go.
#include "train/report_lines.hpp"

#include <charconv>

#include "train/console.hpp"

namespace velkari::train {
namespace {

// The sizes pin every byte, line feeds and trailing spaces included: 47 + 21 + 46 = 114 here, so
// an accidental edit to the text stops the build.
static_assert(save_banner.size() == 114);
static_assert(chunk_separator.size() == 85);
static_assert(start_of_log_text.size() == 10);

template <class Number>
void append_number(std::string& text, Number value) {
    // Room for the longest value passed here: an `int` takes at most 11 characters with its sign,
    // a 32-bit count 10. A 64-bit type could need 20, so it would need a larger array.
    char digits[16];
    // `to_chars` writes no terminating NUL, so the returned end pointer bounds the append.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

void append_pair(std::string& text, TokenPair pair) {
    text += '(';
    append_number(text, pair.left);
    text += ", ";
    append_number(text, pair.right);
    text += ')';
}

}  // namespace

std::string found_match_line(TokenPair pair) {
    std::string line = "Found a match between the max occur with already learned | Pair is ";
    append_pair(line, pair);
    // `print_line` adds no line feed, so each builder ends its own line.
    line += '\n';
    return line;
}

std::string failed_match_line(int failure_count) {
    std::string line = "Failed to find a match between the max occur with already learned | Failed Count ";
    append_number(line, failure_count);
    line += '\n';
    return line;
}

std::string known_merge_line(int iteration) {
    std::string line = "No News Loop count is ";
    append_number(line, iteration);
    line += '\n';
    return line;
}

// Id 300 for the pair (104, 101), seen 25 times in iteration 3, gives "Token 300 | Merge (104,
// 101) | 25 Times | Loop 3". Iterations count from 0.
std::string merge_line(TokenId new_id, TokenPair pair, std::uint32_t count, int iteration) {
    std::string line = "Token ";
    append_number(line, new_id);
    line += " | Merge ";
    append_pair(line, pair);
    line += " | ";
    append_number(line, count);
    line += " Times | Loop ";
    append_number(line, iteration);
    line += '\n';
    return line;
}

void ConsoleAndLogReport::found_match(TokenPair pair) { print_line(found_match_line(pair), wait_); }

void ConsoleAndLogReport::failed_match(int failure_count) { print_line(failed_match_line(failure_count), wait_); }

void ConsoleAndLogReport::chunk_converted() { print_line(chunk_converted_line, wait_); }

void ConsoleAndLogReport::known_merge(int iteration) { print_line(known_merge_line(iteration), wait_); }

void ConsoleAndLogReport::merge_to_log(TokenId new_id, TokenPair pair, std::uint32_t count, int iteration) {
    // Without printed logs `log_` is still open and takes the chunk separators; only the merge
    // lines are held back.
    if (print_logs_) log_.write(merge_line(new_id, pair, count, iteration));
}

void ConsoleAndLogReport::merge_to_console(TokenId new_id, TokenPair pair, std::uint32_t count,
                                     int iteration) {
    print_line(merge_line(new_id, pair, count, iteration), wait_);
}

}  // namespace velkari::train
