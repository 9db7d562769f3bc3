// The slice of QuartzCore the host uses: the 3D transform and its NSValue
// factory and getter.
#ifndef BREVANE_PLATFORM_QUARTZCORE_H
#define BREVANE_PLATFORM_QUARTZCORE_H

#import <Foundation/Foundation.h>

#include <CoreGraphics/CoreGraphics.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CATransform3D {
  CGFloat m11, m12, m13, m14;
  CGFloat m21, m22, m23, m24;
  CGFloat m31, m32, m33, m34;
  CGFloat m41, m42, m43, m44;
} CATransform3D;

#ifdef __cplusplus
}
#endif

@interface NSValue (CATransform3DAdditions)
+ (NSValue *)valueWithCATransform3D:(CATransform3D)transform;
- (CATransform3D)CATransform3DValue;
@end

#endif
