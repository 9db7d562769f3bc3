// The slice of CoreLocation the host uses: the coordinate value type.
#ifndef BREVANE_PLATFORM_CORELOCATION_H
#define BREVANE_PLATFORM_CORELOCATION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef double CLLocationDegrees;

typedef struct CLLocationCoordinate2D {
  CLLocationDegrees latitude;
  CLLocationDegrees longitude;
} CLLocationCoordinate2D;

#ifdef __cplusplus
}
#endif

#endif
