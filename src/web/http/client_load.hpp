#pragma once
// What each client holds of the server: connections, worker threads, buffered request bodies.
// One table per server, shared by the acceptor and every I/O thread; the workers' ends come back
// to it from the pool's threads. Its one lock is taken last: no other lock is held inside it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "web/http/worker_pool.hpp"

namespace zorna::http::detail {

// Whom a connection is counted against: an IPv4 address or an IPv6 /64; nullopt for the loopback
// address itself (127.0.0.1, ::1) when that is exempt: a local reverse proxy, health checks.
struct ClientKey {
    bool v6 = false;
    uint64_t bits = 0;
    auto operator<=>(const ClientKey&) const = default;
};
std::optional<ClientKey> clientKey(const boost::asio::ip::address& address, bool exemptLoopback);

struct ClientLimits {
    size_t connections = 64;
    size_t workers = 64;              // handlers running at once; further ones wait
    size_t bufferedBytes = 16u << 20; // request bodies held in memory, all connections together
};

class ClientSlot;

class ClientTable : public std::enable_shared_from_this<ClientTable> {
public:
    ClientTable(ClientLimits limits, WorkerPool& pool) : limits_(limits), pool_(pool) {}
    // A slot for a new connection of `key` (none: not counted), or null when it has too many.
    std::shared_ptr<ClientSlot> admit(std::optional<ClientKey> key);
    // Drops the waiting tasks and starts none any more: the server is going.
    void close();
    // Tasks of `key` waiting for a worker of their client's share (for tests).
    size_t waiting(const ClientKey& key);

private:
    friend class ClientSlot;
    struct Entry {
        size_t connections = 0;
        size_t workers = 0;
        size_t buffered = 0;
        std::deque<std::function<void()>> waiting;
    };
    void run(const std::optional<ClientKey>& key, std::function<void()> task);
    void workerDone(const ClientKey& key);
    std::function<void()> counted(const ClientKey& key, std::function<void()> task);
    void eraseIfUnused(std::map<ClientKey, Entry>::iterator it);

    ClientLimits limits_;
    WorkerPool& pool_;
    std::mutex mutex_;
    std::map<ClientKey, Entry> entries_;
    bool closed_ = false;
};

// One counted connection. The connection gives it back when it closes; tasks it started keep
// their client's count until they end.
class ClientSlot {
public:
    ClientSlot(std::shared_ptr<ClientTable> table, std::optional<ClientKey> key)
        : table_(std::move(table)), key_(key) {}
    ~ClientSlot();
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;

    // Runs `task` on a worker, at once or, while the client holds its share of the workers,
    // when one of its tasks has ended.
    void run(std::function<void()> task);
    // The body bytes this connection holds are now `bytes`.
    void holding(size_t bytes);
    // Whether the connection may take `more` body bytes into memory: within `perConnection` for
    // itself and the client's limit for all its connections together.
    bool mayHold(size_t more, size_t perConnection) const;

private:
    std::shared_ptr<ClientTable> table_;
    std::optional<ClientKey> key_;
    size_t held_ = 0;
};

} // namespace zorna::http::detail
