// The slice of AVFoundation the host uses: the NSValue factories and getters
// for the time value types.
#ifndef BREVANE_PLATFORM_AVFOUNDATION_H
#define BREVANE_PLATFORM_AVFOUNDATION_H

#import <Foundation/Foundation.h>

#include <CoreMedia/CoreMedia.h>

@interface NSValue (NSValueCMTimeExtensions)
+ (NSValue *)valueWithCMTime:(CMTime)time;
+ (NSValue *)valueWithCMTimeRange:(CMTimeRange)timeRange;
+ (NSValue *)valueWithCMTimeMapping:(CMTimeMapping)timeMapping;
- (CMTime)CMTimeValue;
- (CMTimeRange)CMTimeRangeValue;
- (CMTimeMapping)CMTimeMappingValue;
@end

#endif
