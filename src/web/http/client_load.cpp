/*
 * Limits what one client address may use at once: connections, running tasks and buffered bytes.
 * admit hands out a slot per connection; the slot passes tasks and byte counts on to the shared
 * table and gives its share back when destroyed. Tasks over the worker limit queue in the client's
 * entry, and each finished task starts the next. One mutex guards the entries, and a client
 * without a key is not counted.
 */
#include "web/http/client_load.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace zorna::http::detail {

namespace asio = boost::asio;

// IPv4 written as mapped IPv6 is unwrapped first, so both forms share one key and loopback is
// recognised in either. IPv6 clients are counted by their first 64 bits, so changing the lower
// half of the address gives no new allowance.
std::optional<ClientKey> clientKey(const asio::ip::address& address, bool exemptLoopback) {
    asio::ip::address a = address;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    // The rest of 127.0.0.0/8 is counted: any local user may bind those addresses.
    if (exemptLoopback && (a == asio::ip::address(asio::ip::address_v4::loopback()) ||
                           a == asio::ip::address(asio::ip::address_v6::loopback())))
        return std::nullopt;
    if (a.is_v4())
        return ClientKey{false, a.to_v4().to_uint()};
    auto bytes = a.to_v6().to_bytes();
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i)
        prefix = prefix << 8 | bytes[i];
    return ClientKey{true, prefix};
}

std::shared_ptr<ClientSlot> ClientTable::admit(std::optional<ClientKey> key) {
    if (key) {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[*key];
        if (e.connections >= limits_.connections) {
            // The look-up above may just have created this entry, which a limit of zero would
            // otherwise leave behind.
            eraseIfUnused(entries_.find(*key));
            return nullptr;
        }
        ++e.connections;
    }
    return std::make_shared<ClientSlot>(shared_from_this(), key);
}

// The caller holds mutex_ and must not use the iterator afterwards. An entry can outlive its last
// connection while tasks still run or wait.
void ClientTable::eraseIfUnused(std::map<ClientKey, Entry>::iterator it) {
    const Entry& e = it->second;
    if (e.connections == 0 && e.workers == 0 && e.buffered == 0 && e.waiting.empty())
        entries_.erase(it);
}

void ClientTable::close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, e] : entries_)
        for (auto& task : e.waiting)
            dropped.push_back(std::move(task));
    for (auto& [key, e] : entries_)
        e.waiting.clear();
    // `dropped` ends here, after the lock: a task may hold the last reference to a connection.
    (void)dropped;
}

size_t ClientTable::waiting(const ClientKey& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.waiting.size();
}

std::function<void()> ClientTable::counted(const ClientKey& key, std::function<void()> task) {
    return [table = shared_from_this(), key, task = std::move(task)]() mutable {
        task();
        task = nullptr; // what the task holds goes before its client's next task starts
        table->workerDone(key);
    };
}

// With a limit of 2, a client's third task waits until one of the two ends. After close, a keyed
// task is dropped, while one without a key still goes to the pool.
void ClientTable::run(const std::optional<ClientKey>& key, std::function<void()> task) {
    if (!key)
        return pool_.submit(std::move(task));
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        Entry& e = entries_[*key];
        if (e.workers >= limits_.workers) {
            e.waiting.push_back(std::move(task));
            return;
        }
        ++e.workers;
    }
    pool_.submit(counted(*key, std::move(task)));
}

void ClientTable::workerDone(const ClientKey& key) {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        Entry& e = it->second;
        // workers stays as it is here, because the next task inherits the place; it falls only
        // when nothing follows.
        if (!closed_ && !e.waiting.empty()) {
            next = std::move(e.waiting.front());
            e.waiting.pop_front();
        } else {
            --e.workers;
            eraseIfUnused(it);
            return;
        }
    }
    // The worker passes from the ended task to the next one of the same client.
    pool_.submit(counted(key, std::move(next)));
}

// Takes the table's mutex, so a slot must never be destroyed by code that already holds it.
ClientSlot::~ClientSlot() {
    if (!key_)
        return;
    std::lock_guard lock(table_->mutex_);
    auto it = table_->entries_.find(*key_);
    if (it == table_->entries_.end())
        return;
    --it->second.connections;
    it->second.buffered -= std::min(it->second.buffered, held_);
    table_->eraseIfUnused(it);
}

void ClientSlot::run(std::function<void()> task) {
    table_->run(key_, std::move(task));
}

// `bytes` is the connection's new total, not an addition: with 300 for the client and 100 held
// here, holding(150) makes 350.
void ClientSlot::holding(size_t bytes) {
    if (key_ && bytes != held_) {
        std::lock_guard lock(table_->mutex_);
        size_t& total = table_->entries_[*key_].buffered;
        total = total - std::min(total, held_) + bytes;
    }
    held_ = bytes;
}

// Only asks and reserves nothing; the amount counts once holding reports it. Reaching a limit
// exactly is allowed, and without a key only the connection's own limit applies.
bool ClientSlot::mayHold(size_t more, size_t perConnection) const {
    if (held_ + more > perConnection)
        return false;
    if (!key_)
        return true;
    std::lock_guard lock(table_->mutex_);
    auto it = table_->entries_.find(*key_);
    size_t total = it == table_->entries_.end() ? 0 : it->second.buffered;
    return total + more <= table_->limits_.bufferedBytes;
}

} // namespace zorna::http::detail
