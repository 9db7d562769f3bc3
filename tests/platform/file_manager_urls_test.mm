// The folder URLs of NSFileManager: file URLs of the search-path folders, in
// the same order, and none for folders a domain does not have.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

namespace {

TEST(FileManagerURLs, AreTheSearchPathsAsFileURLs)
{
  @autoreleasepool {
    const NSSearchPathDirectory folders[] = {NSDocumentDirectory, NSCachesDirectory, NSAllLibrariesDirectory};
    const NSSearchPathDomainMask domains[] = {NSUserDomainMask, NSAllDomainsMask};
    for (NSSearchPathDirectory folder : folders)
      for (NSSearchPathDomainMask domain : domains) {
        NSArray *paths = NSSearchPathForDirectoriesInDomains(folder, domain, YES);
        NSArray *urls = [[NSFileManager defaultManager] URLsForDirectory:folder inDomains:domain];
        ASSERT_EQ([urls count], [paths count]) << folder << " in " << domain;
        for (NSUInteger i = 0; i < [urls count]; i++) {
          NSURL *url = [urls objectAtIndex:i];
          EXPECT_TRUE([url isFileURL]);
          EXPECT_STREQ([[url path] UTF8String], [[paths objectAtIndex:i] UTF8String]);
        }
      }
    EXPECT_EQ([[[NSFileManager defaultManager] URLsForDirectory:12345 inDomains:NSUserDomainMask] count], 0u);
  }
}

} // namespace
