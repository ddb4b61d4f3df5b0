#include "zelvar/base/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvar::base {
namespace {

// What the splitter made of a stream, chunk by chunk: the lines, "refused <bytes>/<code points>"
// for each refused one, and "rest <bytes>" for what was left at the end.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t limit) {
    LineSplitter splitter(limit);
    std::vector<std::string> seen;
    for (const auto& chunk : chunks) {
        splitter.feed(
            chunk, [&](std::string line) { seen.push_back(std::move(line)); },
            [&](LineSplitter::Refused r) {
                seen.push_back("refused " + std::to_string(r.bytes) + "/" +
                               std::to_string(r.codePoints));
            });
    }
    seen.push_back("rest " + splitter.takeRest());
    return seen;
}

TEST(LineSplitter, SplitsAtLineFeedsAndRefusesLinesPastTheLimit) {
    const struct {
        std::vector<std::string> chunks;
        std::size_t limit;
        std::vector<std::string> seen;
    } cases[] = {
        {{"a\nbc\n"}, 4, {"a", "bc", "rest "}},
        {{"", "\n\n"}, 4, {"", "", "rest "}},
        {{"ab", "c", "d\ne"}, 4, {"abcd", "rest e"}},  // exactly the limit, across chunks
        {{"abc", "de\nf\r\n"}, 4, {"refused 5/5", "f\r", "rest "}},
        {{"abcdef", "gh", "ij\nok\n"}, 4, {"refused 10/10", "ok", "rest "}},
        {{"\xC3\xA9\xC3\xA9\xC3\xA9\n"}, 4, {"refused 6/3", "rest "}},
        {{"short\n", "endless without a line feed"}, 8, {"short", "rest "}},
        {{"ok\nabcdefghij"}, 4, {"ok", "rest "}},  // an unfinished line past the limit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.chunks, c.limit), c.seen) << c.chunks.front();
    }
}

TEST(LineSplitter, ALongLineInSmallChunksHoldsNoMoreThanTheLimit) {
    // 64 MiB without a line feed in 4 KiB chunks, then a line: linear time, nothing kept of the
    // long line but its length.
    LineSplitter splitter(1 << 20);
    const std::string chunk(4096, 'x');
    std::vector<std::string> lines;
    std::size_t refused = 0;
    auto onLine = [&](std::string line) { lines.push_back(std::move(line)); };
    auto onRefused = [&](LineSplitter::Refused r) { refused = r.bytes; };
    for (int i = 0; i < (64 << 20) / 4096; ++i) splitter.feed(chunk, onLine, onRefused);
    splitter.feed("\n{\"type\":\"ping\"}\n", onLine, onRefused);
    EXPECT_EQ(refused, std::size_t{64} << 20);
    EXPECT_EQ(lines, std::vector<std::string>{"{\"type\":\"ping\"}"});
}

}  // namespace
}  // namespace zelvar::base
