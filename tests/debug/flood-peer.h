// A hostile HTTP peer's body: as many bytes as the client lets it send, in
// a pattern the reader can check, until told to stop or a cap is reached.
// A client without back-pressure takes everything; one with it stalls the
// peer once its buffers are full.
#ifndef BREVANE_FLOOD_PEER_H
#define BREVANE_FLOOD_PEER_H

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace floodtest {

// The byte at offset `at` of every flood.
inline char pattern_byte(uint64_t at)
{
  return static_cast<char>(at % 251);
}

// Whether `bytes`, read at offset `at` of a flood, are what was sent.
inline bool matches_pattern(const char *bytes, size_t length, uint64_t at)
{
  for (size_t i = 0; i < length; i++)
    if (bytes[i] != pattern_byte(at + i))
      return false;
  return true;
}

struct Flood {
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false}; // the peer stopped sending, for any reason
  uint64_t cap = 96ull << 20;     // what a client without bounds takes at once

  // Sends the pattern on `fd` until stopped, capped or cut off.
  void run(int fd)
  {
    char chunk[65536];
    while (!stop && sent < cap) {
      uint64_t at = sent;
      for (size_t i = 0; i < sizeof(chunk); i++)
        chunk[i] = pattern_byte(at + i);
      size_t done = 0;
      while (done < sizeof(chunk) && !stop) {
        ssize_t n = send(fd, chunk + done, sizeof(chunk) - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<size_t>(n);
          sent += static_cast<uint64_t>(n);
        } else if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
          struct pollfd ready = {fd, POLLOUT, 0};
          poll(&ready, 1, 20);
        } else {
          ended = true;
          return;
        }
      }
    }
    ended = true;
  }

  // Waits until the peer has sent nothing for `quiet_ms`, has reached its
  // cap, or `limit_ms` have passed; returns whether it stalled below the cap.
  bool wait_for_stall(int quiet_ms = 500, int limit_ms = 15000)
  {
    auto start = std::chrono::steady_clock::now();
    uint64_t last = sent;
    auto last_change = start;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now = std::chrono::steady_clock::now();
      uint64_t current = sent;
      if (current >= cap || ended)
        return false;
      if (current != last) {
        last = current;
        last_change = now;
      } else if (now - last_change >= std::chrono::milliseconds(quiet_ms)) {
        return true;
      }
      if (now - start >= std::chrono::milliseconds(limit_ms))
        return false;
    }
  }
};

// What the client's socket buffers, curl's buffer and the session's
// bounded backlog can hold together on loopback: far below the cap.
constexpr uint64_t held_bytes_bound = 32ull << 20;

} // namespace floodtest

#endif
