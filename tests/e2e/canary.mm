// Linked into a copy of the launcher for the object-lifetime tests: an object
// whose deallocations are counted, so a test can see a native object go away
// by associating a canary with it.
#import <Foundation/Foundation.h>

#include <atomic>

#include "brevane.h"

static std::atomic<int> canary_deallocs{0};

@interface BridgeTestCanary : NSObject
@end

@implementation BridgeTestCanary
- (void)dealloc
{
  canary_deallocs++;
  [super dealloc];
}
@end

BREVANE_API int bridge_test_canary_deallocs(void)
{
  return canary_deallocs.load();
}
