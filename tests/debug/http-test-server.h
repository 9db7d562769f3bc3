// A small HTTP/1.1 server on a loopback address for the URL session's and
// the tunnel's tests: one thread per connection, keep-alive, requests with a
// Content-Length body, and handlers that answer at once, stream, or stall.
#ifndef BREVANE_HTTP_TEST_SERVER_H
#define BREVANE_HTTP_TEST_SERVER_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// Accepts connections on one thread and serves each on a thread of its own, which cuts requests
// out of the byte stream, records them, and hands them to the handler together with an Exchange
// for the reply. Tests read the record while connections are still running, so both sides share
// one mutex. The constructor binds and starts accepting, so ok() tells whether the port is usable;
// stop() wakes the socket waits and joins the threads before the listener closes.
struct Request {
  std::string method;
  std::string target;                         // path and query
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  // The value of one query parameter, or "" when absent.
  std::string query(const std::string &name) const
  {
    size_t q = target.find('?');
    if (q == std::string::npos)
      return "";
    std::string rest = target.substr(q + 1);
    size_t start = 0;
    // For "id=2&pid=7" and name "pid", the first pair ends at 4, the second spans 5 to 10 and
    // yields "7". Without a match, start becomes 11, past the size of 10, and the loop ends.
    while (start <= rest.size()) {
      size_t end = rest.find('&', start);
      if (end == std::string::npos)
        end = rest.size();
      std::string pair = rest.substr(start, end - start);
      size_t eq = pair.find('=');
      // With no '=', eq is npos and the whole pair is compared as the name, so a bare parameter
      // gives "", just like an absent one. Values are returned undecoded.
      if (pair.substr(0, eq) == name)
        return eq == std::string::npos ? "" : pair.substr(eq + 1);
      start = end + 1;
    }
    return "";
  }
};

// One accepted connection, as a handler sees it.
class Exchange {
public:
  explicit Exchange(int fd) : fd_(fd) {}
  bool write(const std::string &bytes)
  {
    size_t done = 0;
    while (done < bytes.size()) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a departed peer
      // into an error return; otherwise SIGPIPE could end the test process.
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // A whole response with a Content-Length.
  bool respond(int status, const std::string &body = "", const std::string &extra_headers = "")
  {
    // Each extra header must bring its own "\r\n", since the blank line that ends the head follows
    // directly.
    return write("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n" + extra_headers + "\r\n" + body);
  }
  // Headers for a body that runs until the connection closes.
  bool start_stream(int status = 200)
  {
    // Without a Content-Length only the close marks the end of the body, so serve() must not wait
    // for another request here.
    close_after_ = true;
    return write("HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n\r\n");
  }
  // Ends the connection after this exchange.
  void close_after() { close_after_ = true; }
  bool closing() const { return close_after_; }
  int fd() const { return fd_; }

private:
  // Borrowed: serve() closes it.
  int fd_;
  bool close_after_ = false;
};

using Handler = std::function<void(const Request &, Exchange &)>;

class Server {
public:
  // `address` is an IPv4 loopback address; `port` 0 lets the system pick.
  explicit Server(Handler handler, const char *address = "127.0.0.1", uint16_t port = 0) : handler_(std::move(handler))
  {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    // On failure no acceptor thread starts and the port stays 0.
    if (bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(listener_, 64) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t length = sizeof(sa);
    // Reads back the port the system picked when 0 was asked for.
    getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() { stop(); }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  bool ok() const { return listener_ != -1; }
  uint16_t port() const { return port_; }
  bool stopping() const { return stopping_; }

  void stop()
  {
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (stopping_.exchange(true))
      return;
    // Wakes the blocked accept(). The descriptor is closed only after the joins, so its number
    // cannot be reused while the acceptor still uses it.
    if (listener_ != -1)
      shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable())
      acceptor_.join();
    {
      // Only shut down here, because serve() closes its own descriptor. The lock must be released
      // before the joins, as each worker takes it on its way out.
      std::lock_guard<std::mutex> guard(lock_);
      for (int fd : open_)
        shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    // The acceptor has been joined, so workers_ can no longer grow and needs no lock.
    for (auto &t : workers_)
      t.join();
    if (listener_ != -1)
      close(listener_);
    listener_ = -1;
  }

  std::vector<Request> requests()
  {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  // Waits (at most `ms`) until `predicate` holds over the requests so far.
  bool wait_for(const std::function<bool(const std::vector<Request> &)> &predicate, int ms = 10000)
  {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate runs with lock_ held, so it must not call requests(). On timeout the result is
    // its last evaluation.
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return predicate(requests_); });
  }
  int max_in_flight() const { return max_in_flight_; }
  int connections() const { return connections_; }

private:
  void accept_loop()
  {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd == -1) {
        if (stopping_)
          return;
        if (errno == EINTR)
          continue;
        return;
      }
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) {
        close(fd);
        return;
      }
      connections_++;
      open_.insert(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until `buffer` holds at least `size` bytes, or fails.
  static bool fill(int fd, std::string &buffer, size_t size)
  {
    // Bytes that arrived along with the head count too; a size of 0 returns without reading.
    while (buffer.size() < size) {
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0)
        return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd)
  {
    std::string buffer;
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
          goto done;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      Request request;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "GET /download?id=2 HTTP/1.1", s1 is 3 and s2 is 18, so the target is the 14
      // characters from position 4.
      size_t s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
      request.method = first.substr(0, s1);
      request.target = first.substr(s1 + 1, s2 - s1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos)
          next = head.size();
        std::string line = head.substr(pos, next - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto &c : name)
            c = static_cast<char>(tolower(c));
          size_t v = line.find_first_not_of(' ', colon + 1);
          // A repeated header keeps its last value.
          request.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = next + 2;
      }
      size_t length = 0;
      if (request.headers.count("content-length"))
        length = std::stoul(request.headers["content-length"]);
      if (!fill(fd, buffer, length))
        goto done;
      request.body = buffer.substr(0, length);
      // Whatever follows the body is the start of the next request on this connection and stays in
      // the buffer.
      buffer.erase(0, length);
      {
        // Recorded before the handler runs, so wait_for() sees a request even while its handler
        // still streams or stalls.
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        in_flight_++;
        if (in_flight_ > max_in_flight_)
          max_in_flight_ = in_flight_;
      }
      changed_.notify_all();
      Exchange exchange(fd);
      // Called without the lock, so handlers of different connections overlap and may themselves
      // call requests().
      handler_(request, exchange);
      {
        std::lock_guard<std::mutex> guard(lock_);
        in_flight_--;
      }
      if (exchange.closing())
        break;
    }
  done:
    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // has since been reused.
    std::lock_guard<std::mutex> guard(lock_);
    open_.erase(fd);
    close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Atomic because handlers poll it through stopping() without the lock.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::set<int> open_;
  std::vector<Request> requests_;
  int in_flight_ = 0;
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> connections_{0};
};

// Sleeps in small steps until `server` stops or `ms` have passed; for
// handlers that stall.
inline void stall(const Server &server, int ms)
{
  // An `ms` of 25 takes three sleeps, 0 takes none. The short steps let stop() join a stalled
  // handler soon.
  for (int waited = 0; waited < ms && !server.stopping(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace httptest

#endif
