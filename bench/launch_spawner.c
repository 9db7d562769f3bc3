/* launch_spawner PROGRAM [ARGS...]: runs the program as a child of its own
 * and writes the child's peak resident memory, in kilobytes, to descriptor 3.
 *
 * A process's peak resident memory never falls below that of the process it
 * was started from (the high-water mark survives fork and exec), so the
 * launch benchmark, with its C++ runtime, would raise the figure of every
 * small subject to its own. This program is linked statically and is smaller
 * than any subject, so the figure is the subject's own. Its exit status is
 * the child's (128 + the signal when the child was killed). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
  if (argc < 2 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0)
    return 126;
  pid_t pid = fork();
  if (pid < 0)
    return 126;
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  dprintf(3, "%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
