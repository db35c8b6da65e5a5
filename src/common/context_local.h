// State a client keeps per caller I/O context.
//
// A client whose callers are the server's I/O threads is fastest when each
// of those threads drives its own connections: a request is written and its
// reply matched on the caller's thread, with no hand-over to a thread of the
// client's and back. ContextLocal<T> keeps one T per such context, made on
// the first call from it, and ties each T's life to both ends:
//
//  - a T is only touched on its context's thread (the caller's coroutine,
//    or a function posted there by ForEach);
//  - when the context is destroyed first, its T goes with it (a service of
//    the context owns it), so no socket outlives the context it belongs to;
//  - when the ContextLocal is destroyed first, each T is destroyed by a
//    function posted to its context (or with the context, if that never runs
//    again), never on the destroying thread.
//
// Only an io_context made with concurrency hint 1 qualifies, the promise that
// one thread runs it; any other executor gets no T and the client falls back
// to its own threads. `capacity` bounds how many contexts get one.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lumatrace {

// The io_context behind `executor` when one thread runs it, else null.
inline boost::asio::io_context* SingleThreadContext(const boost::asio::any_io_executor& executor) {
  const auto* ex = executor.target<boost::asio::io_context::executor_type>();
  if (!ex) return nullptr;
  auto& ctx = ex->context();
  // Asio keeps the hint in the context's scheduler; 1 is the one-thread hint.
  if (boost::asio::use_service<boost::asio::detail::io_context_impl>(ctx).concurrency_hint() != 1) {
    return nullptr;
  }
  return &ctx;
}

namespace context_local_detail {

class RegistryBase {
 public:
  virtual ~RegistryBase() = default;
  // The context is going away: its entry is dropped (its object is
  // destroyed by the context's service).
  virtual void Forget(boost::asio::io_context* ctx) = 0;
};

// Owns the objects of every registry that lives on this context.
class Service : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit Service(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx),
        ctx_(static_cast<boost::asio::io_context&>(ctx)) {}

  // On the context's thread.
  void Add(std::weak_ptr<RegistryBase> owner, std::shared_ptr<void> obj) {
    regs_.push_back({std::move(owner), std::move(obj)});
  }
  void Release(const void* obj) {
    for (auto it = regs_.begin(); it != regs_.end(); ++it) {
      if (it->obj.get() == obj) {
        // Out of the list first: the object's destructor may post work.
        auto keep = std::move(it->obj);
        regs_.erase(it);
        return;
      }
    }
  }

 private:
  // From the context's destructor, with its thread done running it.
  void shutdown() override {
    auto regs = std::move(regs_);
    regs_.clear();
    for (auto& r : regs) {
      if (auto owner = r.owner.lock()) owner->Forget(&ctx_);
    }
    regs.clear();
  }

  struct Registration {
    std::weak_ptr<RegistryBase> owner;
    std::shared_ptr<void> obj;
  };
  boost::asio::io_context& ctx_;
  std::vector<Registration> regs_;
};

template <typename T>
class Registry : public RegistryBase, public std::enable_shared_from_this<Registry<T>> {
 public:
  using Make = std::function<std::shared_ptr<T>(boost::asio::io_context&)>;

  Registry(size_t capacity, Make make)
      : capacity_(capacity), slots_(new Slot[capacity]), make_(std::move(make)) {}

  // Lock-free: a caller only ever matches its own context's entry, which
  // only its own thread (or the context's shutdown, after that thread is
  // done) changes.
  T* Find(boost::asio::io_context* ctx) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].ctx.load(std::memory_order_acquire) == ctx) {
        return slots_[i].obj.load(std::memory_order_relaxed);
      }
    }
    return nullptr;
  }

  T* Claim(boost::asio::io_context& ctx) {
    std::lock_guard lock(mu_);
    if (released_) return nullptr;
    for (size_t i = 0; i < capacity_; ++i) {
      Slot& s = slots_[i];
      if (s.ctx.load(std::memory_order_relaxed) != nullptr) continue;
      std::shared_ptr<T> obj = make_(ctx);
      if (!obj) return nullptr;
      s.obj.store(obj.get(), std::memory_order_relaxed);
      s.ctx.store(&ctx, std::memory_order_release);
      boost::asio::use_service<Service>(ctx).Add(this->weak_from_this(), obj);
      return obj.get();
    }
    return nullptr;
  }

  template <typename F>
  size_t ForEach(const F& fn) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t i = 0; i < capacity_; ++i) {
      auto* ctx = slots_[i].ctx.load(std::memory_order_relaxed);
      if (!ctx) continue;
      // The object stays alive until this runs: only this context destroys it.
      T* obj = slots_[i].obj.load(std::memory_order_relaxed);
      boost::asio::post(*ctx, [obj, fn] { fn(*obj); });
      ++n;
    }
    return n;
  }

  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (size_t i = 0; i < capacity_; ++i) {
      auto* ctx = slots_[i].ctx.load(std::memory_order_relaxed);
      if (!ctx) continue;
      T* obj = slots_[i].obj.load(std::memory_order_relaxed);
      slots_[i].ctx.store(nullptr, std::memory_order_relaxed);
      slots_[i].obj.store(nullptr, std::memory_order_relaxed);
      // The context is alive here: its shutdown would have to take the lock
      // first. If it never runs this, its shutdown destroys the object.
      boost::asio::post(*ctx, [ctx, obj] { boost::asio::use_service<Service>(*ctx).Release(obj); });
    }
  }

  void Forget(boost::asio::io_context* ctx) override {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].ctx.load(std::memory_order_relaxed) == ctx) {
        slots_[i].ctx.store(nullptr, std::memory_order_release);
        slots_[i].obj.store(nullptr, std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Slot {
    std::atomic<boost::asio::io_context*> ctx{nullptr};
    std::atomic<T*> obj{nullptr};
  };
  const size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  Make make_;
  std::mutex mu_;
  bool released_ = false;
};

}  // namespace context_local_detail

template <typename T>
class ContextLocal {
 public:
  // `make` builds the object for a context, on that context's thread.
  ContextLocal(size_t capacity, std::function<std::shared_ptr<T>(boost::asio::io_context&)> make)
      : registry_(std::make_shared<context_local_detail::Registry<T>>(capacity, std::move(make))) {}
  ~ContextLocal() { registry_->ReleaseAll(); }
  ContextLocal(const ContextLocal&) = delete;
  ContextLocal& operator=(const ContextLocal&) = delete;

  // The object of the context running the caller, made now if there is
  // room; null for an executor that does not qualify, when every place is
  // taken, or after Release. Call on `executor`'s thread only.
  T* Get(const boost::asio::any_io_executor& executor) {
    auto* ctx = SingleThreadContext(executor);
    if (!ctx) return nullptr;
    if (T* t = registry_->Find(ctx)) return t;
    return registry_->Claim(*ctx);
  }

  // Posts `fn(T&)` to each object's context; the number of objects.
  template <typename F>
  size_t ForEach(const F& fn) {
    return registry_->ForEach(fn);
  }

  // No more objects are made; the existing ones are destroyed on their
  // contexts.
  void Release() { registry_->ReleaseAll(); }

 private:
  std::shared_ptr<context_local_detail::Registry<T>> registry_;
};

}  // namespace lumatrace
