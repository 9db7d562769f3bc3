// A library opened at run time that brings a category: it gives a class the
// bridge tests define a method of another encoding than the class's own.
#import <Foundation/Foundation.h>

struct FrameCategoryWide {
  double a, b, c, d;
};

@interface FrameCategoryHost : NSObject
@end

@interface FrameCategoryHost (Wider)
- (void)take:(struct FrameCategoryWide)value;
@end

@implementation FrameCategoryHost (Wider)
- (void)take:(struct FrameCategoryWide)value
{
}
@end
