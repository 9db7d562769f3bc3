/* Apple's URL session over libcurl, for GNUstep Base built without one: a
 * configuration, data and upload tasks, and the delegate protocols, as far
 * as the host uses them.
 *
 * Each session drives all of its transfers from one libcurl multi handle on
 * one worker thread of its own, and calls its delegate on its delegate queue
 * (a serial NSOperationQueue it makes when none is given), one call at a
 * time and in the order the events happened: a task's response before any
 * of its body, the body in pieces as it arrives, then the completion.
 * Transfers never use a proxy from the environment, never raise signals,
 * and time out only when idle (`timeoutIntervalForRequest`), never for their
 * total length, so a download may last as long as its session.
 *
 * The session keeps its delegate, and itself, alive until it has been
 * invalidated and has told the delegate so. Redirects are not followed,
 * nothing is cached, cookies are not kept, and authentication challenges
 * are not raised: a 401 arrives as an ordinary response. */
#ifndef BREVANE_PLATFORM_NSURLSESSION_H
#define BREVANE_PLATFORM_NSURLSESSION_H

#include_next <Foundation/NSURLSession.h>

#if !GS_HAVE_NSURLSESSION

#import <Foundation/NSData.h>
#import <Foundation/NSError.h>
#import <Foundation/NSObject.h>
#import <Foundation/NSOperation.h>
#import <Foundation/NSURL.h>
#import <Foundation/NSURLError.h>
#import <Foundation/NSURLRequest.h>
#import <Foundation/NSURLResponse.h>
#import <GNUstepBase/GSBlocks.h>

@class NSURLAuthenticationChallenge;
@class NSURLCredential;
@class NSURLSession;
@class NSURLSessionDataTask;
@class NSURLSessionTask;
@class NSURLSessionUploadTask;

typedef NSUInteger NSURLRequestNetworkServiceType;
enum {
  NSURLNetworkServiceTypeDefault = 0,
  NSURLNetworkServiceTypeVoIP = 1,
  NSURLNetworkServiceTypeVideo = 2,
  NSURLNetworkServiceTypeBackground = 3,
  NSURLNetworkServiceTypeVoice = 4,
};

typedef NSInteger NSURLSessionResponseDisposition;
enum {
  NSURLSessionResponseCancel = 0,
  NSURLSessionResponseAllow = 1,
  NSURLSessionResponseBecomeDownload = 2,
  NSURLSessionResponseBecomeStream = 3,
};

typedef NSInteger NSURLSessionAuthChallengeDisposition;
enum {
  NSURLSessionAuthChallengeUseCredential = 0,
  NSURLSessionAuthChallengePerformDefaultHandling = 1,
  NSURLSessionAuthChallengeCancelAuthenticationChallenge = 2,
  NSURLSessionAuthChallengeRejectProtectionSpace = 3,
};

/* Files built without blocks see the handlers as opaque block records. */
DEFINE_BLOCK_TYPE(NSURLSessionResponseHandler, void, NSURLSessionResponseDisposition);
DEFINE_BLOCK_TYPE(NSURLSessionChallengeHandler, void, NSURLSessionAuthChallengeDisposition, NSURLCredential *);

typedef NSInteger NSURLSessionTaskState;
enum {
  NSURLSessionTaskStateRunning = 0,
  NSURLSessionTaskStateSuspended = 1,
  NSURLSessionTaskStateCanceling = 2,
  NSURLSessionTaskStateCompleted = 3,
};

/* Settings a session copies when it is made; later changes to the
 * configuration object do not reach the session. */
@interface NSURLSessionConfiguration : NSObject <NSCopying> {
  BOOL _allowsCellularAccess;
  NSURLRequestNetworkServiceType _networkServiceType;
  NSTimeInterval _timeoutIntervalForRequest;
  NSURLRequestCachePolicy _requestCachePolicy;
  NSInteger _HTTPMaximumConnectionsPerHost;
}
+ (NSURLSessionConfiguration *)defaultSessionConfiguration;
/* Nothing is stored on disk; with no cache and no cookie store here, the
 * same as the default configuration. */
+ (NSURLSessionConfiguration *)ephemeralSessionConfiguration;
@property BOOL allowsCellularAccess;
@property NSURLRequestNetworkServiceType networkServiceType;
/* The longest a transfer may go without any byte moving (60 seconds by
 * default); it also bounds the connection set-up. */
@property NSTimeInterval timeoutIntervalForRequest;
@property NSURLRequestCachePolicy requestCachePolicy;
/* Connections open at once to one host (6 by default); further transfers
 * wait for a free connection, in the order they were resumed. */
@property NSInteger HTTPMaximumConnectionsPerHost;
@end

@interface NSURLSessionTask : NSObject {
  void *_state;
}
@property(readonly) NSUInteger taskIdentifier;
@property(readonly, copy) NSURLRequest *originalRequest;
@property(readonly, copy) NSURLRequest *currentRequest;
/* Nil until the response has arrived. */
@property(readonly, copy) NSURLResponse *response;
@property(readonly) NSURLSessionTaskState state;
/* Nil unless the task completed with an error. */
@property(readonly, copy) NSError *error;
/* Tasks are made suspended; the first resume starts the transfer. */
- (void)resume;
/* Completes the task with NSURLErrorCancelled unless it has completed. */
- (void)cancel;
@end

@interface NSURLSessionDataTask : NSURLSessionTask
@end

@interface NSURLSessionUploadTask : NSURLSessionDataTask
@end

@interface NSURLSession : NSObject {
  void *_state;
}
/* `delegate` is retained until the session has become invalid; `queue` nil
 * makes a serial queue for the session. */
+ (NSURLSession *)sessionWithConfiguration:(NSURLSessionConfiguration *)configuration
                                  delegate:(id)delegate
                             delegateQueue:(NSOperationQueue *)queue;
+ (NSURLSession *)sessionWithConfiguration:(NSURLSessionConfiguration *)configuration;
@property(readonly, retain) NSOperationQueue *delegateQueue;
@property(readonly, retain) id delegate;
@property(readonly, copy) NSURLSessionConfiguration *configuration;
- (NSURLSessionDataTask *)dataTaskWithURL:(NSURL *)url;
- (NSURLSessionDataTask *)dataTaskWithRequest:(NSURLRequest *)request;
/* `body` is copied; the request's own body is ignored. */
- (NSURLSessionUploadTask *)uploadTaskWithRequest:(NSURLRequest *)request fromData:(NSData *)body;
/* No new tasks; the session becomes invalid once its tasks have completed. */
- (void)finishTasksAndInvalidate;
/* As above, cancelling every task that has not completed. */
- (void)invalidateAndCancel;
@end

@protocol NSURLSessionDelegate <NSObject>
@optional
- (void)URLSession:(NSURLSession *)session didBecomeInvalidWithError:(NSError *)error;
- (void)URLSession:(NSURLSession *)session
    didReceiveChallenge:(NSURLAuthenticationChallenge *)challenge
      completionHandler:(NSURLSessionChallengeHandler)completionHandler;
@end

@protocol NSURLSessionTaskDelegate <NSURLSessionDelegate>
@optional
- (void)URLSession:(NSURLSession *)session task:(NSURLSessionTask *)task didCompleteWithError:(NSError *)error;
@end

@protocol NSURLSessionDataDelegate <NSURLSessionTaskDelegate>
@optional
/* No body is delivered before the handler has been called, on any thread;
 * a disposition other than Allow cancels the task. */
- (void)URLSession:(NSURLSession *)session
              dataTask:(NSURLSessionDataTask *)dataTask
    didReceiveResponse:(NSURLResponse *)response
     completionHandler:(NSURLSessionResponseHandler)completionHandler;
- (void)URLSession:(NSURLSession *)session dataTask:(NSURLSessionDataTask *)dataTask didReceiveData:(NSData *)data;
@end

#endif

#endif
