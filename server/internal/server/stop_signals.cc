#include "server/internal/server/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "fendra/y/mutex.h"

namespace trelvin::server {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal thread's state. Allocated once and never freed: the detached
// thread may use it until the process exits.
struct State {
  fendra::Mutex mu;
  bool started FENDRA_GUARDED_BY(mu) = false;
  bool requested FENDRA_GUARDED_BY(mu) = false;
  // Runs under mu, so that clearing it waits for a run in progress.
  std::function<void()> action FENDRA_GUARDED_BY(mu);
};

State& TheState() {
  static State* const state = new State;
  return *state;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals& StopSignals::Process() {
  static StopSignals* const signals = new StopSignals;
  return *signals;
}

void StopSignals::Start() {
  State& s = TheState();
  {
    fendra::MutexLock l(s.mu);
    if (s.started) return;
    s.started = true;
  }
  std::thread([this] { run(); }).detach();
}

bool StopSignals::Requested() const {
  State& s = TheState();
  fendra::MutexLock l(s.mu);
  return s.requested;
}

void StopSignals::SetStopAction(std::function<void()> action) {
  State& s = TheState();
  fendra::MutexLock l(s.mu);
  s.action = std::move(action);
  if (s.requested && s.action) s.action();
}

void StopSignals::run() {
  State& s = TheState();
  const sigset_t set = StopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    {
      fendra::MutexLock l(s.mu);
      if (!s.requested) {
        s.requested = true;
        if (s.action) s.action();
        continue;
      }
    }
    // The second signal: end the process the way the signal ends it when
    // nobody handles it. The signal is unblocked in this thread only, so it
    // is delivered here, at once.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

}  // namespace trelvin::server
