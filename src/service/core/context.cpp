/*
 * Keeps contexts as a chain of nodes, each linked to its parent; queries walk from the newest node
 * to the root. A cancel function marks one shared state and runs the callbacks registered there,
 * outside its lock. OnCancel registers at each such state along the chain, WaitFor builds on it,
 * and a Registration's destructor removes what was registered and waits for callbacks still
 * running elsewhere.
 */
#include "service/core/context.h"

#include <thread>
#include <vector>

namespace service {

const errors::Error& Canceled() {
  static const errors::Error e = errors::Errorf("context canceled");
  return e;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error e = errors::Errorf("context deadline exceeded");
  return e;
}

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

// The deadline is stored as given, even when later than the parent's; Deadline() takes the
// minimum, so 10 s under a parent's 5 s still ends at 5 s.
Context Context::WithDeadline(SteadyClock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(std::chrono::milliseconds timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

Context Context::WithValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = std::make_shared<CancelState>();
  // The cancel function holds the state rather than the node, so it stays callable after the
  // contexts are gone.
  auto state = n->cancel;
  std::function<void()> cancel = [state] {
    decltype(state->callbacks) callbacks;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->cancelled) return;
      state->cancelled = true;
      // Taken out under mu and run without it, because a callback may destroy its own
      // Registration, which locks mu.
      callbacks.swap(state->callbacks);
      state->firing = !callbacks.empty();
      state->firer = std::this_thread::get_id();
    }
    state->cv.notify_all();
    if (callbacks.empty()) return;
    for (auto& [id, f] : callbacks) (*f)();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->firing = false;
    }
    state->cv.notify_all();
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  std::optional<SteadyClock::time_point> best;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  // Rounds toward zero: with 0.4 ms left this gives 0 although Err() is still empty.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - SteadyClock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

errors::Error Context::Err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancel && n->cancel->cancelled.load()) return Canceled();
  }
  auto d = Deadline();
  if (d && SteadyClock::now() >= *d) return DeadlineExceeded();
  return {};
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  auto until = SteadyClock::now() + d;
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  // Woken by a cancel anywhere along the chain, the deadline by the timeout.
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  // Declared after mu, cv and cancelled, so it is destroyed first and no callback on another
  // thread outlives the locals it refers to. mu must not be held here, since an already cancelled
  // context runs the callback at once.
  auto reg = OnCancel([&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      cancelled = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, until, [&] { return cancelled; });
  }
  return Done();
}

Context::Registration Context::OnCancel(std::function<void()> f) const {
  // One call however many of the chain's cancel functions run.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto call = std::make_shared<std::function<void()>>([once, f = std::move(f)] {
    if (!once->exchange(true)) f();
  });
  Registration reg;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (!n->cancel) continue;
    // The check and the insertion share one lock with the cancel function, so a callback is either
    // in the list it takes or sees cancelled set here.
    std::unique_lock<std::mutex> lock(n->cancel->mu);
    if (n->cancel->cancelled) {
      lock.unlock();
      (*call)();
      return reg;  // the registrations made so far go with it
    }
    uint64_t id = n->cancel->nextId++;
    n->cancel->callbacks.emplace_back(id, call);
    reg.entries_.emplace_back(n->cancel, id);
  }
  return reg;
}

Context::Registration::~Registration() {
  for (auto& entry : entries_) {
    CancelState* state = entry.first.get();
    const uint64_t id = entry.second;
    std::unique_lock<std::mutex> lock(state->mu);
    // Finds nothing once a cancel has taken the list; the wait below covers that case. It lasts
    // until the whole batch has run, so the owner must not hold a lock that a callback needs.
    std::erase_if(state->callbacks, [id](const auto& c) { return c.first == id; });
    // A callback running on another thread may use what the owner destroys
    // next; on this thread (a callback ending its own registration) it is done.
    state->cv.wait(lock, [&] { return !state->firing || state->firer == std::this_thread::get_id(); });
  }
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // Keys are compared by address. The pointer leads into the node and is valid only while a
    // context keeps that node alive.
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace service
