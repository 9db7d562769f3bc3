// The least Foundation use the launcher makes before Mono starts, linked
// with Foundation and the Objective-C runtime alone: a pool, the main
// bundle, a detached NSThread, the default notification center. With the
// stock mono command (and less a bare process start, which both pay) it is
// the floor of the launch: what is GNUstep's and not the launcher's.
#import <Foundation/Foundation.h>
#include <stdio.h>

@interface FloorThread : NSObject
- (void)run:(id)argument;
@end

@implementation FloorThread
- (void)run:(id)argument
{
}
@end

int main()
{
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  [NSBundle mainBundle];
  FloorThread *target = [[FloorThread alloc] init];
  [NSThread detachNewThreadSelector:@selector(run:) toTarget:target withObject:nil];
  [target release];
  [NSNotificationCenter defaultCenter];
  printf("ready\n");
  fflush(stdout);
  [pool drain];
  return 0;
}
