// UTF-8 validation and decoding with replacement against an independent decoder written after
// the WHATWG decoding algorithm (which substitutes maximal subparts, as the Unicode Standard
// recommends). Inputs are fuzzed whole and also cut at every split point the fuzzer chooses,
// so that both the scalar code and any wide scanning path meet errors at every offset.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "text/utf8.hpp"
#include "text/utf8_scan.hpp"

namespace {

struct Reference {
    std::string text;                          // the decoded text, U+FFFD for each error
    std::optional<std::size_t> first_error;    // byte offset of the first ill-formed part
    std::size_t first_error_length = 0;        // its length (0 when cut off by the end)
    std::size_t pending_at_end = 0;            // bytes of an incomplete sequence at the end
};

// The WHATWG UTF-8 decoder, step by step: code point, bytes seen, bytes needed and the bounds
// of the next byte.
Reference reference_decode(std::string_view bytes) {
    Reference r;
    char32_t code_point = 0;
    std::size_t seen = 0, needed = 0, start = 0;
    unsigned lower = 0x80, upper = 0xBF;
    auto error = [&](std::size_t at, std::size_t length) {
        r.text += "\xEF\xBF\xBD";
        if (!r.first_error) {
            r.first_error = at;
            r.first_error_length = length;
        }
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            start = i;
            if (byte <= 0x7F) {
                r.text += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0xF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x7;
            } else {
                error(i, 1);
            }
            ++i;
            continue;
        }
        if (byte < lower || byte > upper) {
            // The byte is not consumed: it starts the next attempt.
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            error(start, i - start);
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        code_point = code_point << 6 | (byte & 0x3F);
        ++seen;
        ++i;
        if (seen != needed) continue;
        velkari::fuzz::append_code_point(r.text, code_point);
        code_point = 0;
        needed = seen = 0;
    }
    if (needed != 0) {
        error(start, 0);
        r.pending_at_end = bytes.size() - start;
    }
    return r;
}

void check(std::string_view bytes) {
    const Reference expected = reference_decode(bytes);

    const std::string decoded = velkari::text::decode_with_replacement(bytes);
    FUZZ_CHECK(decoded == expected.text);
    std::string appended = "prefix";
    velkari::text::append_with_replacement(appended, bytes);
    FUZZ_CHECK(std::string_view(appended).substr(6) == expected.text);

    const auto report = velkari::text::validate_utf8(bytes);
    FUZZ_CHECK(report.has_value() == expected.first_error.has_value());
    if (report) {
        FUZZ_CHECK(report->valid_prefix == *expected.first_error);
        FUZZ_CHECK(report->invalid_length == expected.first_error_length);
        FUZZ_CHECK(report->incomplete() == (expected.first_error_length == 0));
    } else {
        FUZZ_CHECK(decoded == bytes);
    }
    // What the decoder gives is always well-formed.
    FUZZ_CHECK(!velkari::text::validate_utf8(decoded));

    // Both scans for the longest valid prefix agree with the reference, whichever one the
    // dispatch picks on this processor.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t valid = bytes.size();
    if (expected.first_error) valid = *expected.first_error;
    FUZZ_CHECK(velkari::text::utf8_scan::valid_prefix_scalar(p, bytes.size()) == valid);
#ifdef VELKARI_HAVE_AVX2_SCAN
    if (__builtin_cpu_supports("avx2")) FUZZ_CHECK(velkari::text::utf8_scan::valid_prefix_avx2(p, bytes.size()) == valid);
#endif

    // The incomplete tail is the pending sequence of the reference decoder at the end, and only
    // when everything before it is a separate matter: a sequence broken earlier counts on its own.
    FUZZ_CHECK(velkari::text::incomplete_tail_length(bytes) == expected.pending_at_end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    // The first byte picks a cut; both halves are checked too, and the input shifted by one
    // byte, so that a fixed-width scan sees every error at every alignment.
    if (size > 1) {
        const std::size_t cut = static_cast<unsigned char>(bytes[0]) % size;
        check(bytes.substr(1, cut));
        check(bytes.substr(1 + cut > size ? size : 1 + cut));
    }
    return 0;
}
