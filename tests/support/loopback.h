// Loopback sockets for the tests of the debug connection: an address, a free
// port and a connect that waits for a listener still starting.
#ifndef BREVANE_TEST_LOOPBACK_H
#define BREVANE_TEST_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

inline struct sockaddr_in loopback(uint16_t port)
{
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port nobody listens on now (the system picked it for a socket
// that is closed again).
inline uint16_t free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = loopback(0);
  bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Connects to a loopback listener, retrying for 1.5 s while it is not up
// yet; -1 if it never comes.
inline int connect_to_loopback(uint16_t port)
{
  for (int tries = 0; tries < 300; tries++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0)
      return fd;
    close(fd);
    usleep(5000);
  }
  return -1;
}

} // namespace testsupport

#endif
