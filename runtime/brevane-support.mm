// Platform facts for the managed class library, asked of Foundation and
// handed back as malloc copies the caller owns.
#import <Foundation/Foundation.h>

#include <stdlib.h>
#include <string.h>

#include "brevane-support.h"

// A malloc copy of `string`'s UTF-8 form, or null for nil.
static char *copy_utf8(NSString *string)
{
  const char *utf8 = [string UTF8String];
  return utf8 == nullptr ? nullptr : strdup(utf8);
}

// Each function drains its own pool: only the plain copies leave it, so a
// thread without a pool of its own leaks nothing.

BREVANE_API uint8_t *brevane_timezone_get_data(const char *name, int32_t *size)
{
  @autoreleasepool {
    NSTimeZone *zone = nil;
    if (name == nullptr) {
      zone = [NSTimeZone localTimeZone];
    } else {
      NSString *zone_name = [[NSString alloc] initWithUTF8String:name];
      // Malformed UTF-8 names no zone; asking Foundation for a nil name would
      // only log a complaint.
      if (zone_name != nil)
        zone = [[[NSTimeZone alloc] initWithName:zone_name] autorelease];
      [zone_name release];
    }
    NSData *data = [zone data];
    NSUInteger length = [data length];
    // Never a null buffer for an empty zone: callers free what they get.
    uint8_t *bytes = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
    if (bytes == nullptr)
      length = 0;
    else if (length > 0)
      memcpy(bytes, [data bytes], length);
    if (size != nullptr)
      *size = static_cast<int32_t>(length);
    return bytes;
  }
}

BREVANE_API char **brevane_timezone_get_names(int32_t *count)
{
  @autoreleasepool {
    NSArray *names = [NSTimeZone knownTimeZoneNames];
    NSUInteger n = [names count];
    char **result = static_cast<char **>(malloc((n > 0 ? n : 1) * sizeof(char *)));
    if (result == nullptr)
      n = 0;
    for (NSUInteger i = 0; i < n; i++)
      result[i] = copy_utf8([names objectAtIndex:i]);
    if (count != nullptr)
      *count = static_cast<int32_t>(n);
    return result;
  }
}

BREVANE_API char *brevane_get_locale_country_code(void)
{
  @autoreleasepool {
    return copy_utf8([[NSLocale currentLocale] objectForKey:NSLocaleCountryCode]);
  }
}

BREVANE_API char *brevane_GetFolderPath(int32_t folder)
{
  @autoreleasepool {
    NSSearchPathDirectory directory = static_cast<NSSearchPathDirectory>(static_cast<int64_t>(folder));
    NSArray *urls = [[NSFileManager defaultManager] URLsForDirectory:directory inDomains:NSUserDomainMask];
    return copy_utf8([[urls lastObject] path]);
  }
}

BREVANE_API void brevane_start_wwan(const char *uri) {}
