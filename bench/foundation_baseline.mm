// An empty program linked like the launcher (Foundation, the Objective-C
// runtime, Mono): the start-up cost of the platform's libraries alone, which
// the device's shared system libraries do not charge to each process.
#import <Foundation/Foundation.h>
#include <stdio.h>

int main()
{
  printf("ready\n");
  return 0;
}
