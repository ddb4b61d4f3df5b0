// The status file's atomic replacement, raced by a reader on a real thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using testing::EngineTest;

class EngineStatusFileTest : public EngineTest {};

// A reader polling the file while the engine rewrites it sees a whole document every time.
TEST_F(EngineStatusFileTest, AReaderNeverSeesAPartialDocument) {
    make(options());
    start();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto s = testing::readJSON(dir / "rec.status.json");
            if (s.is_discarded() || !s.is_object() || !s.contains("audioTracks")) partial++;
            reads++;
        }
    });
    // Keep writing until the reader has read many times, racing the replacements.
    for (int i = 0; reads.load() < 200 || i < 200; ++i) Access::writeStatus(*recorder);
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
}

}  // namespace
}  // namespace zelvar::audio
