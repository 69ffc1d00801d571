// Public. A mutex that clang's -Wthread-safety analysis understands, and the annotation macros
// that name which lock guards which field. Under other compilers the macros expand to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define PELLORIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELLORIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELLORIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELLORIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELLORIN_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PELLORIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PELLORIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PELLORIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELLORIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PELLORIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace transfercore {

// std::mutex with the capability attribute, so fields can say GUARDED_BY(mutex).
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

}  // namespace transfercore
