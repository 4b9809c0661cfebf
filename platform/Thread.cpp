/*
 * Starts named threads and sets the name, CPU priority and I/O priority of the calling thread
 * through Linux calls. StartNamedThread first asks a locked table of refusals, then lets the new
 * thread name itself before it runs the body. A refused start and a real failure both come back as
 * false with errno set.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace qb::platform {

namespace {

std::mutex g_refusalLock;
std::map<std::string, int> g_refusals;  // guarded by g_refusalLock

}  // namespace

void RefuseThreadStarts(const std::string& name, int count) {
  std::lock_guard<std::mutex> hold(g_refusalLock);
  if (count > 0) {
    g_refusals[name] = count;
  } else {
    g_refusals.erase(name);
  }
}

bool ThreadStartRefused(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_refusalLock);
  const auto it = g_refusals.find(name);
  if (it == g_refusals.end()) return false;
  // The entry goes with its last refusal: a count of 2 refuses two starts, and the third finds
  // nothing.
  if (--it->second <= 0) g_refusals.erase(it);
  return true;
}

bool StartNamedThread(std::thread& thread, const std::string& name, std::function<void()> body) {
  if (ThreadStartRefused(name)) {
    errno = EAGAIN;
    return false;
  }
  try {
    thread = std::thread([name, body = std::move(body)] {
      SetCurrentThreadName(name);
      body();
    });
  } catch (const std::system_error& error) {
    errno = error.code().value() != 0 ? error.code().value() : EAGAIN;
    return false;
  }
  return true;
}

void SetCurrentThreadName(const std::string& name) {
  // Linux rejects a name longer than 15 bytes instead of cutting it, so it is cut here.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool SetCurrentThreadPriority(int priority) {
  int nice;
  switch (priority) {
    case -2: nice = 10; break;
    case -1: nice = 5; break;
    case 0: nice = 0; break;
    case 1: nice = -5; break;
    case 2: nice = -10; break;
    default: nice = priority > 2 ? -15 : 15; break;
  }
  // Linux keeps the nice value per thread, so the thread's id limits the change to this thread.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

bool SetCurrentThreadLowIoPriority() {
  constexpr int kIoprioWhoProcess = 1;  // with id 0: the calling thread
  constexpr int kIoprioClassBestEffort = 2;
  constexpr int kIoprioClassShift = 13;
  constexpr int kLowestLevel = 7;
  return syscall(SYS_ioprio_set, kIoprioWhoProcess, 0,
                 (kIoprioClassBestEffort << kIoprioClassShift) | kLowestLevel) == 0;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the count from the library
  // then serves, and 1 if that is 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned known = std::thread::hardware_concurrency();
  return known > 0 ? static_cast<int>(known) : 1;
}

}  // namespace qb::platform
