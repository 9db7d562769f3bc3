// NSValue factories and getters for the platform value types.
//
// Foundation here files any two-double structure as its own point type and
// any four-double one as its rectangle, and their getValue: copies only the
// first member. The platform types are therefore kept in a value class of
// our own that stores every byte under the type's own encoding.
#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>
#import <MapKit/MapKit.h>
#import <QuartzCore/QuartzCore.h>
#import <SceneKit/SceneKit.h>
#import <UIKit/UIKit.h>

#include <stdlib.h>
#include <string.h>

#include <platform/encoding-layout.h>
#include <platform/value-types.h>

@interface BrevaneStructValue : NSValue {
  void *bytes_;
  size_t size_;
  char *type_;
}
- (instancetype)initWithStructBytes:(const void *)bytes size:(size_t)size objCType:(const char *)type;
@end

@implementation BrevaneStructValue
- (instancetype)initWithStructBytes:(const void *)bytes size:(size_t)size objCType:(const char *)type
{
  if ((self = [super init]) != nil) {
    bytes_ = malloc(size);
    memcpy(bytes_, bytes, size);
    size_ = size;
    type_ = strdup(type);
  }
  return self;
}

- (void)dealloc
{
  free(bytes_);
  free(type_);
  [super dealloc];
}

- (const char *)objCType
{
  return type_;
}

- (void)getValue:(void *)value
{
  memcpy(value, bytes_, size_);
}

- (BOOL)isEqualToValue:(NSValue *)other
{
  if (![other isKindOfClass:[BrevaneStructValue class]])
    return NO;
  auto *mine = static_cast<BrevaneStructValue *>(other);
  return mine->size_ == size_ && strcmp(mine->type_, type_) == 0 && memcmp(mine->bytes_, bytes_, size_) == 0;
}

- (BOOL)isEqual:(id)other
{
  return other == self || ([other isKindOfClass:[NSValue class]] && [self isEqualToValue:other]);
}

- (NSUInteger)hash
{
  NSUInteger hash = size_;
  for (size_t i = 0; i < size_; i++)
    hash = hash * 31 + static_cast<const unsigned char *>(bytes_)[i];
  return hash;
}

- (id)copyWithZone:(NSZone *)zone
{
  return [self retain];
}

- (NSString *)description
{
  NSMutableString *text = [NSMutableString stringWithFormat:@"<%s", type_];
  for (size_t i = 0; i < size_; i++)
    [text appendFormat:@"%s%02x", i % 8 == 0 ? " " : "", static_cast<const unsigned char *>(bytes_)[i]];
  [text appendString:@">"];
  return text;
}
@end

bool platform_same_encoding_layout(const char *a, const char *b)
{
  auto skip_name = [](const char *p) {
    const char *q = p;
    while (*q != '\0' && *q != '=' && *q != '}' && *q != ')')
      q++;
    return *q == '=' ? q + 1 : q;
  };
  while (*a != '\0' && *b != '\0') {
    if (*a != *b)
      return false;
    bool open = *a == '{' || *a == '(';
    a++;
    b++;
    if (open) {
      a = skip_name(a);
      b = skip_name(b);
    }
  }
  return *a == *b;
}

// getValue: copies as many bytes as the held type has: a value of another
// layout would overrun the caller's structure, so it is refused.
static void read_value(NSValue *value, void *out, const char *type, SEL getter)
{
  const char *held = [value objCType];
  if (held == nullptr || !platform_same_encoding_layout(held, type))
    [NSException raise:NSInvalidArgumentException
                format:@"-[NSValue %s]: the value holds '%s', not '%s'", sel_getName(getter), held ? held : "", type];
  [value getValue:out];
}

#define VALUE_ACCESSORS(name, Type, getter, factory, managed)                                                          \
  +(NSValue *)factory : (Type)v                                                                                        \
  {                                                                                                                    \
    return [[[BrevaneStructValue alloc] initWithStructBytes:&v size:sizeof v objCType:@encode(Type)] autorelease];     \
  }                                                                                                                    \
  -(Type)getter                                                                                                        \
  {                                                                                                                    \
    Type v;                                                                                                            \
    read_value(self, &v, @encode(Type), _cmd);                                                                         \
    return v;                                                                                                          \
  }

@implementation NSValue (UIGeometryKeyedCodingAdditions)
PLATFORM_UIKIT_VALUE_TYPES(VALUE_ACCESSORS)
@end

@implementation NSValue (CATransform3DAdditions)
PLATFORM_QUARTZCORE_VALUE_TYPES(VALUE_ACCESSORS)
@end

@implementation NSValue (MKGeometryExtensions)
PLATFORM_MAPKIT_VALUE_TYPES(VALUE_ACCESSORS)
@end

@implementation NSValue (NSValueCMTimeExtensions)
PLATFORM_COREMEDIA_VALUE_TYPES(VALUE_ACCESSORS)
@end

@implementation NSValue (SceneKitAdditions)
PLATFORM_SCENEKIT_VALUE_TYPES(VALUE_ACCESSORS)
@end

#undef VALUE_ACCESSORS
