/* The platform value types that cross as NSValues: one row per type, for
 * the NSValue factories and getters of the platform layer and the host's
 * converters to and from the managed structures.
 *
 * X(name, Type, getter, factory, managed)
 *   name     the converters' suffix (brevane_nsvalue_to_<name>, ...)
 *   Type     the C structure
 *   getter   NSValue's getter selector
 *   factory  NSValue's class factory selector, without its colon
 *   managed  the managed type's full name
 *
 * One list per framework category that declares the accessors, so that the
 * platform layer can define each category from its own list. The framework
 * headers that declare the types are the includer's to import. */
#ifndef BREVANE_PLATFORM_VALUE_TYPES_H
#define BREVANE_PLATFORM_VALUE_TYPES_H

/* Foundation's own: NSValue (NSValueRangeExtensions). */
#define PLATFORM_FOUNDATION_VALUE_TYPES(X) X(nsrange, NSRange, rangeValue, valueWithRange, "Foundation.NSRange")

/* NSValue (UIGeometryKeyedCodingAdditions) */
#define PLATFORM_UIKIT_VALUE_TYPES(X)                                                                                  \
  X(cgpoint, CGPoint, CGPointValue, valueWithCGPoint, "CoreGraphics.CGPoint")                                          \
  X(cgvector, CGVector, CGVectorValue, valueWithCGVector, "CoreGraphics.CGVector")                                     \
  X(cgsize, CGSize, CGSizeValue, valueWithCGSize, "CoreGraphics.CGSize")                                               \
  X(cgrect, CGRect, CGRectValue, valueWithCGRect, "CoreGraphics.CGRect")                                               \
  X(cgaffinetransform, CGAffineTransform, CGAffineTransformValue, valueWithCGAffineTransform,                          \
    "CoreGraphics.CGAffineTransform")                                                                                  \
  X(uiedgeinsets, UIEdgeInsets, UIEdgeInsetsValue, valueWithUIEdgeInsets, "UIKit.UIEdgeInsets")                        \
  X(nsdirectionaledgeinsets, NSDirectionalEdgeInsets, directionalEdgeInsetsValue, valueWithDirectionalEdgeInsets,      \
    "UIKit.NSDirectionalEdgeInsets")                                                                                   \
  X(uioffset, UIOffset, UIOffsetValue, valueWithUIOffset, "UIKit.UIOffset")

/* NSValue (CATransform3DAdditions) */
#define PLATFORM_QUARTZCORE_VALUE_TYPES(X)                                                                             \
  X(catransform3d, CATransform3D, CATransform3DValue, valueWithCATransform3D, "CoreAnimation.CATransform3D")

/* NSValue (MKGeometryExtensions) */
#define PLATFORM_MAPKIT_VALUE_TYPES(X)                                                                                 \
  X(cllocationcoordinate2d, CLLocationCoordinate2D, MKCoordinateValue, valueWithMKCoordinate,                          \
    "CoreLocation.CLLocationCoordinate2D")                                                                             \
  X(mkcoordinatespan, MKCoordinateSpan, MKCoordinateSpanValue, valueWithMKCoordinateSpan, "MapKit.MKCoordinateSpan")

/* NSValue (NSValueCMTimeExtensions) */
#define PLATFORM_COREMEDIA_VALUE_TYPES(X)                                                                              \
  X(cmtime, CMTime, CMTimeValue, valueWithCMTime, "CoreMedia.CMTime")                                                  \
  X(cmtimerange, CMTimeRange, CMTimeRangeValue, valueWithCMTimeRange, "CoreMedia.CMTimeRange")                         \
  X(cmtimemapping, CMTimeMapping, CMTimeMappingValue, valueWithCMTimeMapping, "CoreMedia.CMTimeMapping")

/* NSValue (SceneKitAdditions) */
#define PLATFORM_SCENEKIT_VALUE_TYPES(X)                                                                               \
  X(scnvector3, SCNVector3, SCNVector3Value, valueWithSCNVector3, "SceneKit.SCNVector3")                               \
  X(scnvector4, SCNVector4, SCNVector4Value, valueWithSCNVector4, "SceneKit.SCNVector4")                               \
  X(scnmatrix4, SCNMatrix4, SCNMatrix4Value, valueWithSCNMatrix4, "SceneKit.SCNMatrix4")

/* Every value type. */
#define PLATFORM_VALUE_TYPES(X)                                                                                        \
  PLATFORM_FOUNDATION_VALUE_TYPES(X)                                                                                   \
  PLATFORM_UIKIT_VALUE_TYPES(X)                                                                                        \
  PLATFORM_QUARTZCORE_VALUE_TYPES(X)                                                                                   \
  PLATFORM_MAPKIT_VALUE_TYPES(X)                                                                                       \
  PLATFORM_COREMEDIA_VALUE_TYPES(X)                                                                                    \
  PLATFORM_SCENEKIT_VALUE_TYPES(X)

#endif
