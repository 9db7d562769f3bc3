/* A bare C program: the process start every subject of the launch
 * benchmark pays. */
#include <stdio.h>

int main(void)
{
  puts("ready");
  return 0;
}
