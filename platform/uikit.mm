// UIKit constants the host observes.
#import <UIKit/UIKit.h>

#include "platform-export.h"

PLATFORM_API NSString *const UIApplicationDidReceiveMemoryWarningNotification =
    @"UIApplicationDidReceiveMemoryWarningNotification";
