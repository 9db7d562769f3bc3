// An empty program linked like the launcher (Foundation, the Objective-C
// runtime, Mono) that starts Foundation as every program using it must (the
// launcher's main pushes an autorelease pool first thing): the platform's
// own start-up cost, which the device's shared system libraries do not
// charge to each process. Foundation's first use loads every character-set
// converter of the C library, 30 modules, whichever class is used first.
#import <Foundation/Foundation.h>
#include <stdio.h>

int main()
{
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  [pool drain];
  printf("ready\n");
  return 0;
}
