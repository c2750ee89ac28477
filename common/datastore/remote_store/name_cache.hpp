#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// The addresses that name look-ups found, per host and service, kept so that
// a slow name service (a first name server that is down) costs one wait and
// not every exchange.
//
// Addresses are used as they are for `keep` after they were found. After
// that the next exchange looks the name up again and waits for it, but when
// that look-up is slower than the exchange's limit, or fails for the moment
// (EAI_AGAIN), the older addresses serve until it ends; an exchange that
// finds it still running uses them at once. A look-up that fails for good
// (no such name) is not kept and leaves the older addresses alone. Only
// while none were ever found does an exchange wait on a look-up, and fail on
// a slow one.
//
// getaddrinfo cannot be cancelled, so each look-up runs on a thread of its
// own, with every signal blocked, one per host and service at a time; what
// it finds after its exchanges gave up is still kept. Closing its pipe wakes
// every waiter, each on a copy of the read end on its own io_context.
// IP-literal hosts are resolved as they stand and not kept. Safe to share
// between threads.
class name_cache {
public:
    using clock = std::chrono::steady_clock;
    using endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

    static constexpr clock::duration default_keep = std::chrono::seconds(60);

    explicit name_cache(clock::duration keep = default_keep);

    // The addresses of host for service (a service name or a port number),
    // waiting at most limit for a look-up. Throws boost::system::system_error:
    // the look-up's own failure (the codes of Asio's resolver), or
    // boost::beast::error::timeout when it did not end in time and no
    // addresses were ever found.
    boost::asio::awaitable<endpoints> resolve(std::string host, std::string service, clock::duration limit);

private:
    struct lookup;
    struct state;
    struct plan;

    // Decides, under the lock, what resolve uses or waits for.
    plan begin(std::string const& host, std::string const& service);
    endpoints outcome(lookup const& running, endpoints stale);

    std::shared_ptr<state> state_;
};
