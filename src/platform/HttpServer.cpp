/*
 * Serves HTTP on one port with a single I/O thread and a pool of handler threads. The I/O thread
 * accepts connections and reads each one through epoll into its own HttpRequestParser until the
 * request completes, turns out Invalid or Empty, or times out. Complete and invalid requests then
 * move, with their socket, into jobs_ under jobsMutex_, and handlers take them, run handler_, send
 * the answer and half-close. openConnections_ counts each connection from accept until whichever
 * side holds it closes it. stop wakes the I/O thread through wakeFd_, then drains the queue and
 * the handlers.
 */
#include "platform/HttpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <unordered_map>

#include <fmt/format.h>

#include "base/Logger.h"

namespace Brimwell {

namespace {

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

HttpServer::HttpServer(Options options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { stop(); }

// Sends on a nonblocking socket until every byte is out, waiting for POLLOUT within one overall
// deadline. Any other error or an expired deadline ends the attempt. MSG_NOSIGNAL keeps a vanished
// peer from raising SIGPIPE.
void HttpServer::sendAll(int fd, std::string_view data, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t left = deadline - monotonicMs();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
        }
        return;
    }
}

bool HttpServer::start(uint16_t port) {
    port_ = port;
    const std::string& name = options_.name;
    listenSocket_ = openListener(port_, LogLevel::ERROR,
                                 {name + ": socket() failed", fmt::format("{}: bind() failed on port {}", name, port),
                                  name + ": listen() failed"});
    if (!listenSocket_.valid()) return false;
    ::fcntl(listenSocket_.fd(), F_SETFL, ::fcntl(listenSocket_.fd(), F_GETFL) | O_NONBLOCK);
    wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.valid()) {
        listenSocket_.close();
        return false;
    }
    {
        std::lock_guard lock(jobsMutex_);
        jobsClosed_ = false;
    }
    // Set before the threads start, since ioLoop exits as soon as it reads false.
    running_.store(true);
    for (unsigned i = 0; i < options_.handlerThreads; ++i) handlers_.emplace_back([this] { handlerLoop(); });
    ioThread_ = std::thread([this] { ioLoop(); });
    return true;
}

void HttpServer::stop() {
    // exchange lets only a call on a running server proceed, so the destructor's call after an
    // explicit stop does nothing.
    if (!running_.exchange(false)) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.fd(), &one, sizeof one);
    ioThread_.join();  // closes every connection still being read
    {
        std::lock_guard lock(jobsMutex_);
        jobsClosed_ = true;
        // Queued jobs will never reach a handler, so they leave the count here, and their sockets
        // close as the deque is cleared.
        openConnections_.fetch_sub(jobs_.size());
        jobs_.clear();
    }
    jobsChanged_.notify_all();
    for (auto& handler : handlers_) handler.join();
    handlers_.clear();
    // Closed only after the threads are joined, because the I/O thread uses both fds.
    listenSocket_.close();
    wakeFd_.close();
}

// ---- connections ----------------------------------------------------------------------------

void HttpServer::ioLoop() {
    struct Connection {
        Socket socket;
        std::string address;
        HttpRequestParser parser;
        // With receive and request timeouts of 5000 and 30000 ms, a connection accepted at t=0
        // ends at 5000 unless bytes arrive. Each read moves the deadline to now+5000, but never
        // past 30000.
        int64_t deadline = 0;    // monotonic ms: quiet until then and the request ends
        int64_t lastChance = 0;  // a client dripping bytes still ends here
    };
    std::unordered_map<int, Connection> connections;
    const UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    const auto watch = [&](int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, fd, &event) == 0;
    };
    if (!epoll.valid() || !watch(listenSocket_.fd()) || !watch(wakeFd_.fd())) {
        log(LogLevel::ERROR, "{}: epoll set-up failed", options_.name);
        return;
    }
    // A parsed (or hopeless) request leaves the read set for a handler; an empty one just closes.
    const auto settle = [&](std::unordered_map<int, Connection>::iterator it) {
        Connection& c = it->second;
        ::epoll_ctl(epoll.fd(), EPOLL_CTL_DEL, it->first, nullptr);
        const auto status = c.parser.status();
        // Invalid requests go to a handler too, flagged in the job, so the client can get an error
        // answer; Empty ones are closed when the erase below destroys their socket.
        if (status == HttpRequestParser::Status::Complete || status == HttpRequestParser::Status::Invalid) {
            Exchange job{std::move(c.socket), std::move(c.parser.request()),
                         status == HttpRequestParser::Status::Invalid};
            job.request.remoteAddress = std::move(c.address);
            {
                std::lock_guard lock(jobsMutex_);
                jobs_.push_back(std::move(job));
            }
            jobsChanged_.notify_one();
        } else {
            openConnections_.fetch_sub(1);
        }
        connections.erase(it);
    };

    epoll_event events[64];
    int64_t nextSweep = monotonicMs() + 250;
    while (running_.load()) {
        const int count = ::epoll_wait(epoll.fd(), events, 64, 250);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            // The eventfd only breaks the wait. It is never read, and the loop condition then sees
            // running_ false.
            if (fd == wakeFd_.fd()) continue;
            if (fd == listenSocket_.fd()) {
                while (true) {
                    std::string address;
                    uint16_t peerPort = 0;
                    Socket socket = acceptTcp(fd, address, peerPort);
                    if (!socket.valid()) {
                        // Retry after an interrupt or a peer that gave up. Any other failure,
                        // including EAGAIN once the backlog is empty, ends this round.
                        if (errno == EINTR || errno == ECONNABORTED) continue;
                        if (errno == EMFILE || errno == ENFILE)
                            log(LogLevel::WARN, "{}: accept() failed (errno={})", options_.name, errno);
                        break;
                    }
                    if (openConnections_.load() >= options_.maxConnections) continue;  // closed at once
                    const int cfd = socket.fd();
                    // A socket that epoll cannot watch is closed at once, before it is counted.
                    if (!watch(cfd)) continue;
                    openConnections_.fetch_add(1);
                    const int64_t now = monotonicMs();
                    connections.emplace(cfd, Connection{std::move(socket), std::move(address), {},
                                                        now + options_.receiveTimeoutMs,
                                                        now + options_.requestTimeoutMs});
                }
                continue;
            }
            const auto it = connections.find(fd);
            if (it == connections.end()) continue;
            Connection& c = it->second;
            char buffer[16384];
            // Reads until the socket is drained or the parser has decided. End of stream or a hard
            // error calls finish, which always moves the status off NeedMore.
            while (c.parser.status() == HttpRequestParser::Status::NeedMore) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    c.parser.feed(std::string_view(buffer, static_cast<size_t>(n)));
                    c.deadline = std::min(monotonicMs() + options_.receiveTimeoutMs, c.lastChance);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    c.parser.finish();
                }
            }
            if (c.parser.status() != HttpRequestParser::Status::NeedMore) settle(it);
        }
        // The sweep runs at most every 250 ms, and epoll_wait's 250 ms timeout lets it run even
        // when no socket is active.
        if (const int64_t now = monotonicMs(); now >= nextSweep) {
            nextSweep = now + 250;
            for (auto it = connections.begin(); it != connections.end();) {
                // next is taken first because settle erases the current entry.
                const auto next = std::next(it);
                if (it->second.deadline <= now) {
                    // A timed-out connection is settled with whatever arrived: Empty if the
                    // request line never finished.
                    it->second.parser.finish();
                    settle(it);
                }
                it = next;
            }
        }
    }
    // Connections still being read close along with the map, so they leave the count here.
    openConnections_.fetch_sub(connections.size());
}

void HttpServer::handlerLoop() {
    while (true) {
        Exchange job;
        {
            std::unique_lock lock(jobsMutex_);
            jobsChanged_.wait(lock, [&] { return jobsClosed_ || !jobs_.empty(); });
            // Once the queue is closed, a handler returns without looking at it, since stop has
            // already emptied it.
            if (jobsClosed_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::string answer;
        try {
            // A thrown exception leaves the answer empty, so the peer gets no bytes before the
            // shutdown.
            answer = handler_(job);
        } catch (const std::exception& e) {
            log(LogLevel::ERROR, "{}: request {} failed: {}", options_.name, job.request.path, e.what());
        }
        if (job.socket.valid()) {
            sendAll(job.socket.fd(), answer, options_.receiveTimeoutMs);
            // Everything is sent: a plain close, so no unread request bytes turn it into a reset.
            ::shutdown(job.socket.fd(), SHUT_WR);
        }
        // The job's socket closes when job goes out of scope at the end of this pass.
        openConnections_.fetch_sub(1);
    }
}

}  // namespace Brimwell
