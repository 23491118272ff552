// object_pool.h
//
// Where media buffer objects come from and go back to: a per-type ObjectPool and the
// pool_shared_ptr handle that returns its object to the pool when the last copy goes. The
// object keeps the media library initialised while it exists: the guard is taken once per
// object, so copying and moving handles costs no more than a std::shared_ptr.
//
//   media::ObjectPool<Block>* g_pool = new media::ObjectPool<Block>;  // a module init
//   media::pool_shared_ptr<Block> h(g_pool->ObtainObjectInstance(0), &g_pool);
//
// Handles may be copied and dropped on any thread; the pools hold no state.
#pragma once

#include <memory>

#include "media/library_init.h"

namespace media {

// The pools keep no free list: objects are made on demand and deleted on return.
template <class T>
class ObjectPool {
 public:
  virtual ~ObjectPool() = default;
  T* ObtainObjectInstance(unsigned long /*unused*/) { return new T(); }
  void ReturnObjectInstance(T* object) { delete object; }
};

template <class T>
class pool_shared_ptr : public std::shared_ptr<T> {
 public:
  // Gives the object back to the pool, then releases the object's library guard; a plain
  // function object, not a std::function: one buffer per coded frame makes its cost count.
  struct Deleter {
    ObjectPool<T>* const* pool;
    impl::LibraryInitTerm guard;
    void operator()(T* p) const { Return(pool, p); }
  };

  // `pool` is the address of the pool's global pointer, read when the object goes back, so a
  // handle outliving the pool still frees its object. A null object makes an empty handle.
  pool_shared_ptr(T* object, ObjectPool<T>* const* pool)
      : std::shared_ptr<T>(object != nullptr ? std::shared_ptr<T>(object, Deleter{pool, {}})
                                             : std::shared_ptr<T>()) {}
  pool_shared_ptr(const pool_shared_ptr&) = default;
  pool_shared_ptr(pool_shared_ptr&&) noexcept = default;
  pool_shared_ptr& operator=(const pool_shared_ptr&) = default;
  pool_shared_ptr& operator=(pool_shared_ptr&&) noexcept = default;

 protected:
  // A handle over an object made in one block with its control block (std::make_shared):
  // destroyed and freed with it, as the pool would (it keeps no free list). The block holds
  // the object's library guard itself.
  explicit pool_shared_ptr(std::shared_ptr<T>&& made) : std::shared_ptr<T>(std::move(made)) {}

 private:
  static void Return(ObjectPool<T>* const* pool, T* p) {
    if (p == nullptr) return;
    if (pool != nullptr && *pool != nullptr)
      (*pool)->ReturnObjectInstance(p);
    else
      delete p;
  }
};

}  // namespace media
