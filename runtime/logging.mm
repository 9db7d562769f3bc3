// Logging and formatting functions shared by every unit of the host.
#import <Foundation/Foundation.h>

#include <stdio.h>
#include <stdlib.h>

#include "brevane.h"

BREVANE_API void brevane_vprintf(const char *format, va_list args)
{
  @autoreleasepool {
    NSString *fmt = [[NSString alloc] initWithUTF8String:format];
    if (fmt == nil)
      return;
    NSString *text = [[NSString alloc] initWithFormat:fmt arguments:args];
    NSLog(@"%@", text);
    [text release];
    [fmt release];
  }
}

BREVANE_API void brevane_printf(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  brevane_vprintf(format, args);
  va_end(args);
}

BREVANE_API void brevane_assertion_message(const char *format, ...)
{
  va_list args;
  char *text = nullptr;
  va_start(args, format);
  int n = vasprintf(&text, format, args);
  va_end(args);
  if (n != -1) {
    brevane_printf("Brevane.iOS: %s", text);
    free(text);
  }
  abort();
}

BREVANE_API char *brevane_strdup_printf(const char *format, ...)
{
  va_list args;
  char *text = nullptr;
  va_start(args, format);
  int n = vasprintf(&text, format, args);
  va_end(args);
  return n == -1 ? nullptr : text;
}

BREVANE_API void brevane_free(void *pointer)
{
  if (pointer != nullptr)
    free(pointer);
}

BREVANE_API void *brevane_calloc(size_t size)
{
  return calloc(size, 1);
}

BREVANE_API void brevane_log(const uint16_t *text)
{
  size_t length = 0;
  while (text[length] != 0)
    length++;
  @autoreleasepool {
    NSString *s = [[NSString alloc] initWithBytes:text length:length * 2 encoding:NSUTF16LittleEndianStringEncoding];
    NSLog(@"%@", s);
    [s release];
  }
}
