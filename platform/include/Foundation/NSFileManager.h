/* Apple's URL form of the standard-folder search over GNUstep Base's
 * NSFileManager.h, which only has the path function and a single-URL method. */
#ifndef BREVANE_PLATFORM_NSFILEMANAGER_H
#define BREVANE_PLATFORM_NSFILEMANAGER_H

#include_next <Foundation/NSFileManager.h>

@interface NSFileManager (BrevanePlatformURLs)
/* The folder's file URLs in the given domains, most specific domain first; an
 * empty array when there is none. Autoreleased; safe on any thread. */
- (NSArray *)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domainMask;
@end

#endif
