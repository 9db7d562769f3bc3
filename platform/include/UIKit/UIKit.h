// The slice of UIKit the host uses: the memory-warning notification name,
// and the geometry value types with the NSValue factories and getters that
// box them.
#ifndef BREVANE_PLATFORM_UIKIT_H
#define BREVANE_PLATFORM_UIKIT_H

#import <Foundation/Foundation.h>

#include <CoreGraphics/CoreGraphics.h>

#ifdef __cplusplus
extern "C" {
#endif

extern NSString *const UIApplicationDidReceiveMemoryWarningNotification;

typedef struct UIEdgeInsets {
  CGFloat top, left, bottom, right;
} UIEdgeInsets;

typedef struct NSDirectionalEdgeInsets {
  CGFloat top, leading, bottom, trailing;
} NSDirectionalEdgeInsets;

typedef struct UIOffset {
  CGFloat horizontal, vertical;
} UIOffset;

#ifdef __cplusplus
}
#endif

// A getter sent to an NSValue that holds another type raises
// NSInvalidArgumentException instead of copying a value of the wrong size.
@interface NSValue (UIGeometryKeyedCodingAdditions)
+ (NSValue *)valueWithCGPoint:(CGPoint)point;
+ (NSValue *)valueWithCGVector:(CGVector)vector;
+ (NSValue *)valueWithCGSize:(CGSize)size;
+ (NSValue *)valueWithCGRect:(CGRect)rect;
+ (NSValue *)valueWithCGAffineTransform:(CGAffineTransform)transform;
+ (NSValue *)valueWithUIEdgeInsets:(UIEdgeInsets)insets;
+ (NSValue *)valueWithDirectionalEdgeInsets:(NSDirectionalEdgeInsets)insets;
+ (NSValue *)valueWithUIOffset:(UIOffset)offset;
- (CGPoint)CGPointValue;
- (CGVector)CGVectorValue;
- (CGSize)CGSizeValue;
- (CGRect)CGRectValue;
- (CGAffineTransform)CGAffineTransformValue;
- (UIEdgeInsets)UIEdgeInsetsValue;
- (NSDirectionalEdgeInsets)directionalEdgeInsetsValue;
- (UIOffset)UIOffsetValue;
@end

#endif
