#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "web/http/pipe.hpp"

namespace zorna::http {
namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The letters repeat after 23 bytes, which matches none of the ring sizes used here, so a
    // shift by one ring length shows up.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// A large pipe's ring grows as bytes come: growing while the bytes held wrap around its end
// keeps them in order, and it never grows past the capacity.
TEST(Pipe, GrowsUpToItsCapacityKeepingOrder) {
    const std::string data = pattern(200000);
    Pipe pipe(100000, [] {});
    size_t pushed = 0, read = 0;
    auto push = [&](size_t n) { pushed += pipe.push({data.data() + pushed, n}); };
    auto readExpect = [&](size_t n) {
        std::string buf(n, '\0');
        Result<size_t> got = pipe.read({buf.data(), n});
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, n);
        EXPECT_EQ(buf, data.substr(read, n));
        read += n;
    };
    push(12000);
    readExpect(10000);
    push(6000);  // wraps around the first ring
    push(20000); // grows with the bytes held wrapped
    readExpect(15000);
    push(90000); // up to the capacity, not beyond
    EXPECT_EQ(pushed - read, 100000u);
    EXPECT_TRUE(pipe.full());
    readExpect(100000);
    pipe.finishInput();
    EXPECT_TRUE(pipe.atEnd());
}

// The I/O side pushes odd-sized pieces into a small ring, the worker reads odd-sized pieces:
// every wrap-around must keep the bytes in order.
TEST(Pipe, InboundKeepsOrderAcrossWrapArounds) {
    for (size_t capacity : {1u, 7u, 64u}) {
        for (size_t readSize : {1u, 5u, 100u}) {
            SCOPED_TRACE(std::to_string(capacity) + "/" + std::to_string(readSize));
            const std::string data = pattern(5000);
            std::atomic<int> wakes{0};
            Pipe pipe(capacity, [&] { ++wakes; });
            std::string got;
            std::thread worker([&] {
                std::vector<char> buf(readSize);
                for (;;) {
                    Result<size_t> n = pipe.read(buf);
                    ASSERT_TRUE(n);
                    if (*n == 0)
                        return;
                    got.append(buf.data(), *n);
                }
            });
            size_t sent = 0, piece = 3;
            while (sent < data.size()) {
                size_t n = pipe.push({data.data() + sent, std::min(piece, data.size() - sent)});
                sent += n;
                if (n == 0) // full: the I/O side would wait for the wake-up here
                    std::this_thread::yield();
                // Goes 3, 5, 7, 9, 11, 2, 4 and on to 12, then back to 3, so the pieces meet the
                // end of the ring at changing places.
                piece = piece % 11 + 2;
            }
            // Ends the worker's loop: read() gives 0 once the ring is drained. Without it join()
            // would wait forever.
            pipe.finishInput();
            worker.join();
            EXPECT_EQ(got, data);
            EXPECT_GT(wakes.load(), 0);
        }
    }
}

TEST(Pipe, OutboundKeepsOrderAndEnds) {
    const std::string data = pattern(10000);
    std::atomic<int> wakes{0};
    Pipe pipe(13, [&] { ++wakes; });
    std::thread worker([&] {
        // Pieces grow from 1 to 17 bytes and start over, so some exceed the ring of 13 and write()
        // has to wait for pull().
        for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece % 17 + 1)
            ASSERT_TRUE(pipe.write({data.data() + at, std::min(piece, data.size() - at)}));
        pipe.finish();
    });
    std::string got;
    char buf[6];
    while (!pipe.atEnd()) {
        size_t n = pipe.pull(buf);
        got.append(buf, n);
        if (n == 0)
            std::this_thread::yield();
    }
    worker.join();
    EXPECT_EQ(got, data);
    EXPECT_GT(wakes.load(), 0);
}

TEST(Pipe, FailureWakesABlockedWorker) {
    Pipe in(8, nullptr);
    std::thread reader([&] {
        char buf[4];
        Result<size_t> n = in.read(buf);
        EXPECT_FALSE(n);
    });
    Pipe out(4, nullptr);
    std::thread writer([&] { EXPECT_FALSE(out.write(pattern(100))); });
    // Gives both threads time to block: one on an empty ring, the other with 100 bytes for a ring
    // of 4.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    in.fail({});
    out.fail("weg");
    reader.join();
    writer.join();
    // after a failure the I/O side swallows what still arrives
    EXPECT_EQ(in.push(pattern(20)), 20u);
}

TEST(Pipe, ConsumedBytesAreCounted) {
    Pipe pipe(16, nullptr);
    EXPECT_EQ(pipe.push(pattern(10)), 10u);
    EXPECT_EQ(pipe.push(pattern(10)), 6u); // full
    char buf[7];
    EXPECT_EQ(pipe.read(buf).value(), 7u);
    EXPECT_EQ(pipe.buffered(), 9u);
    // Gives the 7 bytes read since the last call and resets the count, hence the 0 that follows.
    EXPECT_EQ(pipe.takeConsumed(), 7u);
    EXPECT_EQ(pipe.takeConsumed(), 0u);
}

} // namespace
} // namespace zorna::http
