// The URL session over libcurl. Each session owns one multi handle and the
// one worker thread that drives it; every curl call happens on that thread.
// Other threads reach it through a command queue and curl_multi_wakeup.
// Delegate calls are operations on the session's serial delegate queue, made
// in the order the worker saw the events.
#import <Foundation/Foundation.h>

#include <curl/curl.h>
#include <math.h>
#include <pthread.h>
#include <string.h>

#include <platform/blocks-runtime.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

@class NSURLSession;

// Runs one function on the delegate queue.
@interface BrevaneURLSessionOperation : NSOperation {
  std::function<void()> *_body;
}
- (instancetype)initWithBody:(std::function<void()>)body;
@end

@implementation BrevaneURLSessionOperation

- (instancetype)initWithBody:(std::function<void()>)body
{
  if ((self = [super init]) != nil)
    _body = new std::function<void()>(std::move(body));
  return self;
}

- (void)dealloc
{
  delete _body;
  [super dealloc];
}

- (void)main
{
  @autoreleasepool {
    (*_body)();
  }
}

@end

namespace {

enum class Phase { Suspended, Running, AwaitingDisposition, Receiving, Completed };

// Bounds on what a peer can make a task hold. Body bytes handed to the
// delegate and not yet taken: past the high mark the transfer pauses (curl
// then reads nothing more from the peer) until the delegate is down to the
// low mark. Header bytes: the status lines and header blocks of a response,
// and separately its trailers, which curl passes on without a limit.
constexpr size_t backlog_high_bytes = 1 << 20;
constexpr size_t backlog_low_bytes = 256 << 10;
constexpr size_t max_header_bytes = 256 << 10;
constexpr size_t max_trailer_bytes = 64 << 10;

struct SessionState;

// What the worker knows of one task. The task object points here; the
// worker keeps the task object alive while the transfer runs.
struct TaskState {
  NSURLSessionTask *task = nil; // not retained: it owns this state
  NSUInteger identifier = 0;
  bool upload = false;
  NSURLRequest *request = nil; // retained
  NSData *body = nil;          // retained; uploads only
  std::atomic<NSURLSessionTaskState> state{NSURLSessionTaskStateSuspended};

  // Worker thread only.
  Phase phase = Phase::Suspended;
  CURL *easy = nullptr;
  curl_slist *headers = nullptr;
  std::string url;
  long status = 0;
  NSMutableDictionary *response_headers = nil; // retained while parsing
  bool paused = false;
  bool paused_for_backlog = false;
  size_t header_bytes = 0;
  size_t trailer_bytes = 0;
  bool headers_too_large = false;
  bool finished_while_awaiting = false;
  CURLcode finished_result = CURLE_OK;
  // The idle time-out: when a byte last moved, and how long is too long.
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t moved = 0;
  std::chrono::milliseconds idle_limit{0};
  bool timed_out = false;

  // Body bytes queued for the delegate and not yet delivered; the worker
  // adds, the delegate queue takes away.
  std::atomic<size_t> undelivered{0};

  std::mutex lock; // guards response and error
  NSURLResponse *response = nil;
  NSError *error = nil;
};

NSString *const FailingURLKey = @"NSErrorFailingURLKey";

NSError *error_for(CURLcode code, const std::string &url)
{
  NSInteger ns_code;
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    ns_code = NSURLErrorTimedOut;
    break;
  case CURLE_COULDNT_CONNECT:
    ns_code = NSURLErrorCannotConnectToHost;
    break;
  case CURLE_COULDNT_RESOLVE_HOST:
    ns_code = NSURLErrorCannotFindHost;
    break;
  case CURLE_URL_MALFORMAT:
  case CURLE_UNSUPPORTED_PROTOCOL:
    ns_code = NSURLErrorBadURL;
    break;
  case CURLE_ABORTED_BY_CALLBACK:
    ns_code = NSURLErrorCancelled;
    break;
  case CURLE_FILESIZE_EXCEEDED:
    ns_code = NSURLErrorDataLengthExceedsMaximum;
    break;
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
    ns_code = NSURLErrorNetworkConnectionLost;
    break;
  default:
    ns_code = NSURLErrorUnknown;
    break;
  }
  NSString *text =
      code == CURLE_ABORTED_BY_CALLBACK ? @"cancelled" : [NSString stringWithUTF8String:curl_easy_strerror(code)];
  NSDictionary *info = @{NSLocalizedDescriptionKey : text, FailingURLKey : [NSString stringWithUTF8String:url.c_str()]};
  return [NSError errorWithDomain:NSURLErrorDomain code:ns_code userInfo:info];
}

void curl_once()
{
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SessionState {
  NSURLSession *session = nil; // retained by the worker until invalid
  id delegate = nil;           // retained until invalid
  NSOperationQueue *queue = nil;
  NSURLSessionConfiguration *configuration = nil;

  CURLM *multi = nullptr;
  pthread_t worker{};

  std::mutex lock; // guards everything below
  std::deque<std::function<void()>> commands;
  NSUInteger next_identifier = 1;
  bool invalidating = false;

  // Worker thread only.
  std::map<CURL *, std::shared_ptr<TaskState>> running;
  size_t pending_disposition = 0;

  void post(std::function<void()> command)
  {
    {
      std::lock_guard<std::mutex> guard(lock);
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  void deliver(std::function<void()> call)
  {
    @autoreleasepool {
      BrevaneURLSessionOperation *operation = [[BrevaneURLSessionOperation alloc] initWithBody:std::move(call)];
      [queue addOperation:operation];
      [operation release];
    }
  }
};

} // namespace

@interface NSURLSessionTask ()
- (instancetype)initWithState:(std::shared_ptr<TaskState>)state session:(std::shared_ptr<SessionState>)session;
- (std::shared_ptr<TaskState> &)brevaneState;
@end

namespace {

struct TaskBox {
  std::shared_ptr<TaskState> task;
  std::shared_ptr<SessionState> session;
};

TaskBox &box_of(void *state)
{
  return *static_cast<TaskBox *>(state);
}

void complete(const std::shared_ptr<SessionState> &session, const std::shared_ptr<TaskState> &task, NSError *error);

// The transfer is done (or cancelled): detach it from curl and tell the
// delegate, after everything already queued for this task.
void finish(const std::shared_ptr<SessionState> &session, const std::shared_ptr<TaskState> &task, CURLcode result)
{
  if (task->phase == Phase::Completed)
    return;
  if (task->phase == Phase::AwaitingDisposition && result == CURLE_OK) {
    // The delegate has the response but not yet decided; the completion
    // waits for its decision.
    task->finished_while_awaiting = true;
    task->finished_result = result;
    return;
  }
  if (result == CURLE_ABORTED_BY_CALLBACK && task->timed_out)
    result = CURLE_OPERATION_TIMEDOUT;
  if (result == CURLE_WRITE_ERROR && task->headers_too_large)
    result = CURLE_FILESIZE_EXCEEDED;
  NSError *error = result == CURLE_OK ? nil : error_for(result, task->url);
  complete(session, task, error);
}

void complete(const std::shared_ptr<SessionState> &session, const std::shared_ptr<TaskState> &task, NSError *error)
{
  if (task->phase == Phase::AwaitingDisposition)
    session->pending_disposition--;
  task->phase = Phase::Completed;
  if (task->easy != nullptr) {
    curl_multi_remove_handle(session->multi, task->easy);
    curl_easy_cleanup(task->easy);
    session->running.erase(task->easy);
    task->easy = nullptr;
  }
  curl_slist_free_all(task->headers);
  task->headers = nullptr;
  [task->response_headers release];
  task->response_headers = nil;
  {
    std::lock_guard<std::mutex> guard(task->lock);
    [task->error release];
    task->error = [error retain];
  }
  task->state = NSURLSessionTaskStateCompleted;
  NSURLSessionTask *object = task->task;
  NSURLSession *owner = session->session;
  id delegate = session->delegate;
  [error retain];
  // The task object stays alive until the delegate has heard of it.
  session->deliver([object, owner, delegate, error] {
    if ([delegate respondsToSelector:@selector(URLSession:task:didCompleteWithError:)])
      [delegate URLSession:owner task:object didCompleteWithError:error];
    [error release];
    [object release];
  });
}

// The response's header block has ended: hand the response over and hold
// the body back until the delegate allows it.
void response_complete(const std::shared_ptr<SessionState> &session, const std::shared_ptr<TaskState> &task)
{
  NSURL *url = [task->request URL];
  char *effective = nullptr;
  if (curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    url = [NSURL URLWithString:[NSString stringWithUTF8String:effective]] ?: url;
  NSHTTPURLResponse *response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                            statusCode:task->status
                                                           HTTPVersion:@"HTTP/1.1"
                                                          headerFields:task->response_headers];
  {
    std::lock_guard<std::mutex> guard(task->lock);
    [task->response release];
    task->response = response; // owns the reference made above
  }
  id delegate = session->delegate;
  if (![delegate respondsToSelector:@selector(URLSession:dataTask:didReceiveResponse:completionHandler:)]) {
    task->phase = Phase::Receiving;
    return;
  }
  task->phase = Phase::AwaitingDisposition;
  session->pending_disposition++;
  NSURLSessionDataTask *object = (NSURLSessionDataTask *)task->task;
  NSURLSession *owner = session->session;
  [object retain];
  [response retain];
  std::weak_ptr<SessionState> weak_session = session;
  std::shared_ptr<TaskState> shared_task = task;
  session->deliver([object, owner, delegate, response, weak_session, shared_task] {
    auto decided = std::make_shared<std::atomic<bool>>(false);
    void (^stack_handler)(NSURLSessionResponseDisposition) = ^(NSURLSessionResponseDisposition disposition) {
      if (decided->exchange(true))
        return; // a handler answers once
      auto session = weak_session.lock();
      if (session == nullptr)
        return;
      session->post([session, task = shared_task, disposition] {
        if (task->phase != Phase::AwaitingDisposition)
          return;
        if (disposition != NSURLSessionResponseAllow) {
          complete(session, task, error_for(CURLE_ABORTED_BY_CALLBACK, task->url));
          return;
        }
        session->pending_disposition--;
        task->phase = Phase::Receiving;
        if (task->finished_while_awaiting) {
          finish(session, task, task->finished_result);
        } else if (task->paused) {
          task->paused = false;
          curl_easy_pause(task->easy, CURLPAUSE_CONT);
        }
      });
    };
    auto handler = (void (^)(NSURLSessionResponseDisposition))platform_block_copy(stack_handler);
    [delegate URLSession:owner dataTask:object didReceiveResponse:response completionHandler:handler];
    platform_block_release(handler);
    [response release];
    [object release];
  });
}

// Counts a header line against its cap; false ends the transfer. Lines
// after the final header block are trailers, which nothing reads.
bool within_header_caps(TaskState &task, size_t length, bool trailer)
{
  size_t &used = trailer ? task.trailer_bytes : task.header_bytes;
  used += length;
  if (used <= (trailer ? max_trailer_bytes : max_header_bytes))
    return true;
  task.headers_too_large = true;
  return false;
}

size_t header_callback(char *buffer, size_t size, size_t count, void *context)
{
  size_t length = size * count;
  auto *box = static_cast<TaskBox *>(context);
  TaskState &task = *box->task;
  bool trailer = task.phase != Phase::Running;
  if (!within_header_caps(task, length, trailer))
    return 0; // not all taken: curl ends the transfer
  if (trailer)
    return length;
  std::string line(buffer, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  @autoreleasepool {
    if (line.compare(0, 5, "HTTP/") == 0) {
      // A new status line starts a new header block (after 100 Continue).
      size_t space = line.find(' ');
      task.status = space == std::string::npos ? 0 : strtol(line.c_str() + space + 1, nullptr, 10);
      [task.response_headers release];
      task.response_headers = [[NSMutableDictionary alloc] init];
    } else if (line.empty()) {
      if (task.status >= 200 && task.phase == Phase::Running)
        response_complete(box->session, box->task);
    } else {
      size_t colon = line.find(':');
      if (colon != std::string::npos && task.response_headers != nil) {
        size_t start = line.find_first_not_of(" \t", colon + 1);
        std::string value = start == std::string::npos ? "" : line.substr(start);
        NSString *name = [[NSString alloc] initWithBytes:line.data() length:colon encoding:NSISOLatin1StringEncoding];
        NSString *text = [[NSString alloc] initWithBytes:value.data()
                                                  length:value.size()
                                                encoding:NSISOLatin1StringEncoding];
        if (name != nil && text != nil)
          [task.response_headers setObject:text forKey:name];
        [name release];
        [text release];
      }
    }
  }
  return length;
}

// The delegate has taken `length` more bytes: once it is down to the low
// mark, a transfer paused for it goes on.
void delivered(const std::weak_ptr<SessionState> &weak_session, const std::shared_ptr<TaskState> &task, size_t length)
{
  size_t before = task->undelivered.fetch_sub(length);
  if (before <= backlog_low_bytes || before - length > backlog_low_bytes)
    return; // did not cross the low mark
  auto session = weak_session.lock();
  if (session == nullptr)
    return;
  session->post([task] {
    if (task->phase != Phase::Receiving || !task->paused_for_backlog)
      return;
    task->paused_for_backlog = false;
    task->paused = false;
    curl_easy_pause(task->easy, CURLPAUSE_CONT);
  });
}

size_t write_callback(char *buffer, size_t size, size_t count, void *context)
{
  size_t length = size * count;
  auto *box = static_cast<TaskBox *>(context);
  TaskState &task = *box->task;
  if (task.phase == Phase::AwaitingDisposition) {
    task.paused = true;
    return CURL_WRITEFUNC_PAUSE; // curl keeps the bytes until resumed
  }
  if (task.phase != Phase::Receiving)
    return 0; // no response yet, or completed: abort
  id delegate = box->session->delegate;
  if (![delegate respondsToSelector:@selector(URLSession:dataTask:didReceiveData:)])
    return length;
  // Only increments happen here, on the worker, so a backlog seen at the
  // high mark can only fall, and its fall past the low mark resumes.
  if (task.undelivered.load() >= backlog_high_bytes) {
    task.paused = true;
    task.paused_for_backlog = true;
    return CURL_WRITEFUNC_PAUSE; // the peer's bytes wait in its socket
  }
  task.undelivered += length;
  NSData *data = [[NSData alloc] initWithBytes:buffer length:length];
  NSURLSessionDataTask *object = (NSURLSessionDataTask *)[task.task retain];
  NSURLSession *owner = box->session->session;
  std::weak_ptr<SessionState> weak_session = box->session;
  std::shared_ptr<TaskState> shared_task = box->task;
  box->session->deliver([object, owner, delegate, data, weak_session, shared_task, length] {
    [delegate URLSession:owner dataTask:object didReceiveData:data];
    [data release];
    [object release];
    delivered(weak_session, shared_task, length);
  });
  return length;
}

// Called by curl at least once a second while a transfer runs; ends one
// that has moved no byte for the idle limit.
int progress_callback(void *context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
  TaskState &task = *static_cast<TaskBox *>(context)->task;
  auto now = std::chrono::steady_clock::now();
  curl_off_t moved = downloaded + uploaded;
  // Waiting for the delegate is not the peer's silence.
  if (moved != task.moved || task.phase == Phase::AwaitingDisposition || task.paused_for_backlog) {
    task.moved = moved;
    task.last_activity = now;
    return 0;
  }
  if (task.idle_limit.count() > 0 && now - task.last_activity >= task.idle_limit) {
    task.timed_out = true;
    return 1;
  }
  return 0;
}

void start_transfer(const std::shared_ptr<SessionState> &session, const std::shared_ptr<TaskState> &task, TaskBox *box)
{
  NSURLSessionConfiguration *configuration = session->configuration;
  CURL *easy = curl_easy_init();
  if (easy == nullptr) {
    complete(session, task, error_for(CURLE_OUT_OF_MEMORY, task->url));
    return;
  }
  task->easy = easy;
  task->phase = Phase::Running;
  task->state = NSURLSessionTaskStateRunning;
  session->running[easy] = task;

  curl_easy_setopt(easy, CURLOPT_URL, task->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Signals would reach whatever thread the process runs; a proxy from the
  // environment would send the traffic somewhere nobody asked for.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Idle, not total: a transfer fails only after this long without a byte.
  double idle = [configuration timeoutIntervalForRequest];
  if (idle > 0) {
    task->idle_limit = std::chrono::milliseconds(static_cast<long long>(ceil(idle * 1000)));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(task->idle_limit.count()));
  }
  task->last_activity = std::chrono::steady_clock::now();
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, box);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, box);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, box);

  NSString *method = [task->request HTTPMethod] ?: @"GET";
  NSData *body = task->upload ? task->body : [task->request HTTPBody];
  if (body != nil || [method isEqualToString:@"POST"]) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>([body length]));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body != nil ? [body bytes] : "");
  }
  if (![method isEqualToString:@"GET"] && ![method isEqualToString:@"POST"])
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, [method UTF8String]);
  NSDictionary *fields = [task->request allHTTPHeaderFields];
  for (NSString *name in fields) {
    std::string line = std::string([name UTF8String]) + ": " + [[fields objectForKey:name] UTF8String];
    task->headers = curl_slist_append(task->headers, line.c_str());
  }
  // The body goes at once; no round trip for a 100 Continue.
  task->headers = curl_slist_append(task->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task->headers);

  if (curl_multi_add_handle(session->multi, easy) != CURLM_OK) {
    task->phase = Phase::Suspended;
    complete(session, task, error_for(CURLE_FAILED_INIT, task->url));
  }
}

void drain_commands(SessionState &session)
{
  std::deque<std::function<void()>> commands;
  {
    std::lock_guard<std::mutex> guard(session.lock);
    commands.swap(session.commands);
  }
  for (auto &command : commands) {
    @autoreleasepool {
      command();
    }
  }
}

struct WorkerStart {
  std::shared_ptr<SessionState> session;
};

void *worker_main(void *context)
{
  std::shared_ptr<SessionState> session = std::move(static_cast<WorkerStart *>(context)->session);
  delete static_cast<WorkerStart *>(context);
  for (;;) {
    drain_commands(*session);
    int still_running = 0;
    curl_multi_perform(session->multi, &still_running);
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(session->multi, &left)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      auto found = session->running.find(message->easy_handle);
      if (found == session->running.end())
        continue;
      std::shared_ptr<TaskState> task = found->second;
      @autoreleasepool {
        finish(session, task, message->data.result);
      }
    }
    bool done;
    {
      std::lock_guard<std::mutex> guard(session->lock);
      done = session->invalidating && session->commands.empty() && session->running.empty() &&
             session->pending_disposition == 0;
    }
    if (done)
      break;
    curl_multi_poll(session->multi, nullptr, 0, 1000, nullptr);
  }

  // Invalid: the delegate hears of it last, then the session lets go of it.
  id delegate = session->delegate;
  NSURLSession *owner = session->session;
  session->deliver([delegate, owner] {
    if ([delegate respondsToSelector:@selector(URLSession:didBecomeInvalidWithError:)])
      [delegate URLSession:owner didBecomeInvalidWithError:nil];
    [delegate release];
    [owner release];
  });
  return nullptr;
}

} // namespace

@implementation NSURLSessionConfiguration

@synthesize allowsCellularAccess = _allowsCellularAccess;
@synthesize networkServiceType = _networkServiceType;
@synthesize timeoutIntervalForRequest = _timeoutIntervalForRequest;
@synthesize requestCachePolicy = _requestCachePolicy;
@synthesize HTTPMaximumConnectionsPerHost = _HTTPMaximumConnectionsPerHost;

- (instancetype)init
{
  if ((self = [super init]) != nil) {
    _allowsCellularAccess = YES;
    _networkServiceType = NSURLNetworkServiceTypeDefault;
    _timeoutIntervalForRequest = 60;
    _requestCachePolicy = NSURLRequestUseProtocolCachePolicy;
    _HTTPMaximumConnectionsPerHost = 6;
  }
  return self;
}

+ (NSURLSessionConfiguration *)defaultSessionConfiguration
{
  return [[[self alloc] init] autorelease];
}

+ (NSURLSessionConfiguration *)ephemeralSessionConfiguration
{
  return [[[self alloc] init] autorelease];
}

- (id)copyWithZone:(NSZone *)zone
{
  NSURLSessionConfiguration *copy = [[[self class] allocWithZone:zone] init];
  copy->_allowsCellularAccess = _allowsCellularAccess;
  copy->_networkServiceType = _networkServiceType;
  copy->_timeoutIntervalForRequest = _timeoutIntervalForRequest;
  copy->_requestCachePolicy = _requestCachePolicy;
  copy->_HTTPMaximumConnectionsPerHost = _HTTPMaximumConnectionsPerHost;
  return copy;
}

@end

@implementation NSURLSessionTask

- (instancetype)initWithState:(std::shared_ptr<TaskState>)state session:(std::shared_ptr<SessionState>)session
{
  if ((self = [super init]) != nil) {
    state->task = self;
    _state = new TaskBox{std::move(state), std::move(session)};
  }
  return self;
}

- (std::shared_ptr<TaskState> &)brevaneState
{
  return box_of(_state).task;
}

- (void)dealloc
{
  TaskState &task = *box_of(_state).task;
  [task.request release];
  [task.body release];
  [task.response release];
  [task.error release];
  task.task = nil;
  delete &box_of(_state);
  [super dealloc];
}

- (NSUInteger)taskIdentifier
{
  return box_of(_state).task->identifier;
}

- (NSURLRequest *)originalRequest
{
  return [[box_of(_state).task->request retain] autorelease];
}

- (NSURLRequest *)currentRequest
{
  return [self originalRequest];
}

- (NSURLResponse *)response
{
  TaskState &task = *box_of(_state).task;
  std::lock_guard<std::mutex> guard(task.lock);
  return [[task.response retain] autorelease];
}

- (NSError *)error
{
  TaskState &task = *box_of(_state).task;
  std::lock_guard<std::mutex> guard(task.lock);
  return [[task.error retain] autorelease];
}

- (NSURLSessionTaskState)state
{
  return box_of(_state).task->state;
}

- (void)resume
{
  TaskBox *box = &box_of(_state);
  std::shared_ptr<TaskState> task = box->task;
  std::shared_ptr<SessionState> session = box->session;
  NSURLSessionTaskState expected = NSURLSessionTaskStateSuspended;
  if (!task->state.compare_exchange_strong(expected, NSURLSessionTaskStateRunning))
    return;
  // The worker holds the task until the delegate has heard of its end.
  [self retain];
  session->post([session, task, box] {
    if (task->phase == Phase::Suspended)
      start_transfer(session, task, box);
  });
}

- (void)cancel
{
  TaskBox *box = &box_of(_state);
  std::shared_ptr<TaskState> task = box->task;
  std::shared_ptr<SessionState> session = box->session;
  NSURLSessionTaskState state = task->state;
  if (state == NSURLSessionTaskStateCompleted || state == NSURLSessionTaskStateCanceling)
    return;
  task->state = NSURLSessionTaskStateCanceling;
  if (state == NSURLSessionTaskStateSuspended)
    [self retain]; // the completion releases it, as for a resumed task
  session->post([session, task] {
    if (task->phase != Phase::Completed)
      complete(session, task, error_for(CURLE_ABORTED_BY_CALLBACK, task->url));
  });
}

@end

@implementation NSURLSessionDataTask
@end

@implementation NSURLSessionUploadTask
@end

@implementation NSURLSession

+ (NSURLSession *)sessionWithConfiguration:(NSURLSessionConfiguration *)configuration
                                  delegate:(id)delegate
                             delegateQueue:(NSOperationQueue *)queue
{
  curl_once();
  auto state = std::make_shared<SessionState>();
  state->multi = curl_multi_init();
  if (state->multi == nullptr)
    return nil;
  state->configuration = [(configuration ?: [NSURLSessionConfiguration defaultSessionConfiguration]) copy];
  NSInteger per_host = [state->configuration HTTPMaximumConnectionsPerHost];
  curl_multi_setopt(state->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(per_host > 0 ? per_host : 0));
  curl_multi_setopt(state->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  state->delegate = [delegate retain];
  if (queue != nil) {
    state->queue = [queue retain];
  } else {
    state->queue = [[NSOperationQueue alloc] init];
    [state->queue setMaxConcurrentOperationCount:1];
  }

  NSURLSession *session = [[self alloc] init];
  session->_state = new std::shared_ptr<SessionState>(state);
  // The worker's reference, dropped once the session is invalid.
  state->session = [session retain];
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto *start = new WorkerStart{state};
  if (pthread_create(&state->worker, &attributes, worker_main, start) != 0) {
    delete start;
    [session release]; // the worker's
    [session release];
    pthread_attr_destroy(&attributes);
    return nil;
  }
  pthread_attr_destroy(&attributes);
  return [session autorelease];
}

+ (NSURLSession *)sessionWithConfiguration:(NSURLSessionConfiguration *)configuration
{
  return [self sessionWithConfiguration:configuration delegate:nil delegateQueue:nil];
}

- (SessionState &)brevaneState
{
  return **static_cast<std::shared_ptr<SessionState> *>(_state);
}

- (void)dealloc
{
  if (_state != nullptr) {
    SessionState &state = [self brevaneState];
    [state.queue release];
    [state.configuration release];
    curl_multi_cleanup(state.multi);
    state.multi = nullptr;
    delete static_cast<std::shared_ptr<SessionState> *>(_state);
  }
  [super dealloc];
}

- (NSOperationQueue *)delegateQueue
{
  return [self brevaneState].queue;
}

- (id)delegate
{
  return [self brevaneState].delegate;
}

- (NSURLSessionConfiguration *)configuration
{
  return [[[self brevaneState].configuration copy] autorelease];
}

- (id)makeTask:(Class)cls request:(NSURLRequest *)request body:(NSData *)body
{
  std::shared_ptr<SessionState> &session = *static_cast<std::shared_ptr<SessionState> *>(_state);
  auto task = std::make_shared<TaskState>();
  task->request = [request copy];
  task->body = [body copy];
  task->upload = body != nil;
  task->url = [[[request URL] absoluteString] UTF8String] ?: "";
  {
    std::lock_guard<std::mutex> guard(session->lock);
    if (session->invalidating)
      return nil;
    task->identifier = session->next_identifier++;
  }
  return [[[cls alloc] initWithState:task session:session] autorelease];
}

- (NSURLSessionDataTask *)dataTaskWithURL:(NSURL *)url
{
  return [self dataTaskWithRequest:[NSURLRequest requestWithURL:url]];
}

- (NSURLSessionDataTask *)dataTaskWithRequest:(NSURLRequest *)request
{
  return [self makeTask:[NSURLSessionDataTask class] request:request body:nil];
}

- (NSURLSessionUploadTask *)uploadTaskWithRequest:(NSURLRequest *)request fromData:(NSData *)body
{
  return [self makeTask:[NSURLSessionUploadTask class] request:request body:body ?: [NSData data]];
}

- (void)invalidate:(bool)cancel
{
  std::shared_ptr<SessionState> session = *static_cast<std::shared_ptr<SessionState> *>(_state);
  {
    std::lock_guard<std::mutex> guard(session->lock);
    if (session->invalidating)
      return;
    session->invalidating = true;
  }
  session->post([session, cancel] {
    if (!cancel)
      return;
    std::vector<std::shared_ptr<TaskState>> tasks;
    for (auto &entry : session->running)
      tasks.push_back(entry.second);
    for (auto &task : tasks)
      complete(session, task, error_for(CURLE_ABORTED_BY_CALLBACK, task->url));
  });
}

- (void)finishTasksAndInvalidate
{
  [self invalidate:false];
}

- (void)invalidateAndCancel
{
  [self invalidate:true];
}

@end
