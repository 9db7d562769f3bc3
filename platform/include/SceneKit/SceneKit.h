// The slice of SceneKit the host uses: the vector and matrix value types
// (single precision, as on the device) and their NSValue factories and
// getters.
#ifndef BREVANE_PLATFORM_SCENEKIT_H
#define BREVANE_PLATFORM_SCENEKIT_H

#import <Foundation/Foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SCNVector3 {
  float x, y, z;
} SCNVector3;

typedef struct SCNVector4 {
  float x, y, z, w;
} SCNVector4;

typedef struct SCNMatrix4 {
  float m11, m12, m13, m14;
  float m21, m22, m23, m24;
  float m31, m32, m33, m34;
  float m41, m42, m43, m44;
} SCNMatrix4;

#ifdef __cplusplus
}
#endif

@interface NSValue (SceneKitAdditions)
+ (NSValue *)valueWithSCNVector3:(SCNVector3)vector;
+ (NSValue *)valueWithSCNVector4:(SCNVector4)vector;
+ (NSValue *)valueWithSCNMatrix4:(SCNMatrix4)matrix;
- (SCNVector3)SCNVector3Value;
- (SCNVector4)SCNVector4Value;
- (SCNMatrix4)SCNMatrix4Value;
@end

#endif
