/* A C library function that the toolchain's headers or its C++ runtime
   call but that the appliance's oldest C library has under no version,
   built on what that library has; linked into each module built with the
   kit for the appliance (the floor's libc.so script names its object).
   docs/writing-a-module.md says where it differs from the newer function. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "floor_hidden.h"

/* The clock-taking waits of GLIBC_2.30 and 2.34, which the C++ headers call
   for deadlines on std::chrono::steady_clock, through the older timed waits,
   which take a deadline on CLOCK_REALTIME: the deadline is moved onto that
   clock when the wait starts. The C++ callers check their own clock when
   the wait returns and wait again if it is early; a change of the system
   time during the wait makes it end early or late by that much. The clocks
   are read through the system call: the C library's clock_gettime is in
   librt.so.1 at the floor, which a module need not load for this. */
static int RealtimeDeadline(clockid_t clock, const struct timespec* deadline,
                            struct timespec* realtime) {
  if (deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L) return EINVAL;
  if (clock == CLOCK_REALTIME) {
    *realtime = *deadline;
    return 0;
  }
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec now;
  struct timespec now_realtime;
  if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0 ||
      syscall(SYS_clock_gettime, CLOCK_REALTIME, &now_realtime) != 0) {
    return EINVAL;
  }
  long long nanoseconds =
      (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (nanoseconds < 0) nanoseconds = 0;
  nanoseconds += now_realtime.tv_nsec;
  realtime->tv_sec = now_realtime.tv_sec + (time_t)(nanoseconds / 1000000000LL);
  realtime->tv_nsec = (long)(nanoseconds % 1000000000LL);
  return 0;
}

KBX_FLOOR_HIDDEN int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                            clockid_t clock, const struct timespec* deadline) {
  struct timespec realtime;
  const int error = RealtimeDeadline(clock, deadline, &realtime);
  return error != 0 ? error : pthread_cond_timedwait(cond, mutex, &realtime);
}

KBX_FLOOR_HIDDEN int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                             const struct timespec* deadline) {
  struct timespec realtime;
  const int error = RealtimeDeadline(clock, deadline, &realtime);
  return error != 0 ? error : pthread_mutex_timedlock(mutex, &realtime);
}

KBX_FLOOR_HIDDEN int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock,
                                                const struct timespec* deadline) {
  struct timespec realtime;
  const int error = RealtimeDeadline(clock, deadline, &realtime);
  return error != 0 ? error : pthread_rwlock_timedrdlock(lock, &realtime);
}

KBX_FLOOR_HIDDEN int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock,
                                                const struct timespec* deadline) {
  struct timespec realtime;
  const int error = RealtimeDeadline(clock, deadline, &realtime);
  return error != 0 ? error : pthread_rwlock_timedwrlock(lock, &realtime);
}
