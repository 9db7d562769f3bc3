// The test class of the typed-wrapper tests (see simd-tester.h), the record
// of the last message's argument lanes, and the messages that raise.
#include "simd-tester.h"

#include <vector>

#include "brevane.h"

static std::vector<double> recorded;
static int last_marker;

void simdtest_begin(int marker)
{
  last_marker = marker;
  recorded.clear();
}

void simdtest_push(double lane)
{
  recorded.push_back(lane);
}

int simdtest_current_marker(void)
{
  return last_marker;
}

double simdtest_sum(void)
{
  double s = 7;
  for (double lane : recorded)
    s += lane;
  return s;
}

// The lanes the last test message recorded: copies at most `capacity`,
// returns how many there are.
BREVANE_API int simdtest_recorded(double *lanes, int capacity)
{
  for (int i = 0; i < capacity && i < static_cast<int>(recorded.size()); i++)
    lanes[i] = recorded[i];
  return static_cast<int>(recorded.size());
}

BREVANE_API int simdtest_marker(void)
{
  return last_marker;
}

@implementation SimdTester
- (vector_float3)same:(vector_float3)v
{
  return v;
}

- (void *)raise:(void *)arg
{
  @throw [NSException exceptionWithName:@"TypedWrapperTest" reason:@"raised by raise:" userInfo:nil];
}

- (void *)raiseVector3:(vector_float3)v
{
  @throw [NSException exceptionWithName:@"TypedWrapperTest" reason:@"raised by raiseVector3:" userInfo:nil];
}

- (float)raiseFloat
{
  @throw [NSException exceptionWithName:@"TypedWrapperTest" reason:@"raised by raiseFloat" userInfo:nil];
}
@end

@implementation SimdTesterSub
@end
