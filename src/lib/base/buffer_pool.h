// Buffers held only while data moves. Each size has a per-thread free list: every `net` thread
// takes and gives back without a lock, and a list keeps at most Keep free buffers, so a burst does
// not pin memory for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>
#include "lib/base/namespace.h"

namespace varkel::base {

template <std::size_t Size, std::size_t Keep>
class BufferPool {
 public:
  static constexpr std::size_t kSize = Size;

  // The calling thread's pool.
  static BufferPool& local() {
    thread_local BufferPool p;
    return p;
  }

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() {
    for (auto* b : free_) delete[] b;
  }

  uint8_t* take() {
    if (free_.empty()) return new uint8_t[Size];
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give(uint8_t* b) {
    if (free_.size() >= Keep) {
      delete[] b;
      return;
    }
    free_.push_back(b);
  }
  // Free buffers kept (for tests).
  std::size_t idle() const { return free_.size(); }

 private:
  std::vector<uint8_t*> free_;
};

// One buffer of Pool, taken from the thread's pool on acquire and given back on reset (or at
// the end of its life, on the same thread).
template <class Pool>
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { reset(); }

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }
  std::span<uint8_t> span() { return {data_, Pool::kSize}; }
  // Takes a buffer unless one is held.
  void acquire() {
    if (!data_) data_ = Pool::local().take();
  }
  // Gives the buffer back.
  void reset() {
    if (data_) Pool::local().give(std::exchange(data_, nullptr));
  }

 private:
  uint8_t* data_ = nullptr;
};

}  // namespace varkel::base
