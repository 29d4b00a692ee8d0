/*
 * The bridge service of the C interface on a Dispatch queue: the loop functions of
 * bb_service_create for the main queue or a serial queue of the host's. Header-only, over
 * browser_bridge.h and libdispatch (pkg-config browser-bridge-dispatch-c); C11, and compiles as
 * C++.
 *
 *   bb_loop_functions loop;
 *   bb_dispatch_loop(NULL, &loop);                 // the main queue
 *   bb_service_create(&loop, NULL, "2.4.1", &service, &error);
 *   ...
 *   dispatch_main();
 *
 * Tasks run as functions submitted to the queue, in order. Delays run on the boot clock, which
 * counts on while the machine sleeps: on Linux a timerfd of CLOCK_BOOTTIME watched by a read
 * source on the queue, on the Mac a timer source on DISPATCH_MONOTONICTIME_NOW. The loop's thread
 * is whichever thread runs the queue's functions, told by a queue-specific key; for the main
 * queue the main thread too, also outside them (before dispatch_main(), which ends the main
 * thread and leaves the main queue to Dispatch's threads). The queue is retained until the
 * loop's release.
 */
#ifndef BROWSER_BRIDGE_DISPATCH_H
#define BROWSER_BRIDGE_DISPATCH_H

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
/* Strict C (-std=c11 without _DEFAULT_SOURCE) leaves these out of the C library's headers. */
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME 7 /* the kernel's number, <linux/time.h> */
#endif
#if !defined(__cplusplus) && !defined(__USE_MISC)
extern long int syscall(long int number, ...);
#endif
#elif defined(__APPLE__)
#include <pthread.h>
#endif

#include "../browser_bridge.h" /* beside this folder: found without -I */
#include "DispatchPrelude.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The loop's context: the queue, and the key whose value on it is this context. */
typedef struct bb_dispatch_context {
  dispatch_queue_t queue;
  bool main;
  char key;
} bb_dispatch_context;

typedef struct bb_dispatch_timer {
  bb_task* task; /* NULL once run */
  dispatch_source_t source;
  int fd;
} bb_dispatch_timer;

static inline void bb_dispatch_run_(void* task) {
  bb_task_run((bb_task*)task);
}

static inline void bb_dispatch_post_(void* context, bb_task* task) {
  dispatch_async_f(((bb_dispatch_context*)context)->queue, task, bb_dispatch_run_);
}

/* On the queue. The source is cancelled before the task runs: a read source stays readable. */
static inline void bb_dispatch_fired_(void* context) {
  bb_dispatch_timer* timer = (bb_dispatch_timer*)context;
  if (dispatch_source_testcancel(timer->source) != 0) return;
  dispatch_source_cancel(timer->source);
  bb_task* task = timer->task;
  timer->task = NULL;
  bb_task_run(task);
}

/* On the queue, once no handler of the source runs any more: a task never run is freed unrun. */
static inline void bb_dispatch_cancelled_(void* context) {
  bb_dispatch_timer* timer = (bb_dispatch_timer*)context;
  bb_task_free(timer->task);
#if defined(__linux__)
  if (timer->fd >= 0) close(timer->fd);
#endif
  dispatch_release(timer->source);
  free(timer);
}

static inline void* bb_dispatch_run_after_(void* context, double seconds, bb_task* task) {
  const dispatch_queue_t queue = ((bb_dispatch_context*)context)->queue;
  bb_dispatch_timer* timer = (bb_dispatch_timer*)malloc(sizeof *timer);
  if (timer == NULL) abort(); /* as Dispatch itself does when it runs out */
  timer->task = task;
  timer->fd = -1;
  /* At most a year, and at least a nanosecond (zero would disarm a timerfd). */
  const double capped = seconds < 31536000.0 ? seconds : 31536000.0;
  const int64_t nanoseconds = capped > 1e-9 ? (int64_t)(capped * 1e9) : 1;
#if defined(__linux__)
  timer->fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer->fd >= 0) {
    struct itimerspec setting = {{0, 0}, {0, 0}};
    setting.it_value.tv_sec = (time_t)(nanoseconds / 1000000000);
    setting.it_value.tv_nsec = (long)(nanoseconds % 1000000000);
    timerfd_settime(timer->fd, 0, &setting, NULL);
    timer->source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, (uintptr_t)timer->fd, 0, queue);
  } else {
    /* No descriptor left: the task still runs, on Dispatch's default clock. */
    timer->source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_source_set_timer(timer->source, dispatch_time(DISPATCH_TIME_NOW, nanoseconds),
                              DISPATCH_TIME_FOREVER, 0);
  }
#else
  timer->source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  dispatch_source_set_timer(timer->source, dispatch_time(DISPATCH_MONOTONICTIME_NOW, nanoseconds),
                            DISPATCH_TIME_FOREVER, 0);
#endif
  dispatch_set_context(timer->source, timer);
  dispatch_source_set_event_handler_f(timer->source, bb_dispatch_fired_);
  dispatch_source_set_cancel_handler_f(timer->source, bb_dispatch_cancelled_);
  dispatch_resume(timer->source);
  return timer;
}

static inline void bb_dispatch_cancel_(void* context, void* timer) {
  (void)context;
  dispatch_source_cancel(((bb_dispatch_timer*)timer)->source);
}

static inline bool bb_dispatch_is_loop_thread_(void* context) {
  bb_dispatch_context* loop = (bb_dispatch_context*)context;
  if (dispatch_get_specific(&loop->key) == loop) return true;
  if (!loop->main) return false;
#if defined(__linux__)
  return syscall(SYS_gettid) == getpid();
#else
  return pthread_main_np() != 0;
#endif
}

static inline void bb_dispatch_release_(void* context) {
  bb_dispatch_context* loop = (bb_dispatch_context*)context;
  dispatch_queue_set_specific(loop->queue, &loop->key, NULL, NULL);
  dispatch_release(loop->queue);
  free(loop);
}

/* Fills *loop with the functions of a loop on `queue`, which must be serial (NULL: the main
 * queue), for bb_service_create; its release function frees what this makes. False, *loop
 * untouched, when memory ran out. */
static inline bool bb_dispatch_loop(dispatch_queue_t queue, bb_loop_functions* loop) {
  bb_dispatch_context* context = (bb_dispatch_context*)malloc(sizeof *context);
  if (context == NULL) return false;
  context->queue = queue != NULL ? queue : dispatch_get_main_queue();
  context->main = context->queue == dispatch_get_main_queue();
  context->key = 0;
  dispatch_retain(context->queue);
  dispatch_queue_set_specific(context->queue, &context->key, context, NULL);
  loop->context = context;
  loop->post = bb_dispatch_post_;
  loop->run_after = bb_dispatch_run_after_;
  loop->cancel = bb_dispatch_cancel_;
  loop->is_loop_thread = bb_dispatch_is_loop_thread_;
  loop->release = bb_dispatch_release_;
  return true;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BROWSER_BRIDGE_DISPATCH_H */
