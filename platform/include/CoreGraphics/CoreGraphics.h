// The slice of CoreGraphics the host uses: the geometry value types that
// travel boxed in NSValue. Named structure tags give them readable type
// encodings ("{CGPoint=dd}").
#ifndef BREVANE_PLATFORM_COREGRAPHICS_H
#define BREVANE_PLATFORM_COREGRAPHICS_H

#import <Foundation/Foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CGPoint {
  CGFloat x;
  CGFloat y;
} CGPoint;

typedef struct CGSize {
  CGFloat width;
  CGFloat height;
} CGSize;

typedef struct CGRect {
  CGPoint origin;
  CGSize size;
} CGRect;

typedef struct CGVector {
  CGFloat dx;
  CGFloat dy;
} CGVector;

typedef struct CGAffineTransform {
  CGFloat a, b, c, d;
  CGFloat tx, ty;
} CGAffineTransform;

#ifdef __cplusplus
}
#endif

#endif
