/*
 * Test fixtures for running a program and watching its effects: file and shell helpers, a
 * Unix-socket syslog receiver, a child process driven through pipes, a scripted TCP listener, a
 * Redis client, and a fake DNS server with a temporary resolver configuration. syslog_listener,
 * silent_listener and name_server each own one background thread that polls its socket together
 * with a stop pipe. Each destructor writes a byte to that pipe, joins the thread, and only then
 * closes the descriptors. What the thread collects is kept behind mutex_, and tests read it
 * through copying or waiting accessors. The hold and pacing settings of syslog_listener are read
 * by the thread without the lock.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace testing_support {

namespace {

// Throws with the current errno, so it must be called straight after the failing call, before
// anything else can overwrite errno.
[[noreturn]] void fail(std::string const& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Clamped at zero so that poll gets a non-negative timeout once the deadline has passed and
// returns at once; a negative timeout would make poll wait forever.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool in_sandbox()
{
    // Only the presence of the variable counts, so any value, even an empty one, means the
    // sandbox.
    return std::getenv("ZELTO_SANDBOX") != nullptr;
}

void write_file(std::string const& path, std::string const& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int run(std::string const& command)
{
    int status = std::system(command.c_str());
    // A normal exit gives its code; death by a signal, or a shell that could not run, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The condition is checked before the first sleep, so one that already holds returns true with no
// wait, and a zero timeout means a single check; after that it rechecks every 2 ms.
bool eventually(std::function<bool()> const& cond, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void redis_ctl(std::string const& action, int port, std::string const& extra_env)
{
    char const* source = std::getenv("ZELTO_SOURCE_DIR");
    // Putting extra_env first lets the shell read words of the form NAME=value as environment for
    // the script alone.
    std::string const command = extra_env + " " + (source ? source : ".") + "/tests/sandbox/redis-ctl " + action + " " +
                                std::to_string(port);
    if (run(command + " >/dev/null") != 0)
        fail("redis-ctl " + action + " " + std::to_string(port));
}

std::string build_path(std::string const& relative)
{
    char const* dir = std::getenv("ZELTO_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

// Succeeds once a marker file named after pid exists under /tmp, checked with access every 2 ms.
bool wait_for_exit_pause(pid_t pid, std::chrono::milliseconds timeout)
{
    std::string const marker = "/tmp/zelto-exit-pause." + std::to_string(pid);
    return eventually([&marker] { return ::access(marker.c_str(), F_OK) == 0; }, timeout);
}

long memory_kib(pid_t pid, std::string const& field)
{
    // Looks for a line that starts with "field:" and parses the number after it: "VmRSS:   1234
    // kB" gives 1234, because stol skips the blanks and stops at the space. An absent field or an
    // unreadable file gives -1.
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string const prefix = field + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

std::vector<std::string> exit_pause_environment(std::chrono::milliseconds pause)
{
    // A sanitized helper wants its runtime first among its libraries; the
    // preloaded one comes before it, which is harmless here.
    char const* asan = std::getenv("ASAN_OPTIONS");
    // Three NAME=value entries for child_process's extra_env. The inherited ASAN options are kept
    // and the extra one is appended; with none inherited, the value starts with ":".
    return {std::string("LD_PRELOAD=") + EXIT_PAUSE_LIBRARY,
            "ZELTO_EXIT_PAUSE_MS=" + std::to_string(pause.count()),
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

// glibc writes "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
syslog_record parse_syslog_datagram(std::string const& datagram)
{
    syslog_record r;
    std::string rest = datagram;
    // "<14>" gives pri 14, so priority LOG_PRI(14) = 6, and facility 14 & LOG_FACMASK = 8. The
    // facility stays unshifted, so it compares equal to constants such as LOG_USER.
    if (rest.size() > 2 && rest[0] == '<') {
        auto close = rest.find('>');
        int pri = std::atoi(rest.substr(1, close - 1).c_str());
        r.priority = LOG_PRI(pri);
        r.facility = pri & LOG_FACMASK;
        rest.erase(0, close + 1);
    }
    // "Mmm dd hh:mm:ss" is 15 characters, plus one blank; text shorter than that is kept as it is.
    if (rest.size() >= 16)
        rest.erase(0, 16);  // the timestamp and its blank
    // The tag runs up to the first ": ". "zelto[42]: hi" gives ident "zelto", pid 42 and text
    // "hi". A tag without brackets becomes the ident and leaves pid as it was. Without ": " the
    // whole remainder becomes the text.
    auto colon = rest.find(": ");
    if (colon != std::string::npos) {
        std::string tag = rest.substr(0, colon);
        r.text = rest.substr(colon + 2);
        auto bracket = tag.find('[');
        if (bracket != std::string::npos && tag.back() == ']') {
            r.ident = tag.substr(0, bracket);
            r.pid = std::atoi(tag.substr(bracket + 1).c_str());
        } else {
            r.ident = tag;
        }
    } else {
        r.text = rest;
    }
    return r;
}

// A stale socket file is unlinked first, so bind does not fail on a path left from an earlier run.
syslog_listener::syslog_listener(std::string path, keep what, socket_kind kind)
    : path_(std::move(path)), keep_(what), kind_(kind)
{
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, (kind_ == socket_kind::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        fail("socket");
    // 8 MiB. The result of the forced setsockopt is ignored, so without the privilege for it the
    // default buffer stays.
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        fail("bind " + path_);
    ::chmod(path_.c_str(), 0666);
    if (kind_ == socket_kind::stream && ::listen(fd_, 64) < 0)
        fail("listen " + path_);
    if (::pipe2(stop_pipe_, O_CLOEXEC) < 0)
        fail("pipe");
    last_arrival_ = std::chrono::steady_clock::now();
    // Started last, once every descriptor it polls exists. The lambda picks the datagram or the
    // stream loop by kind_.
    thread_ = std::thread([this] { kind_ == socket_kind::stream ? receive_stream_loop() : receive_loop(); });
}

syslog_listener::~syslog_listener()
{
    // The byte wakes both the thread's poll and the pause in wait_turn. The join comes before the
    // closes, so the thread never uses a closed descriptor.
    char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::unlink(path_.c_str());
}

void syslog_listener::receive_loop()
{
    // 64 KiB per recv; on a datagram socket, a longer datagram is cut to this size.
    std::vector<char> buf(1 << 16);
    for (;;) {
        // False only when the stop pipe became readable during a hold or a pause.
        if (!wait_turn())
            return;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (held_)
            continue;  // held while it waited: what came stays queued
        // busy_ is set before recv, so settle still sees a message after it has left the socket
        // queue (FIONREAD no longer counts it) and before store has recorded it.
        if (fds[0].revents & POLLIN) {
            {
                std::lock_guard lock(mutex_);
                busy_ = true;
            }
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n > 0)
                store(std::string(buf.data(), static_cast<size_t>(n)));
            std::lock_guard lock(mutex_);
            busy_ = false;
            continue;  // drain before looking at the stop pipe
        }
        if (fds[1].revents & POLLIN)
            return;
    }
}

// Parsing runs outside the lock. In count_only mode nothing is parsed or kept, but received_ and
// last_arrival_ still advance, which settle depends on.
void syslog_listener::store(std::string const& message)
{
    std::optional<syslog_record> record;
    if (keep_ == keep::records)
        record = parse_syslog_datagram(message);
    std::lock_guard lock(mutex_);
    if (record)
        records_.push_back(std::move(*record));
    ++received_;
    last_arrival_ = std::chrono::steady_clock::now();
}

// Each accepted connection is added to fds and gets a buffer in unfinished at index i - 2, so the
// two vectors must grow and shrink together. Messages on a connection end at a NUL byte. Unlike
// the datagram loop, the stop pipe is checked before anything else, so data still queued is left
// unread at shutdown.
void syslog_listener::receive_stream_loop()
{
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    std::vector<std::string> unfinished;  // per connection, from fds[2] on
    char buf[1 << 16];
    while (wait_turn()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN)
            break;
        if (held_)
            continue;
        if (fds[0].revents & POLLIN) {
            int const c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                fds.push_back({c, POLLIN, 0});
                unfinished.emplace_back();
            }
        }
        for (std::size_t i = 2; i < fds.size();) {
            if (!fds[i].revents) {
                ++i;
                continue;
            }
            std::string& text = unfinished[i - 2];
            // stream_bytes_ caps each read, so read_every can make the loop take a stream in small
            // bites.
            ssize_t const n = ::recv(fds[i].fd, buf, std::min(sizeof buf, stream_bytes_.load()), 0);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
                // "a\0b\0c" stores "a" and "b" and keeps "c" until more data or the end of the
                // connection.
                for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0')) {
                    store(text.substr(0, end));
                    text.erase(0, end + 1);
                }
                ++i;
                continue;
            }
            // On end of stream or an error, an unterminated tail still counts as one message. The
            // entry is then removed, and i is not advanced because the next connection has moved
            // into slot i.
            if (!text.empty())
                store(text);
            ::close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            unfinished.erase(unfinished.begin() + static_cast<std::ptrdiff_t>(i - 2));
        }
    }
    // Connections still open when the loop is stopped are closed here.
    for (std::size_t i = 2; i < fds.size(); ++i)
        ::close(fds[i].fd);
}

void syslog_listener::hold()
{
    // Both loops stop reading, so what is sent piles up in the kernel queue until read_every is
    // called.
    held_ = true;
}

// Also ends a hold. A zero interval reads at full speed; otherwise each read waits that long
// first.
void syslog_listener::read_every(std::chrono::microseconds every, std::size_t stream_bytes)
{
    stream_bytes_ = stream_bytes;
    read_every_us_ = every.count();
    held_ = false;
}

// While held, it sleeps in 1 ms slices and reads held_ again, so a release takes effect within
// about a millisecond. While paced, it sleeps once per read. ppoll is used because its timespec
// can express pauses under a millisecond.
bool syslog_listener::wait_turn()
{
    for (;;) {
        bool const held = held_;
        long long const every_us = read_every_us_;
        if (!held && every_us == 0)
            return true;
        long long const pause_us = held ? 1000 : every_us;
        // 1,500,000 us becomes {1 s, 500,000,000 ns}, and 250 us becomes {0, 250,000 ns}.
        timespec const pause{static_cast<time_t>(pause_us / 1'000'000), static_cast<long>(pause_us % 1'000'000 * 1000)};
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        if (::ppoll(&stop, 1, &pause, nullptr) > 0)
            return false;
        if (!held)
            return true;
    }
}

// Counts how many messages of the given size the socket takes while nobody reads. The listener is
// held, and a non-blocking sender sends until a send fails or is short. A stream connect still
// completes from the listen backlog even though the held listener never accepts. The path contains
// the pid so that concurrent test processes do not collide, and the listener's destructor removes
// it on return.
std::size_t log_socket_capacity(syslog_listener::socket_kind kind, std::size_t size)
{
    std::string const path = "/tmp/log-capacity-" + std::to_string(::getpid());
    syslog_listener daemon(path, syslog_listener::keep::count_only, kind);
    daemon.hold();
    int const type = kind == syslog_listener::socket_kind::stream ? SOCK_STREAM : SOCK_DGRAM;
    int const fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        fail("connect " + path);
    std::string const message(size, 'x');
    std::size_t held = 0;
    while (::send(fd, message.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size))
        ++held;
    ::close(fd);
    return held;
}

std::vector<syslog_record> syslog_listener::records() const
{
    std::lock_guard lock(mutex_);
    // A copy, so the caller may iterate while the thread keeps appending.
    return records_;
}

void syslog_listener::clear()
{
    // Settling first lets messages already in flight land before the clear instead of just after
    // it. received_ is not reset.
    settle(20ms);
    std::lock_guard lock(mutex_);
    records_.clear();
}

// Rescans every record, including those from before the call, every 5 ms. pred runs with mutex_
// held.
bool syslog_listener::wait_for(std::function<bool(syslog_record const&)> const& pred,
                               std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            for (auto const& r : records_)
                if (pred(r))
                    return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

bool syslog_listener::wait_for_text(std::string const& text, std::chrono::milliseconds timeout) const
{
    // The whole text has to match exactly.
    return wait_for([&](syslog_record const& r) { return r.text == text; }, timeout);
}

std::vector<syslog_record> syslog_listener::with_text(std::string const& text) const
{
    std::vector<syslog_record> out;
    std::lock_guard lock(mutex_);
    for (auto const& r : records_)
        if (r.text == text)
            out.push_back(r);
    return out;
}

bool syslog_listener::has(int priority, std::string const& text, std::chrono::milliseconds timeout) const
{
    // priority holds only the severity part (LOG_PRI), so the facility does not affect the match.
    return wait_for([&](syslog_record const& r) { return r.priority == priority && r.text == text; },
                    timeout);
}

std::size_t syslog_listener::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void syslog_listener::settle(std::chrono::milliseconds quiet) const
{
    // Quiet means: nothing queued on the socket, nothing being received, and
    // nothing arrived for a while.
    for (;;) {
        int queued = 0;
        ::ioctl(fd_, FIONREAD, &queued);
        std::chrono::steady_clock::time_point last;
        bool busy;
        {
            std::lock_guard lock(mutex_);
            last = last_arrival_;
            busy = busy_;
        }
        auto since = std::chrono::steady_clock::now() - last;
        if (queued == 0 && !busy && since >= quiet)
            return;
        // For example, with quiet at 20 ms, the last arrival 5 ms ago and nothing queued, it
        // sleeps 15 ms and checks again.
        std::this_thread::sleep_for(queued || busy ? std::chrono::milliseconds(2) : quiet - since);
    }
}

// argv and the environment are built before fork, so the child only calls what the existing
// comment permits. argv[0] must be a path, since execve does not search PATH. The child reads
// stdin from one pipe and writes stdout to the other, and keeps the test's stderr.
child_process::child_process(std::vector<std::string> argv, std::vector<std::string> extra_env)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0)
        fail("pipe");

    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        env_store.emplace_back(*e);
    for (auto& e : extra_env) {
        // Without "=" there is no name to replace (an empty one would match every variable).
        if (auto const eq = e.find('='); eq != std::string::npos) {
            // The name keeps its "=", so "FOO=1" removes an inherited "FOO=..." but not
            // "FOOBAR=...".
            std::string const name = e.substr(0, eq + 1);
            std::erase_if(env_store, [&name](std::string const& inherited) { return inherited.rfind(name, 0) == 0; });
        }
        env_store.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored dispositions survive execve, so whatever the test process
        // blocked or ignored would otherwise leak into the child.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGTERM})
            ::signal(sig, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // Nothing open but 0, 1 and 2, whatever the test's runner left open
        // without close-on-exec: a descriptor limit counts from there.
        ::close_range(3, ~0U, 0);
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve fails. _exit skips the parent's atexit handlers and stdio
        // buffers, and exit_status then reports 127.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends were closed above, so the child sees EOF once in_ closes and read sees
    // EOF once the child exits.
    in_ = in[1];
    out_ = out[0];
}

// stdin is closed first. A child not yet reaped is killed and waited for, so no zombie is left
// behind.
child_process::~child_process()
{
    if (in_ >= 0)
        ::close(in_);
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
}

// Loops over partial writes. It blocks while the pipe is full and the child does not read.
void child_process::write(std::string const& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write to child");
        }
        done += static_cast<size_t>(n);
    }
}

// The child sees EOF on stdin. in_ = -1 makes a second call, and the destructor, skip the close.
void child_process::close_stdin()
{
    if (in_ >= 0)
        ::close(in_);
    in_ = -1;
}

// Lines come back without their "\n". Bytes after the line stay in pending_ for the next call. On
// timeout, EOF or an error it returns nullopt and keeps a partial line in pending_, where read_all
// can pick it up. The timeout covers all reads together.
std::optional<std::string> child_process::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
            return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Reads until EOF or the timeout, then hands over everything buffered, pending_ included, and
// empties it. A child that keeps stdout open makes it wait the whole timeout.
std::string child_process::read_all(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p{out_, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
            break;
        pending_.append(buf, static_cast<size_t>(n));
    }
    return std::exchange(pending_, std::string());
}

void child_process::signal(int sig)
{
    ::kill(pid_, sig);
}

namespace {

// The first line of /proc/PID/<name>, empty when it cannot be read.
std::string proc_line(pid_t pid, char const* name)
{
    // Only the first line matters for the two files read this way.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

void child_process::stop()
{
    ::kill(pid_, SIGSTOP);
    // kill returns before the target has stopped; the state field says when.
    bool const stopped = eventually(
        [this] {
            auto const stat = proc_line(pid_, "stat");
            // The command name in parentheses may itself contain spaces or ")", so the state field
            // is looked for after the last ")". "T" marks a stopped process.
            auto const close = stat.rfind(')');
            return close != std::string::npos && stat.compare(close + 1, 3, " T ") == 0;
        },
        10s);
    if (!stopped)
        throw std::runtime_error("child did not stop");
}

void child_process::resume()
{
    ::kill(pid_, SIGCONT);
}

// True only when the child is inside write on descriptor 1 at two samples 50 ms apart, for example
// while its stdout pipe is full.
bool child_process::wait_until_blocked_writing(std::chrono::milliseconds timeout) const
{
    // /proc/PID/syscall: the number of the call it waits in (1 is write on
    // x86-64), then its arguments (the first is the descriptor).
    // A write that merely passes by is not caught twice, 50 ms apart.
    auto in_write = [this] { return proc_line(pid_, "syscall").starts_with("1 0x1 "); };
    return eventually(
        [&] {
            if (!in_write())
                return false;
            std::this_thread::sleep_for(50ms);
            return in_write();
        },
        timeout);
}

std::size_t child_process::unread_output() const
{
    int queued = 0;
    ::ioctl(out_, FIONREAD, &queued);
    // Counts both what read_line or read_all has already buffered and what is still in the pipe.
    return pending_.size() + static_cast<std::size_t>(queued);
}

// Polls waitpid with WNOHANG every 5 ms. After reaping, the status is cached, so later calls
// return it at once and the destructor no longer kills the child.
std::optional<int> child_process::wait(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Listens on loopback only. SO_REUSEADDR lets the port be bound again while connections from an
// earlier test are still in TIME_WAIT. With no replies, connections are accepted but never read
// from. Otherwise the nth read on a connection gets replies[n], and the last reply repeats.
silent_listener::silent_listener(int port, std::vector<std::string> replies) : replies_(std::move(replies))
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        fail("socket");
    int const one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
        fail("silent_listener on port " + std::to_string(port));
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        fail("pipe");
    thread_ = std::thread([this] { accept_loop(); });
}

silent_listener::~silent_listener()
{
    char const stop = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &stop, 1);
    thread_.join();
    for (int c : connections_)
        if (c >= 0)
            ::close(c);
    ::close(fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void silent_listener::accept_loop()
{
    for (;;) {
        // Rebuilt on every turn because connections come and go. A closed slot keeps its place
        // with fd -1, which poll ignores, so fds[i + 2] always matches connections_[i].
        std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (!replies_.empty()) {
            // The lock covers only the copy, so hang_up can run while the thread sits in poll;
            // answer checks for -1 again under the lock.
            std::lock_guard lock(mutex_);
            for (int c : connections_)
                fds.push_back({c, static_cast<short>(c >= 0 ? POLLIN : 0), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents)
                answer(i - 2);
        if (fds[0].revents & POLLIN) {
            int const c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::lock_guard lock(mutex_);
                connections_.push_back(c);
                answered_.push_back(0);
            }
        }
    }
}

// One read is one command: a client sends a short command and waits for its
// reply before the next.
void silent_listener::answer(std::size_t connection)
{
    // With replies {"+OK", "-ERR"}, the first read on a connection gets "+OK" and every later one
    // gets "-ERR". replies_ is never empty here, because connections are only polled when it has
    // entries.
    std::lock_guard lock(mutex_);
    int& c = connections_[connection];
    if (c < 0)
        return;
    char buffer[4096];
    ssize_t const n = ::recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) {
        ::close(c);
        c = -1;  // still counted as accepted
        return;
    }
    std::string const& reply = replies_[std::min(answered_[connection]++, replies_.size() - 1)];
    [[maybe_unused]] auto sent = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Counts every accepted connection, including those already closed.
bool silent_listener::wait_for_connections(int n, std::chrono::milliseconds timeout) const
{
    return eventually(
        [&] {
            std::lock_guard lock(mutex_);
            return static_cast<int>(connections_.size()) >= n;
        },
        timeout);
}

// Connections accepted afterwards are served as before.
void silent_listener::hang_up()
{
    std::lock_guard lock(mutex_);
    for (int& c : connections_) {
        if (c < 0)
            continue;
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
        c = -1;  // still counted as accepted
    }
}

int exit_status(child_process& p, std::chrono::milliseconds timeout)
{
    auto const status = p.wait(timeout);
    if (!status)
        return -1;
    // Follows the shell convention: SIGKILL (9) gives 128 + 9 = 137. A child still running after
    // the timeout gives -1.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// The thread starts from the member initializer. signals and seed are copied, but p is held by
// reference, so stop must be called before p is destroyed. signals must not be empty. The same
// seed repeats the same sequence of signals and pauses.
signal_storm::signal_storm(child_process& p, std::vector<int> signals, std::chrono::microseconds max_pause,
                           unsigned seed)
    : thread_([this, &p, signals, max_pause, seed] {
          std::mt19937 rng(seed);
          while (!stop_) {
              p.signal(signals[rng() % signals.size()]);
              ++sent_;
              // Pauses are drawn from 0 to max_pause inclusive, in microseconds.
              std::this_thread::sleep_for(std::chrono::microseconds(rng() % (max_pause.count() + 1)));
          }
      })
{
}

// A second call finds the thread already joined and only returns the count.
int signal_storm::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return sent_;
}

bool wait_until_signals_taken(pid_t pid, std::chrono::milliseconds timeout)
{
    // "SigPnd:" (sent to the thread) and "ShdPnd:" (sent to the process) in
    // /proc/PID/status are hexadecimal masks.
    auto none_pending = [pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        int masks = 0;
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
                // The + 7 skips the seven-character label; strtoull skips the whitespace that
                // follows.
                if (std::strtoull(line.c_str() + 7, nullptr, 16) != 0)
                    return false;
                ++masks;
            }
        return masks == 2;
    };
    return eventually(none_pending, timeout);
}

redis_client::redis_client(int port, int db)
{
    c_ = redisConnect("127.0.0.1", port);
    if (!c_ || c_->err)
        throw std::runtime_error("test redis client cannot connect to port " + std::to_string(port));
    if (db != 0)
        command({"SELECT", std::to_string(db)});
}

redis_client::~redis_client()
{
    if (c_)
        redisFree(c_);
}

namespace {

// Nil becomes nullopt and an integer becomes its decimal text. An array's elements are joined with
// "\n", with nil elements empty and nested arrays flattened the same way: ["a", nil] gives "a\n".
// Status, string and error replies all come back as their raw text, so an error reads like a
// string.
std::optional<std::string> reply_to_text(redisReply const* r)
{
    switch (r->type) {
    case REDIS_REPLY_NIL:
        return std::nullopt;
    case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
        std::string out;
        for (size_t i = 0; i < r->elements; ++i) {
            if (i)
                out += "\n";
            out += reply_to_text(r->element[i]).value_or("");
        }
        return out;
    }
    default:
        return std::string(r->str, r->len);
    }
}

}  // namespace

std::optional<std::string> redis_client::command(std::vector<std::string> const& args)
{
    std::vector<char const*> argv;
    std::vector<size_t> lens;
    for (auto const& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    // Passing lengths keeps arguments binary-safe, including embedded NUL bytes.
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // hiredis returns no reply when the connection fails.
    if (!r)
        throw std::runtime_error("test redis client lost its connection");
    auto text = reply_to_text(r);
    freeReplyObject(r);
    return text;
}

void redis_client::flushall()
{
    command({"FLUSHALL"});
}


namespace {

constexpr char resolv_conf_path[] = "/etc/resolv.conf";

}  // namespace

resolv_conf::resolv_conf(std::string const& content)
{
    if (!in_sandbox())
        throw std::runtime_error("resolv_conf: only inside the sandbox");
    // A link would take the write out of the sandbox's /etc overlay (to
    // /run, say): a file of its own replaces it. glibc notices the change.
    before_ = read_file(resolv_conf_path);
    ::unlink(resolv_conf_path);
    // The destructor writes the saved content back as a regular file, even where a link stood
    // before.
    write_file(resolv_conf_path, content);
}

resolv_conf::~resolv_conf()
{
    write_file(resolv_conf_path, before_);
}

// Binds UDP port 53 at the given address. With answers false, queries are recorded and nothing is
// sent back.
name_server::name_server(std::string const& address, bool answers) : answers_(answers)
{
    if (!in_sandbox())
        throw std::runtime_error("name_server: only inside the sandbox");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("name_server: bad address " + address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("name_server on " + address + ":53");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        fail("pipe");
    thread_ = std::thread([this] { receive_loop(); });
}

name_server::~name_server()
{
    char const stop = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &stop, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

// An empty address removes the name, so it gets "no such name" again. Names are matched exactly,
// dotted and without a trailing dot.
void name_server::set_address(std::string const& name, std::string const& address)
{
    std::lock_guard lock(mutex_);
    if (address.empty())
        names_.erase(name);
    else
        names_[name] = address;
}

void name_server::receive_loop()
{
    // 512 bytes per datagram; any more is cut off.
    unsigned char buf[512];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        ssize_t const n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (n < 12)
            continue;
        // A 12-byte header starting with the id, then the name as labels
        // that each begin with their length, a 0, the type and the class.
        auto const size = static_cast<std::size_t>(n);
        query q;
        q.id = static_cast<unsigned>(buf[0] << 8 | buf[1]);
        std::size_t at = 12;
        while (at < size && buf[at] != 0 && at + 1 + buf[at] <= size) {
            if (!q.name.empty())
                q.name += '.';
            q.name.append(reinterpret_cast<char const*>(buf) + at + 1, buf[at]);
            at += 1 + buf[at];
        }
        // The type takes the two bytes after the 0 and is set only when both are present.
        if (at + 2 < size)
            q.type = static_cast<unsigned>(buf[at + 1] << 8 | buf[at + 2]);
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            queries_.push_back(q);
            // The question runs from offset 12 through the class, at + 4, which is at + 5 - 12
            // bytes. The RD flag is the low bit of byte 2. The reply is built under the lock
            // because reply_to reads names_.
            if (answers_ && at + 4 < size)
                reply = reply_to(q, std::string(reinterpret_cast<char const*>(buf) + 12, at + 5 - 12),
                                 (buf[2] & 0x01) != 0);
        }
        if (!reply.empty())
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_size);
    }
}

// The answer of an authoritative server: the name's address to an A query,
// no record to another type, "no such name" for a name it does not know.
std::string name_server::reply_to(query const& q, std::string const& question, bool recursion_desired) const
{
    // A known name with another type, or an address that does not parse, gives rcode 0 with no
    // answer. For an unknown name queried with RD set, the flags are 0x8000 | 0x0400 | 0x0100 |
    // 0x0080 | 3 = 0x8583.
    auto const known = names_.find(q.name);
    in_addr address{};
    bool const answered = known != names_.end() && q.type == 1 &&
                          ::inet_pton(AF_INET, known->second.c_str(), &address) == 1;
    auto u16 = [](unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
    unsigned const flags = 0x8000 | 0x0400 | (recursion_desired ? 0x0100 : 0) | 0x0080 |
                           (known == names_.end() ? 3 : 0);
    // Counts: one question, zero or one answer, no authority or additional records. The question
    // is echoed as it was received.
    std::string reply = u16(q.id) + u16(flags) + u16(1) + u16(answered ? 1 : 0) + u16(0) + u16(0) + question;
    if (answered) {
        // The name by a pointer to the question's, type A, class IN, a TTL
        // of 60 s, four bytes of address.
        reply += u16(0xc00c) + u16(1) + u16(1) + u16(0) + u16(60) + u16(4);
        // in_addr already holds the address in network byte order, so its four bytes go in as they
        // are.
        reply.append(reinterpret_cast<char const*>(&address), 4);
    }
    return reply;
}

std::vector<name_server::query> name_server::queries() const
{
    std::lock_guard lock(mutex_);
    return queries_;
}

// Counts the different ids used for one name and type: ids 7, 7 and 9 give 2. A resend that reuses
// its id is thereby told apart from a new query.
std::size_t name_server::distinct_ids(std::string const& name, unsigned type) const
{
    std::vector<unsigned> ids;
    for (auto const& q : queries())
        if (q.name == name && q.type == type)
            ids.push_back(q.id);
    std::sort(ids.begin(), ids.end());
    return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// The base class is constructed before conf_, so the server is bound before resolv.conf points at
// it. On destruction the file is restored first, and the server stops after.
silent_name_server::silent_name_server() : name_server("127.0.0.1"), conf_("nameserver 127.0.0.1\n") {}

slow_name_service::slow_name_service(int timeout_seconds)
    : conf_("nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:" + std::to_string(timeout_seconds) +
            " attempts:1\n")
{
}

}  // namespace testing_support
