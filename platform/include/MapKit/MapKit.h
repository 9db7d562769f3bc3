// The slice of MapKit the host uses: the coordinate span and the NSValue
// factories and getters for map geometry.
#ifndef BREVANE_PLATFORM_MAPKIT_H
#define BREVANE_PLATFORM_MAPKIT_H

#import <Foundation/Foundation.h>

#include <CoreLocation/CoreLocation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MKCoordinateSpan {
  CLLocationDegrees latitudeDelta;
  CLLocationDegrees longitudeDelta;
} MKCoordinateSpan;

#ifdef __cplusplus
}
#endif

@interface NSValue (MKGeometryExtensions)
+ (NSValue *)valueWithMKCoordinate:(CLLocationCoordinate2D)coordinate;
+ (NSValue *)valueWithMKCoordinateSpan:(MKCoordinateSpan)span;
- (CLLocationCoordinate2D)MKCoordinateValue;
- (MKCoordinateSpan)MKCoordinateSpanValue;
@end

#endif
