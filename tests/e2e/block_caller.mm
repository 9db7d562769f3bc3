// Linked into a copy of the launcher for the methods tests: native code that
// hands real blocks to exported managed methods and runs the blocks that
// managed methods return.
#import <Foundation/Foundation.h>

#include "blocks.h"

// The exported methods of the test app's Counter that this code messages.
@interface NSObject (BlockCallerTarget)
- (int)each:(void (^)(int))action count:(int)count;
- (int (^)(int))multiplier:(int)factor;
@end

@interface BlockCaller : NSObject
@end

@implementation BlockCaller
// The sum of the squares of the indexes the managed method passes to the
// block, or what it answers for a nil block.
+ (int)sumOfSquaresFrom:(id)target count:(int)count
{
  __block int sum = 0;
  int answer = [target
       each:^(int i) {
         sum += i * i;
       }
      count:count];
  return answer < 0 ? answer : sum;
}

+ (int)nilBlockTo:(id)target
{
  return [target each:nil count:3];
}

// The returned block is the caller's to release.
+ (int)multiplierOf:(id)target factor:(int)factor applyTo:(int)value
{
  int (^multiply)(int) = [target multiplier:factor];
  int result = multiply(value);
  brevane_block_release(reinterpret_cast<void *>(multiply));
  return result;
}
@end
