// Localized string formatting for the managed class library, reached by
// platform invocation: [NSString localizedStringWithFormat:] with 0 to 9
// pointer-sized arguments passed, in order, as its variadic arguments (objects
// for "%@", integers for the integer conversions; never floating point).
//
// The result is the autoreleased string Foundation returns: it lives in the
// calling thread's autorelease pool, which the caller must have. A nil format
// gives nil.
#ifndef BREVANE_NSSTRING_LOCALIZATION_H
#define BREVANE_NSSTRING_LOCALIZATION_H

#import <Foundation/NSString.h>

#include "brevane.h"

BREVANE_API NSString *brevane_localized_string_format(NSString *format);
BREVANE_API NSString *brevane_localized_string_format_1(NSString *format, void *a1);
BREVANE_API NSString *brevane_localized_string_format_2(NSString *format, void *a1, void *a2);
BREVANE_API NSString *brevane_localized_string_format_3(NSString *format, void *a1, void *a2, void *a3);
BREVANE_API NSString *brevane_localized_string_format_4(NSString *format, void *a1, void *a2, void *a3, void *a4);
BREVANE_API NSString *brevane_localized_string_format_5(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5);
BREVANE_API NSString *brevane_localized_string_format_6(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6);
BREVANE_API NSString *brevane_localized_string_format_7(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6, void *a7);
BREVANE_API NSString *brevane_localized_string_format_8(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6, void *a7, void *a8);
BREVANE_API NSString *brevane_localized_string_format_9(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6, void *a7, void *a8, void *a9);

#endif
