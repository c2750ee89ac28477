#include "name_cache.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "signal_queue.hpp"

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using error_code = boost::system::error_code;
using system_error = boost::system::system_error;
using tcp = asio::ip::tcp;

// getaddrinfo's codes as Asio's resolver reports them.
error_code addrinfo_error(int code)
{
    switch (code) {
    case EAI_AGAIN:
        return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
        return asio::error::invalid_argument;
    case EAI_FAIL:
        return asio::error::no_recovery;
    case EAI_FAMILY:
        return asio::error::address_family_not_supported;
    case EAI_MEMORY:
        return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
        return asio::error::host_not_found;
    case EAI_SERVICE:
        return asio::error::service_not_found;
    case EAI_SOCKTYPE:
        return asio::error::socket_type_not_supported;
    default:  // EAI_SYSTEM
        return error_code(errno, asio::error::get_system_category());
    }
}

// The blocking look-up, with the hints of Asio's resolver (no flags, any
// family, TCP).
name_cache::endpoints blocking_lookup(std::string const& host, std::string const& service)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    errno = 0;
    int const code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (code != 0)
        throw system_error(addrinfo_error(code));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> const owned(list, ::freeaddrinfo);
    name_cache::endpoints endpoints;
    for (addrinfo const* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        tcp::endpoint& e = endpoints.emplace_back();
        e.resize(a->ai_addrlen);
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    }
    return endpoints;
}

bool is_ip_literal(std::string const& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

system_error last_system_error()
{
    return system_error(error_code(errno, asio::error::get_system_category()));
}

}  // namespace

// One look-up on its thread. The thread fills in the outcome under the
// state's mutex, then closes the pipe's write end.
struct name_cache::lookup {
    explicit lookup(int read_end) : read_end(read_end) {}
    ~lookup() { ::close(read_end); }
    lookup(lookup const&) = delete;
    lookup& operator=(lookup const&) = delete;

    int const read_end;  // readable (hung up) once the look-up has ended
    bool done = false;
    endpoints found;
    std::exception_ptr failure;
    bool temporary = false;  // EAI_AGAIN: the name service may answer later
};

struct name_cache::state {
    using key = std::pair<std::string, std::string>;  // host, service
    struct entry {
        endpoints addresses;  // empty until a look-up found some
        clock::time_point found_at;
        std::shared_ptr<lookup> running;
    };

    explicit state(clock::duration keep) : keep(keep) {}

    // Starts getaddrinfo on a thread of its own, which outlives the caller
    // when it must: it holds the state, the look-up and the write end. With
    // a key, its addresses fill that entry. Started with every signal
    // blocked, the thread never takes a signal meant for the program's main
    // thread; the caller's own signals wait only while it starts.
    static std::shared_ptr<lookup> start(std::shared_ptr<state> const& self, std::optional<key> which,
                                         std::string const& host, std::string const& service)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw last_system_error();
        std::shared_ptr<lookup> l;
        try {
            l = std::make_shared<lookup>(ends[0]);
        } catch (...) {
            ::close(ends[0]);
            ::close(ends[1]);
            throw;
        }
        try {
            signals_blocked const blocked;
            std::thread([self, l, which = std::move(which), host, service, end = ends[1]] {
                self->run(*l, which, host, service);
                ::close(end);
            }).detach();
        } catch (...) {
            ::close(ends[1]);  // l closes the read end
            throw;
        }
        return l;
    }

    void run(lookup& l, std::optional<key> const& which, std::string const& host, std::string const& service)
    {
        // Whatever allocates happens before the lock: nothing under it may
        // throw on this thread.
        endpoints found, kept;
        std::exception_ptr failure;
        bool temporary = false;
        try {
            found = blocking_lookup(host, service);
            kept = found;
        } catch (system_error const& e) {
            failure = std::current_exception();
            temporary = e.code() == asio::error::host_not_found_try_again;
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard const lock(mutex);
        if (which) {
            if (auto const e = entries.find(*which); e != entries.end()) {
                if (!failure && !kept.empty()) {
                    e->second.addresses = std::move(kept);
                    e->second.found_at = clock::now();
                }
                e->second.running.reset();
            }
        }
        l.found = std::move(found);
        l.failure = failure;
        l.temporary = temporary;
        l.done = true;
    }

    clock::duration const keep;
    std::mutex mutex;
    std::map<key, entry> entries;
};

// What resolve does: use addresses at once, or wait on a copy of a running
// look-up's read end (ours to close), with older addresses to fall back on.
struct name_cache::plan {
    std::optional<endpoints> ready;
    endpoints stale;
    std::shared_ptr<lookup> running;
    int wake = -1;
};

name_cache::name_cache(clock::duration keep) : state_(std::make_shared<state>(keep)) {}

name_cache::plan name_cache::begin(std::string const& host, std::string const& service)
{
    plan p;
    if (is_ip_literal(host)) {
        p.running = state::start(state_, std::nullopt, host, service);
    } else {
        std::lock_guard const lock(state_->mutex);
        auto& e = state_->entries[{host, service}];
        if (!e.addresses.empty()) {
            if (clock::now() - e.found_at < state_->keep) {
                p.ready = e.addresses;
                return p;
            }
            if (e.running) {  // someone is already waiting for the new ones
                p.ready = e.addresses;
                return p;
            }
            p.stale = e.addresses;
        }
        if (!e.running)
            e.running = state::start(state_, state::key{host, service}, host, service);
        p.running = e.running;
    }
    p.wake = ::fcntl(p.running->read_end, F_DUPFD_CLOEXEC, 0);
    if (p.wake < 0)
        throw last_system_error();
    return p;
}

name_cache::endpoints name_cache::outcome(lookup const& running, endpoints stale)
{
    std::lock_guard const lock(state_->mutex);
    if (running.done) {
        if (!running.failure)
            return running.found;
        if (!running.temporary || stale.empty())
            std::rethrow_exception(running.failure);
    }
    if (stale.empty())
        throw system_error(boost::beast::error::timeout);
    return stale;
}

boost::asio::awaitable<name_cache::endpoints> name_cache::resolve(std::string host, std::string service,
                                                                  clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;

    plan p = begin(host, service);
    if (p.ready)
        co_return std::move(*p.ready);

    auto const ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor wake(ex);
    error_code ec;
    wake.assign(p.wake, ec);  // a failure leaves the descriptor ours to close
    if (ec) {
        ::close(p.wake);
        throw system_error(ec);
    }
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    co_await (wake.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(use_awaitable)) ||
              timer.async_wait(asio::as_tuple(use_awaitable)));
    co_return outcome(*p.running, std::move(p.stale));
}
