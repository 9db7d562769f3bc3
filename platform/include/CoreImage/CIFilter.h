// The slice of CoreImage the binding's filter classes derive from: CIFilter,
// an archivable, copyable object with a name. The device's filters process
// images; this stand-in only carries the name, which is all the generated
// subclasses and their tests rely on.
#ifndef BREVANE_PLATFORM_CIFILTER_H
#define BREVANE_PLATFORM_CIFILTER_H

#import <Foundation/NSObject.h>

@class NSCoder;
@class NSString;

@interface CIFilter : NSObject <NSCopying, NSCoding> {
  NSString *_name;
}
- (instancetype)init;
- (instancetype)initWithCoder:(NSCoder *)coder;
- (void)encodeWithCoder:(NSCoder *)coder;
- (id)copyWithZone:(NSZone *)zone;
// The class name unless set; the coder's "CIFilterName" for a decoded filter.
- (NSString *)name;
- (void)setName:(NSString *)name;
@end

#endif
