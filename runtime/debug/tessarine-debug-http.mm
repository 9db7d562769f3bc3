// The HTTP tunnel: where no TCP connection reaches the IDE, each IDE
// connection becomes a long download (bytes from the IDE) and a series of
// numbered uploads (bytes to the IDE), presented to the rest of the debug
// machinery as one end of a socket pair.
#import <Foundation/Foundation.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <set>

#include <platform/blocks-runtime.h>

#include "tessarine-debug.h"

static int32_t http_connect_counter; // configuration thread only
static NSURLSessionConfiguration *http_session_config;

static pthread_mutex_t connected_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t connected_event = PTHREAD_COND_INITIALIZER;
static BrevaneHttpConnection *connected_connection;
static NSString *connected_ip;
static int32_t http_pass; // under connected_mutex: the transport's pass

// Uploads are not awaited, so the process could end with its last bytes to
// the IDE (the debugger's VM death, the app's last lines) still in a socket
// pair or in flight. At exit the tunnel waits, for a bounded time, until
// every byte written to a live connection has been uploaded. Under
// `drain_lock`: the uploads started and not yet completed, and the tunnel
// ends of the live connections.
static pthread_mutex_t drain_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t drain_changed = PTHREAD_COND_INITIALIZER;
static int uploads_in_flight;
static std::set<int> *live_tunnel_ends;
static const int drain_timeout_ms = 2000;

static bool tunnels_idle_locked(void)
{
  if (uploads_in_flight > 0)
    return false;
  for (int fd : *live_tunnel_ends) {
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
      return false;
  }
  return true;
}

static void drain_tunnels_at_exit(void)
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long deadline = now.tv_sec * 1000000000LL + now.tv_nsec + drain_timeout_ms * 1000000LL;
  pthread_mutex_lock(&drain_lock);
  while (!tunnels_idle_locked()) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = deadline - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (left <= 0)
      break;
    // Unread bytes are not signalled: look again every few milliseconds.
    long long step = left < 5000000LL ? left : 5000000LL;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    long long at = until.tv_sec * 1000000000LL + until.tv_nsec + step;
    until.tv_sec = static_cast<time_t>(at / 1000000000LL);
    until.tv_nsec = static_cast<long>(at % 1000000000LL);
    pthread_cond_timedwait(&drain_changed, &drain_lock, &until);
  }
  pthread_mutex_unlock(&drain_lock);
}

static void track_tunnel_end(int fd)
{
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    live_tunnel_ends = new std::set<int>; // lives until exit, like the handler
    atexit(drain_tunnels_at_exit);
  });
  pthread_mutex_lock(&drain_lock);
  live_tunnel_ends->insert(fd);
  pthread_mutex_unlock(&drain_lock);
}

static void forget_tunnel_end(int fd)
{
  pthread_mutex_lock(&drain_lock);
  live_tunnel_ends->erase(fd);
  pthread_mutex_unlock(&drain_lock);
}

static void upload_finished(void)
{
  pthread_mutex_lock(&drain_lock);
  uploads_in_flight--;
  pthread_cond_broadcast(&drain_changed);
  pthread_mutex_unlock(&drain_lock);
}

// Lines of the tunnel go out at every log level.
static void http_log(NSString *format, ...)
{
  NSAutoreleasePool *pool = [NSAutoreleasePool new];
  va_list args;
  va_start(args, format);
  NSString *text = [[NSString alloc] initWithFormat:format arguments:args];
  va_end(args);
  debug_error("%s", [text UTF8String]);
  [text release];
  [pool drain];
}

static NSString *url_host(NSString *address)
{
  // An IPv6 literal needs brackets in a URL.
  return [address rangeOfString:@":"].location != NSNotFound ? [NSString stringWithFormat:@"[%@]", address] : address;
}

static void *send_loop(void *context);

@implementation BrevaneHttpConnection

- (instancetype)init
{
  if ((self = [super init]) != nil) {
    http_sockets[0] = -1;
    http_sockets[1] = -1;
    pthread_mutex_init(&property_lock, nullptr);
  }
  return self;
}

- (void)dealloc
{
  [self setIp:nil];
  [self setCompletion_handler:nil];
  [http_session release];
  [download_task release];
  pthread_mutex_destroy(&property_lock);
  [super dealloc];
}

// The block is kept through the system's blocks runtime, which moves a stack
// block to the heap; Foundation's copy would leave it on the stack.
// The getter's block is valid until the handler is next replaced.
- (BrevaneHttpCompletion)completion_handler
{
  pthread_mutex_lock(&property_lock);
  BrevaneHttpCompletion handler = _completion_handler;
  pthread_mutex_unlock(&property_lock);
  return handler;
}

- (void)setCompletion_handler:(BrevaneHttpCompletion)handler
{
  BrevaneHttpCompletion copy =
      handler != nil ? (BrevaneHttpCompletion)platform_block_copy(handler) : (BrevaneHttpCompletion) nullptr;
  pthread_mutex_lock(&property_lock);
  BrevaneHttpCompletion old = _completion_handler;
  _completion_handler = copy;
  pthread_mutex_unlock(&property_lock);
  if (old != nil)
    platform_block_release(old);
}

- (NSString *)ip
{
  pthread_mutex_lock(&property_lock);
  NSString *value = [_ip retain];
  pthread_mutex_unlock(&property_lock);
  return [value autorelease];
}

- (void)setIp:(NSString *)value
{
  NSString *copy = [value copy];
  pthread_mutex_lock(&property_lock);
  NSString *old = _ip;
  _ip = copy;
  pthread_mutex_unlock(&property_lock);
  [old release];
}

- (int32_t)id
{
  return __atomic_load_n(&_id, __ATOMIC_SEQ_CST);
}

- (void)setId:(int32_t)value
{
  __atomic_store_n(&_id, value, __ATOMIC_SEQ_CST);
}

- (bool)uniqueRequest
{
  return __atomic_load_n(&_uniqueRequest, __ATOMIC_SEQ_CST);
}

- (void)setUniqueRequest:(bool)value
{
  __atomic_store_n(&_uniqueRequest, value, __ATOMIC_SEQ_CST);
}

- (int)fileDescriptor
{
  return http_sockets[0];
}

- (int)localDescriptor
{
  return http_sockets[1];
}

- (void)reportCompletion:(bool)success
{
  // A reference of our own, in case the handler is replaced meanwhile.
  pthread_mutex_lock(&property_lock);
  BrevaneHttpCompletion handler = _completion_handler != nil
                                      ? (BrevaneHttpCompletion)platform_block_copy(_completion_handler)
                                      : (BrevaneHttpCompletion) nullptr;
  pthread_mutex_unlock(&property_lock);
  if (handler != nil) {
    handler(success);
    platform_block_release(handler);
  }
}

- (void)connect:(NSString *)address port:(int)port completionHandler:(BrevaneHttpCompletion)handler
{
  [self setCompletion_handler:handler];
  [self setId:++http_connect_counter];

  if (socketpair(AF_UNIX, SOCK_STREAM, 0, http_sockets) != 0) {
    http_sockets[0] = http_sockets[1] = -1;
    [self reportCompletion:NO];
    return;
  }
  track_tunnel_end(http_sockets[1]);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  [self retain]; // the send loop's
  if (pthread_create(&thread, &attributes, send_loop, self) != 0)
    [self release];
  pthread_attr_destroy(&attributes);

  if (http_session_config == nil) {
    http_session_config = [[NSURLSessionConfiguration ephemeralSessionConfiguration] retain];
    [http_session_config setAllowsCellularAccess:NO];
    [http_session_config setNetworkServiceType:NSURLNetworkServiceTypeVoIP];
    [http_session_config setTimeoutIntervalForRequest:3600];
    [http_session_config setRequestCachePolicy:NSURLRequestReloadIgnoringLocalCacheData];
    [http_session_config setHTTPMaximumConnectionsPerHost:20];
  }
  http_session = [[NSURLSession sessionWithConfiguration:http_session_config delegate:self delegateQueue:nil] retain];

  NSString *download =
      [NSString stringWithFormat:@"http://%@:%i/download?pid=%i&id=%i&uniqueRequest=%i", url_host(address), port,
                                 static_cast<int>(getpid()), [self id], [self uniqueRequest] ? 1 : 0];
  download_task = [[http_session dataTaskWithURL:[NSURL URLWithString:download]] retain];
  [download_task resume];
}

- (void)sendData:(const void *)bytes length:(size_t)length
{
  int32_t number = __atomic_add_fetch(&http_send_counter, 1, __ATOMIC_SEQ_CST);
  NSString *upload =
      [NSString stringWithFormat:@"http://%@:%i/upload?pid=%i&id=%i&upload-id=%i", url_host([self ip]),
                                 tessarine_get_wendlescope_port(), static_cast<int>(getpid()), [self id], number];
  NSMutableURLRequest *request = [NSMutableURLRequest requestWithURL:[NSURL URLWithString:upload]];
  [request setHTTPMethod:@"POST"];
  [[http_session uploadTaskWithRequest:request fromData:[NSData dataWithBytes:bytes length:length]] resume];
}

- (void)retire
{
  // Once only: the end of the session closes the front end of a retired
  // connection.
  if (__atomic_exchange_n(&retired, true, __ATOMIC_SEQ_CST))
    return;
  // The send loop reads the end of the stream and takes the tunnel down.
  shutdown(http_sockets[0], SHUT_RDWR);
}

- (bool)isRetired
{
  return __atomic_load_n(&retired, __ATOMIC_SEQ_CST);
}

- (bool)isFinished
{
  return __atomic_load_n(&finished, __ATOMIC_SEQ_CST);
}

// The front end was closed: nobody will read or write this connection
// again, so its transfers and descriptors go.
- (void)frontEndClosed
{
  __atomic_store_n(&closing, true, __ATOMIC_SEQ_CST);
  // Uploads already started still go out: they carry the last bytes.
  [download_task cancel];
  [http_session finishTasksAndInvalidate];
}

- (void)URLSession:(NSURLSession *)session
              dataTask:(NSURLSessionDataTask *)dataTask
    didReceiveResponse:(NSURLResponse *)response
     completionHandler:(void (^)(NSURLSessionResponseDisposition))completionHandler
{
  // Only the download decides whether the IDE took this connection; an
  // upload's answer must not make an old connection win a later pass.
  if (dataTask != download_task) {
    completionHandler(NSURLSessionResponseAllow);
    return;
  }
  NSInteger status =
      [response isKindOfClass:[NSHTTPURLResponse class]] ? [(NSHTTPURLResponse *)response statusCode] : 0;
  // Whoever answers on this machine must be the app's own user (or root)
  // before a byte of the stream reaches the command channel.
  if (status == 200 && refuse_foreign_peer_at([[self ip] UTF8String], tessarine_get_wendlescope_port())) {
    completionHandler(NSURLSessionResponseCancel);
    [self retire];
    return;
  }
  completionHandler(NSURLSessionResponseAllow);
  [self reportCompletion:status == 200];
}

- (void)URLSession:(NSURLSession *)session dataTask:(NSURLSessionDataTask *)dataTask didReceiveData:(NSData *)data
{
  if (dataTask != download_task || [self isRetired])
    return; // what the IDE answers to an upload is not part of the stream
  // This Foundation's data is one contiguous range.
  int fd = [self localDescriptor];
  const char *next = static_cast<const char *>([data bytes]);
  size_t left = [data length];
  while (left > 0) {
    ssize_t written = send(fd, next, left, MSG_NOSIGNAL);
    if (written > 0) {
      next += written;
      left -= static_cast<size_t>(written);
    } else if (written == 0 || errno == EINTR) {
      continue;
    } else {
      break; // the rest of this range is lost
    }
  }
}

- (void)URLSession:(NSURLSession *)session task:(NSURLSessionTask *)task didCompleteWithError:(NSError *)error
{
  if (task == download_task) {
    // The IDE's side of the stream has ended: the front end reads the end
    // of the stream instead of waiting for ever.
    shutdown([self localDescriptor], SHUT_WR);
  } else {
    upload_finished();
  }
  if (error == nil || __atomic_load_n(&closing, __ATOMIC_SEQ_CST) || [self isRetired])
    return; // a retired connection is ended on purpose
  http_log(@"Brevane.iOS: Connection to the debugger failed (id: %i didCompleteWithError: %@ task: %@ url: %@)",
           [self id], error, task, [[task originalRequest] URL]);
}

- (void)URLSession:(NSURLSession *)session didBecomeInvalidWithError:(NSError *)error
{
  if (__atomic_load_n(&closing, __ATOMIC_SEQ_CST)) {
    // The last delegate call: nothing writes to the tunnel's end any more.
    forget_tunnel_end(http_sockets[1]);
    close(http_sockets[1]);
    http_sockets[1] = -1;
    if ([self isRetired]) {
      close(http_sockets[0]); // never handed to anyone
      http_sockets[0] = -1;
    }
  } else {
    http_log(@"Brevane.iOS: Connection to the debugger failed (id: %i didBecomeInvalidWithError: %@).", [self id],
             error);
    [self reportCompletion:NO];
  }
  // The handler may hold this connection: let go of it, and tell the
  // transport it may forget the connection.
  [self setCompletion_handler:nil];
  __atomic_store_n(&finished, true, __ATOMIC_SEQ_CST);
}

- (void)URLSession:(NSURLSession *)session
    didReceiveChallenge:(NSURLAuthenticationChallenge *)challenge
      completionHandler:(void (^)(NSURLSessionAuthChallengeDisposition, NSURLCredential *))completionHandler
{
  // The IDE issues no challenges; refusing at once keeps the task moving.
  completionHandler(NSURLSessionAuthChallengeCancelAuthenticationChallenge, nil);
}

@end

static void *send_loop(void *context)
{
  BrevaneHttpConnection *connection = static_cast<BrevaneHttpConnection *>(context);
  @autoreleasepool {
    int fd = [connection localDescriptor];
    char buffer[1024];
    for (;;) {
      // Bytes leave the socket pair and count as in flight in one step
      // under the drain lock, so the exit drain never sees them in neither.
      struct pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, -1) == -1) {
        if (errno == EINTR)
          continue;
        break;
      }
      pthread_mutex_lock(&drain_lock);
      ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got > 0)
        uploads_in_flight++;
      pthread_mutex_unlock(&drain_lock);
      if (got > 0) {
        @autoreleasepool {
          [connection sendData:buffer length:static_cast<size_t>(got)];
        }
        continue;
      }
      if (got == -1 && (errno == EINTR || errno == EAGAIN))
        continue;
      break;
    }
    // End of stream or a failure: the front end is gone either way.
    [connection frontEndClosed];
  }
  [connection release];
  return nullptr;
}

// Each connection holds a socket pair, a send thread, its session's worker
// and delegate queue and the download's socket: at most this many are open
// that the IDE may still use.
static const NSUInteger max_live_tunnels = 16;

// Connections that may still become the pass's winner, or are in use.
static NSUInteger live_tunnels(NSArray *connections)
{
  NSUInteger live = 0;
  for (BrevaneHttpConnection *connection in connections)
    if (![connection isRetired])
      live++;
  return live;
}

// Drops the connections whose session has ended, so that they, their
// sessions and everything those hold go.
static void forget_finished(NSMutableArray *connections)
{
  for (NSUInteger i = [connections count]; i > 0; i--)
    if ([(BrevaneHttpConnection *)[connections objectAtIndex:i - 1] isFinished])
      [connections removeObjectAtIndex:i - 1];
}

BREVANE_API void brevane_connect_http(void *hosts)
{
  NSArray *list = (__bridge NSArray *)hosts;
  if ([list count] == 0) {
    http_log(@"Brevane.iOS: No IPs to connect to.");
    return;
  }
  http_log(@"Brevane.iOS: Connecting to %i IPs.", static_cast<int>([list count]));

  // The connections not yet ended: the IDE may still use a loser until the
  // winner is taken over. Each pass has a pool of its own, so that nothing
  // of an ended connection outlives its pass.
  NSMutableArray *connections = [[NSMutableArray alloc] init];
  NSArray *addresses = [list copy];
  bool unique = true;
  int32_t port = tessarine_get_wendlescope_port();
  for (bool again = true; again;) {
    @autoreleasepool {
      pthread_mutex_lock(&connected_mutex);
      if (connected_connection != nil) {
        // Later passes go only to the address that answered first.
        [addresses release];
        addresses = [[NSArray alloc] initWithObjects:connected_ip, nil];
        [connected_connection release];
        connected_connection = nil;
      }
      // A late answer of an earlier pass must not win this one.
      int32_t pass = ++http_pass;
      pthread_mutex_unlock(&connected_mutex);

      forget_finished(connections);
      NSMutableArray *made = [NSMutableArray array];
      for (NSString *address in addresses) {
        if (live_tunnels(connections) >= max_live_tunnels) {
          http_log(@"Brevane.iOS: Not connecting to %@: %i tunnel connections are open already.", address,
                   static_cast<int>(max_live_tunnels));
          continue;
        }
        BrevaneHttpConnection *connection = [[BrevaneHttpConnection alloc] init];
        [connection setIp:address];
        [connection setUniqueRequest:unique];
        [connections addObject:connection];
        [made addObject:connection];
        [connection release];
        [connection connect:address
                         port:port
            completionHandler:^(bool success) {
              if (!success)
                return;
              pthread_mutex_lock(&connected_mutex);
              if (connected_connection == nil && pass == http_pass) {
                connected_connection = [connection retain];
                [connected_ip release];
                connected_ip = [[connection ip] retain];
                pthread_cond_broadcast(&connected_event);
              }
              pthread_mutex_unlock(&connected_mutex);
            }];
      }
      unique = false;
      if ([made count] == 0)
        break;

      pthread_mutex_lock(&connected_mutex);
      while (connected_connection == nil)
        pthread_cond_wait(&connected_event, &connected_mutex);
      BrevaneHttpConnection *winner = [[connected_connection retain] autorelease];
      pthread_mutex_unlock(&connected_mutex);

      again = tessarine_process_connection([winner fileDescriptor]);
      // Taken over: the next pass makes a new connection, and the losers of
      // this one serve nobody any more. Ended: nobody will read any of
      // them, the winner included, as the socket transports close theirs.
      for (BrevaneHttpConnection *connection in made)
        if (!again || connection != winner)
          [connection retire];
    }
  }
  // The phase is over: nothing of it is used again.
  pthread_mutex_lock(&connected_mutex);
  [connected_connection release];
  connected_connection = nil;
  pthread_mutex_unlock(&connected_mutex);
  [addresses release];
  [connections release];
}

void debug_reset_http_state(void)
{
  pthread_mutex_lock(&connected_mutex);
  http_pass++;
  [connected_connection release];
  connected_connection = nil;
  [connected_ip release];
  connected_ip = nil;
  pthread_mutex_unlock(&connected_mutex);
}

int32_t debug_get_http_connect_counter(void)
{
  return http_connect_counter;
}
