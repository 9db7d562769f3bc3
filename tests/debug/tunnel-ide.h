// The IDE's side of the HTTP tunnel for the tests: an HTTP peer on a
// loopback address that accepts downloads, streams bytes into them and
// collects the numbered uploads.
#ifndef BREVANE_TUNNEL_IDE_H
#define BREVANE_TUNNEL_IDE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http-test-server.h"

namespace httptest {

// The IDE's side of the tunnel: accepts downloads (after `delay_ms`, with
// `status`), streams what the test queues for a connection id, and collects
// uploads by connection id and upload number.
class TunnelIde {
public:
  explicit TunnelIde(const char *address = "127.0.0.1", uint16_t port = 0, int status = 200, int delay_ms = 0)
      : status_(status), delay_ms_(delay_ms),
        server_([this](const Request &r, Exchange &x) { handle(r, x); }, address, port)
  {
  }
  ~TunnelIde() { stop(); }

  void stop()
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
    server_.stop();
  }
  bool ok() const { return server_.ok(); }
  uint16_t port() const { return server_.port(); }
  httptest::Server &server() { return server_; }

  // Bytes for the download of connection `id`.
  void send(int id, const std::string &bytes)
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      outgoing_[id].push_back(bytes);
    }
    changed_.notify_all();
  }
  // Ends the download of connection `id`.
  void end(int id)
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ended_[id] = true;
    }
    changed_.notify_all();
  }
  // The downloads seen so far, in arrival order.
  std::vector<Request> downloads()
  {
    std::vector<Request> out;
    for (auto &r : server_.requests())
      if (r.path() == "/download")
        out.push_back(r);
    return out;
  }
  bool wait_downloads(size_t n, int ms = 10000)
  {
    return server_.wait_for(
        [n](const std::vector<Request> &all) {
          return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                   [](const Request &r) { return r.path() == "/download"; })) >= n;
        },
        ms);
  }
  // Upload bodies of connection `id`, ordered by their number.
  std::vector<std::pair<int, std::string>> uploads(int id)
  {
    std::vector<std::pair<int, std::string>> out;
    for (auto &r : server_.requests())
      if (r.path() == "/upload" && std::stoi(r.query("id")) == id)
        out.emplace_back(std::stoi(r.query("upload-id")), r.body);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits (at most `ms`) for upload `number` of connection `id`; a bridge to
  // a TCP client takes the uploads one by one in their order.
  bool upload(int id, int number, std::string &body, int ms)
  {
    const std::string wanted_id = std::to_string(id), wanted_number = std::to_string(number);
    auto matches = [&](const Request &r) {
      return r.path() == "/upload" && r.query("id") == wanted_id && r.query("upload-id") == wanted_number;
    };
    if (!server_.wait_for([&](const std::vector<Request> &all) { return std::any_of(all.begin(), all.end(), matches); },
                          ms))
      return false;
    for (auto &r : server_.requests())
      if (matches(r)) {
        body = r.body;
        return true;
      }
    return false;
  }
  // Waits until the uploads of `id`, in order, hold at least `size` bytes.
  std::string received(int id, size_t size, int ms = 10000)
  {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      all.clear();
      for (auto &u : uploads(id))
        all += u.second;
      if (all.size() >= size || std::chrono::steady_clock::now() > deadline)
        return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

private:
  void handle(const Request &r, Exchange &x)
  {
    if (r.path() == "/upload") {
      x.respond(200);
      return;
    }
    if (r.path() != "/download") {
      x.respond(400);
      return;
    }
    httptest::stall(server_, delay_ms_);
    if (status_ != 200) {
      x.respond(status_, "no");
      x.close_after();
      return;
    }
    int id = std::stoi(r.query("id"));
    x.start_stream();
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return stopped_ || ended_[id] || !outgoing_[id].empty(); });
      if (stopped_ || (ended_[id] && outgoing_[id].empty()))
        return;
      std::string bytes = outgoing_[id].front();
      outgoing_[id].pop_front();
      guard.unlock();
      x.write(bytes);
      guard.lock();
    }
  }

  int status_;
  int delay_ms_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int, std::deque<std::string>> outgoing_;
  std::map<int, bool> ended_;
  bool stopped_ = false;
  httptest::Server server_;
};

} // namespace httptest

#endif
