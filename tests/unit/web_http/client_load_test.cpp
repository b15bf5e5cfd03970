// What one client may hold of the server: its share of the workers and of the body buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "web/http/client_load.hpp"

namespace zorna::http::test {
namespace {

using namespace std::chrono_literals;
using detail::ClientKey;
using detail::ClientLimits;
using detail::ClientTable;

// Tasks that hold their worker until released, counted per client.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Read and written under mutex and not set back to false, so a task that starts after
    // release() passes straight through.
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // The closure holds a plain pointer to this Gate, so the Gate must outlive its tasks. started
    // rises before the wait and finished after it, which tells held tasks from done ones.
    std::function<void()> task() {
        return [this] {
            ++started;
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return open; });
            ++finished;
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // Polls for up to 500 * 10 ms = 5 s. The final == also fails a count already above want, but a
    // rise after the return goes unseen.
    bool waitFor(const std::atomic<int>& n, int want) {
        for (int i = 0; i < 500 && n.load() < want; ++i)
            std::this_thread::sleep_for(10ms);
        return n.load() == want;
    }
};

TEST(ClientLoad, AClientRunsAtMostItsShareOfWorkersTheRestWait) {
    // Nine tasks are held at the same time below (two of a, two of b, five exempt), so the pool
    // must run more at once than its first argument.
    WorkerPool pool(2, 64);
    auto table = std::make_shared<ClientTable>(ClientLimits{.workers = 2}, pool);
    const ClientKey a{false, 0x0a000001}, b{false, 0x0a000002};
    auto slotA = table->admit(a), slotA2 = table->admit(a), slotB = table->admit(b),
         local = table->admit(std::nullopt);
    Gate gateA, gateB, gateLocal;
    for (int i = 0; i < 3; ++i)
        slotA->run(gateA.task());
    for (int i = 0; i < 2; ++i)
        slotA2->run(gateA.task()); // another connection of the same client shares the count
    for (int i = 0; i < 2; ++i)
        slotB->run(gateB.task());
    for (int i = 0; i < 5; ++i)
        local->run(gateLocal.task()); // the exempt loopback address is not limited
    EXPECT_TRUE(gateB.waitFor(gateB.started, 2)) << "another client has a share of its own";
    EXPECT_TRUE(gateLocal.waitFor(gateLocal.started, 5));
    EXPECT_TRUE(gateA.waitFor(gateA.started, 2));
    // waitFor() returned at the second start; the pause gives a wrongly started third task time to
    // show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gateA.started.load(), 2);
    // Five tasks were handed in for a (3 + 2) and two are running, which leaves 3.
    EXPECT_EQ(table->waiting(a), 3u);
    // A closed connection's waiting tasks still run when their turn comes.
    slotA2.reset();
    gateA.release();
    EXPECT_TRUE(gateA.waitFor(gateA.finished, 5));
    EXPECT_EQ(table->waiting(a), 0u);
    gateB.release();
    gateLocal.release();
    EXPECT_TRUE(gateB.waitFor(gateB.finished, 2));
    EXPECT_TRUE(gateLocal.waitFor(gateLocal.finished, 5));
}

TEST(ClientLoad, ClosingTheTableDropsWaitingTasks) {
    WorkerPool pool(1, 4);
    auto table = std::make_shared<ClientTable>(ClientLimits{.workers = 1}, pool);
    const ClientKey a{true, 0x20010db800010002};
    auto slot = table->admit(a);
    Gate gate;
    // The use count shows whether the queued closure still exists: one reference here and one in
    // the closure make 2.
    auto held = std::make_shared<int>(0);
    slot->run(gate.task());
    slot->run([held] {});
    ASSERT_TRUE(gate.waitFor(gate.started, 1));
    EXPECT_EQ(held.use_count(), 2);
    table->close();
    EXPECT_EQ(held.use_count(), 1) << "the waiting task (and what it holds) is gone";
    // The running task must get past its wait before the test ends, because gate is destroyed
    // before pool.
    gate.release();
    EXPECT_TRUE(gate.waitFor(gate.finished, 1));
}

TEST(ClientLoad, ConnectionsAndBufferedBytesPerClient) {
    WorkerPool pool(1, 1);
    auto table = std::make_shared<ClientTable>(
        ClientLimits{.connections = 2, .workers = 1, .bufferedBytes = 1000}, pool);
    const ClientKey a{false, 1}, b{false, 2};
    auto first = table->admit(a), second = table->admit(a);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(table->admit(a)) << "a third connection of the same client";
    EXPECT_TRUE(table->admit(b));
    EXPECT_TRUE(table->admit(std::nullopt));

    // Below the client's 1000, yet two connections could reach 1200, so either bound can be the
    // one that refuses.
    constexpr size_t perConnection = 600;
    first->holding(500);
    EXPECT_TRUE(first->mayHold(100, perConnection));
    EXPECT_FALSE(first->mayHold(101, perConnection)) << "the connection's own bound";
    // With 101 more this connection would be at only 501 of 600, but the client at 500 + 400 + 101
    // = 1001.
    second->holding(400);
    EXPECT_TRUE(second->mayHold(100, perConnection));
    EXPECT_FALSE(second->mayHold(101, perConnection)) << "the client's bound, all together";
    EXPECT_TRUE(table->admit(b)->mayHold(600, perConnection)) << "another client";
    // holding() sets the current amount instead of adding to it: the client is now at 100 + 400,
    // and 200 more makes 700 for the client and exactly 600 for second.
    first->holding(100);
    EXPECT_TRUE(second->mayHold(200, perConnection)) << "read bytes give their room back";
    first.reset(); // a closed connection gives back what it held, and its place
    EXPECT_TRUE(second->mayHold(perConnection - 400, perConnection));
    EXPECT_TRUE(table->admit(a));
    auto local = table->admit(std::nullopt);
    local->holding(perConnection);
    EXPECT_FALSE(local->mayHold(1, perConnection)) << "the per-connection bound holds for all";
}

} // namespace
} // namespace zorna::http::test
