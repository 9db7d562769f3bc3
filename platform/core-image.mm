// CIFilter: the superclass of the binding's generated filter classes.
#import <Foundation/Foundation.h>

#include <CoreImage/CIFilter.h>

@implementation CIFilter

- (instancetype)init
{
  self = [super init];
  if (self != nil)
    _name = [NSStringFromClass([self class]) copy];
  return self;
}

- (instancetype)initWithCoder:(NSCoder *)coder
{
  self = [super init];
  if (self == nil)
    return nil;
  id name = [coder allowsKeyedCoding] ? [coder decodeObjectForKey:@"CIFilterName"] : nil;
  _name = [(name != nil ? name : NSStringFromClass([self class])) copy];
  return self;
}

- (void)encodeWithCoder:(NSCoder *)coder
{
  if ([coder allowsKeyedCoding])
    [coder encodeObject:_name forKey:@"CIFilterName"];
}

- (id)copyWithZone:(NSZone *)zone
{
  CIFilter *copy = [[[self class] allocWithZone:zone] init];
  [copy setName:_name];
  return copy;
}

- (void)dealloc
{
  [_name release];
  [super dealloc];
}

- (NSString *)name
{
  return _name;
}

- (void)setName:(NSString *)name
{
  NSString *old = _name;
  _name = [name copy];
  [old release];
}

@end
