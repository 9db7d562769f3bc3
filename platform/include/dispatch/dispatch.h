/* The slice of the dispatch interface the host uses: the main queue, whose
 * work runs in order on the main thread while its run loop runs. Every
 * queue handed to dispatch_async here is the main queue. */
#ifndef BREVANE_PLATFORM_DISPATCH_H
#define BREVANE_PLATFORM_DISPATCH_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s *dispatch_queue_t;
typedef void (*dispatch_function_t)(void *context);

dispatch_queue_t dispatch_get_main_queue(void);

/* Runs work(context) later on the main thread. */
void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work);

#ifdef __BLOCKS__
typedef void (^dispatch_block_t)(void);
/* Copies the block now, runs it later on the main thread, then releases it. */
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
#endif

#ifdef __cplusplus
}
#endif

#endif
