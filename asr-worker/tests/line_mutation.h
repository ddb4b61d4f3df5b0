// Random edits of request lines for the fuzz-style tests.
#pragma once

#include <random>
#include <string>

namespace zelvar::asr::testing {

// One random edit of `line` at a random position: insert, erase or replace a character from
// `alphabet`, or (with `allowTruncate`) cut the line there.
inline void apply_random_edit(std::string& line, std::mt19937& rng, const std::string& alphabet,
                              bool allowTruncate) {
    const size_t at = rng() % (line.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    const unsigned op = rng() % (allowTruncate ? 4u : 3u);
    if (op == 0) {
        line.insert(line.begin() + static_cast<long>(at), c);
    } else if (op == 1) {
        if (at < line.size()) line.erase(at, 1);
    } else if (op == 2 && allowTruncate) {
        line = line.substr(0, at);
    } else {
        if (at < line.size()) line[at] = c;
    }
}

}  // namespace zelvar::asr::testing
