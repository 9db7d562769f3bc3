// The folder URLs of NSFileManager over NSSearchPathForDirectoriesInDomains,
// which already knows every folder and domain this layout has.
#import <Foundation/Foundation.h>

@implementation NSFileManager (BrevanePlatformURLs)

- (NSArray *)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domainMask
{
  NSArray *paths = NSSearchPathForDirectoriesInDomains(directory, domainMask, YES);
  NSMutableArray *urls = [NSMutableArray arrayWithCapacity:[paths count]];
  for (NSString *path in paths)
    [urls addObject:[NSURL fileURLWithPath:path isDirectory:YES]];
  return urls;
}

@end
