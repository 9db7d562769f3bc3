// The NSValue factories and getters of the platform value types: each value
// comes back as it went in, a value of the same layout under another name is
// accepted, and a getter refuses a value of another layout.
#import <Foundation/Foundation.h>
#import <SceneKit/SceneKit.h>
#import <UIKit/UIKit.h>

#include <gtest/gtest.h>

#include <string>

TEST(NSValueGeometry, ValuesComeBackAsTheyWentIn)
{
  @autoreleasepool {
    CGRect rect = [[NSValue valueWithCGRect:{{1, 2}, {3, 4}}] CGRectValue];
    EXPECT_EQ(rect.origin.x, 1);
    EXPECT_EQ(rect.origin.y, 2);
    EXPECT_EQ(rect.size.width, 3);
    EXPECT_EQ(rect.size.height, 4);

    NSValue *vector = [NSValue valueWithSCNVector3:{1, 2, 3}];
    EXPECT_STREQ([vector objCType], "{SCNVector3=fff}");
    EXPECT_EQ([vector SCNVector3Value].z, 3);

    NSValue *insets = [NSValue valueWithUIEdgeInsets:{1, 2, 3, 4}];
    EXPECT_EQ([insets UIEdgeInsetsValue].right, 4);
    NSValue *same = [NSValue valueWithUIEdgeInsets:{1, 2, 3, 4}];
    EXPECT_TRUE([insets isEqual:same]);
  }
}

TEST(NSValueGeometry, ASameLayoutUnderAnotherNameIsAccepted)
{
  @autoreleasepool {
    CGPoint point = [[NSValue valueWithCGSize:{5, 6}] CGPointValue];
    EXPECT_EQ(point.x, 5);
    EXPECT_EQ(point.y, 6);
  }
}

TEST(NSValueGeometry, AGetterOfAnotherLayoutRaises)
{
  @autoreleasepool {
    NSValue *point = [NSValue valueWithCGPoint:{1, 2}];
    std::string reason;
    @try {
      [point CGRectValue];
    } @catch (NSException *e) {
      reason = std::string([[e name] UTF8String]) + ": " + [[e reason] UTF8String];
    }
    EXPECT_EQ(reason, std::string("NSInvalidArgumentException: -[NSValue CGRectValue]: the value holds '") +
                          [point objCType] + "', not '{CGRect={CGPoint=dd}{CGSize=dd}}'");
  }
}
