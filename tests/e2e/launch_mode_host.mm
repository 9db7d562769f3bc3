// A launcher whose main passes the launch mode named by the environment
// variable LAUNCH_MODE to brevane_main and prints the result: the
// embedding, extension and invalid-mode paths, which the app launcher never
// takes. With EXTENSION_MAIN set, an extension entry point is installed;
// with EMBED_TWICE set, the embedding entry point is called twice instead.
#include <stdio.h>
#include <stdlib.h>

#include "brevane.h"

static int32_t extension_main(int32_t argc, char **argv)
{
  printf("extension main argc=%d\n", argc);
  return 5;
}

BREVANE_API void brevane_initialize_embedded(void);

int main(int argc, char **argv)
{
  if (getenv("EMBED_TWICE") != nullptr) {
    brevane_initialize_embedded();
    brevane_initialize_embedded(); // does nothing
    printf("embedded twice\n");
    return 0;
  }
  if (getenv("EXTENSION_MAIN") != nullptr)
    brevane_extension_main = extension_main;
  const char *mode = getenv("LAUNCH_MODE");
  int32_t rv = brevane_main(argc, argv, mode != nullptr ? atoi(mode) : LaunchModeApp);
  printf("result=%d\n", rv);
  return 0;
}
