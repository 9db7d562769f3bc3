// Linked into a copy of the launcher: every change of the environment
// (setenv, unsetenv, putenv, clearenv) made while the process has more than
// one thread is reported on standard error as
// "env-guard: NAME changed while N threads run". Reading the environment is
// only safe while nobody changes it, and a launch starts threads that read it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Threads of this process, from the kernel's status file; no allocation.
int thread_count()
{
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  if (n <= 0)
    return -1;
  buffer[n] = 0;
  const char *line = strstr(buffer, "\nThreads:");
  return line == nullptr ? -1 : atoi(line + 9);
}

void check(const char *name)
{
  int threads = thread_count();
  if (threads == 1)
    return;
  char line[256];
  int n = snprintf(line, sizeof(line), "env-guard: %.100s changed while %d threads run\n", name, threads);
  if (n > 0)
    write(2, line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
}

template <typename F> F next(const char *symbol)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

} // namespace

extern "C" __attribute__((visibility("default"))) int setenv(const char *name, const char *value,
                                                             int overwrite) noexcept
{
  check(name);
  static auto real = next<int (*)(const char *, const char *, int)>("setenv");
  return real(name, value, overwrite);
}

extern "C" __attribute__((visibility("default"))) int unsetenv(const char *name) noexcept
{
  check(name);
  static auto real = next<int (*)(const char *)>("unsetenv");
  return real(name);
}

extern "C" __attribute__((visibility("default"))) int putenv(char *assignment) noexcept
{
  check(assignment);
  static auto real = next<int (*)(char *)>("putenv");
  return real(assignment);
}

extern "C" __attribute__((visibility("default"))) int clearenv(void) noexcept
{
  check("(all)");
  static auto real = next<int (*)(void)>("clearenv");
  return real();
}
