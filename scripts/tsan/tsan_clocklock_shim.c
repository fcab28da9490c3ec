/* Linked into every executable of `make tsan`; nothing else uses it.
 *
 * libstdc++ 12 takes std::timed_mutex::try_lock_for and std::shared_timed_mutex through
 * pthread_mutex_clocklock and pthread_rwlock_clock{rd,wr}lock, which GCC 12's
 * ThreadSanitizer runtime (libtsan.so.2) does not intercept: TSan then misses those
 * acquisitions and reports their unlocks as unlocks of unlocked mutexes. These
 * definitions take the place of the C library's and route each call to the
 * *_timedlock form, which TSan intercepts, with the deadline moved to CLOCK_REALTIME. */
#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>

static struct timespec to_realtime(clockid_t clock, const struct timespec* deadline) {
  struct timespec now_on_clock, now_realtime, out;
  clock_gettime(clock, &now_on_clock);
  clock_gettime(CLOCK_REALTIME, &now_realtime);
  const long long left = (deadline->tv_sec - now_on_clock.tv_sec) * 1000000000LL +
                         (deadline->tv_nsec - now_on_clock.tv_nsec);
  const long long at = now_realtime.tv_sec * 1000000000LL + now_realtime.tv_nsec +
                       (left > 0 ? left : 0);
  out.tv_sec = at / 1000000000LL;
  out.tv_nsec = at % 1000000000LL;
  return out;
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const struct timespec* deadline) {
  const struct timespec realtime = to_realtime(clock, deadline);
  return pthread_mutex_timedlock(mutex, &realtime);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock,
                               const struct timespec* deadline) {
  const struct timespec realtime = to_realtime(clock, deadline);
  return pthread_rwlock_timedrdlock(lock, &realtime);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock,
                               const struct timespec* deadline) {
  const struct timespec realtime = to_realtime(clock, deadline);
  return pthread_rwlock_timedwrlock(lock, &realtime);
}
