// Localized string formatting: one fixed-arity entry per argument count,
// because platform invocation cannot call a variadic function.
#import <Foundation/Foundation.h>

#include "nsstring-localization.h"

// Foundation raises on a nil format on some platforms; managed callers get nil.

// The format is the caller's by design: this form serves formats without
// conversions, whose "%%" must still be processed.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
BREVANE_API NSString *brevane_localized_string_format(NSString *format)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format];
}
#pragma clang diagnostic pop

BREVANE_API NSString *brevane_localized_string_format_1(NSString *format, void *a1)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1];
}

BREVANE_API NSString *brevane_localized_string_format_2(NSString *format, void *a1, void *a2)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2];
}

BREVANE_API NSString *brevane_localized_string_format_3(NSString *format, void *a1, void *a2, void *a3)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2, a3];
}

BREVANE_API NSString *brevane_localized_string_format_4(NSString *format, void *a1, void *a2, void *a3, void *a4)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2, a3, a4];
}

BREVANE_API NSString *brevane_localized_string_format_5(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2, a3, a4, a5];
}

BREVANE_API NSString *brevane_localized_string_format_6(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2, a3, a4, a5, a6];
}

BREVANE_API NSString *brevane_localized_string_format_7(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6, void *a7)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2, a3, a4, a5, a6, a7];
}

BREVANE_API NSString *brevane_localized_string_format_8(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6, void *a7, void *a8)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2, a3, a4, a5, a6, a7, a8];
}

BREVANE_API NSString *brevane_localized_string_format_9(NSString *format, void *a1, void *a2, void *a3, void *a4,
                                                        void *a5, void *a6, void *a7, void *a8, void *a9)
{
  return format == nil ? nil : [NSString localizedStringWithFormat:format, a1, a2, a3, a4, a5, a6, a7, a8, a9];
}
