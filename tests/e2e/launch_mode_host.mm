// A launcher whose main passes the launch mode named by the environment
// variable LAUNCH_MODE to brevane_main and prints the result: the
// embedding and invalid-mode paths, which the app launcher never takes.
#include <stdio.h>
#include <stdlib.h>

#include "brevane.h"

int main(int argc, char **argv)
{
  const char *mode = getenv("LAUNCH_MODE");
  int32_t rv = brevane_main(argc, argv, mode != nullptr ? atoi(mode) : LaunchModeApp);
  printf("result=%d\n", rv);
  return 0;
}
