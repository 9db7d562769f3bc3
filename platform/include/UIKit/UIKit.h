// The slice of UIKit the host uses: the memory-warning notification name.
#ifndef BREVANE_PLATFORM_UIKIT_H
#define BREVANE_PLATFORM_UIKIT_H

#import <Foundation/Foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

extern NSString *const UIApplicationDidReceiveMemoryWarningNotification;

#ifdef __cplusplus
}
#endif

#endif
