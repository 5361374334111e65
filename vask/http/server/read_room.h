#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace vask::http::server {

// Memory for the one wait for a next request that a connection has open at
// a time. That wait mostly begins on a handler thread and ends on the I/O
// thread; from the heap, each would be a block freed on another thread
// than the one that took it. A second block at once, or a larger one,
// comes from the heap.
class ReadRoom {
 public:
  void* Allocate(std::size_t size) {
    if (size <= sizeof(storage_) && !used_.exchange(true, std::memory_order_acquire)) return storage_;
    return ::operator new(size);
  }
  void Deallocate(void* p) noexcept {
    if (p == storage_) {
      used_.store(false, std::memory_order_release);
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[512];
  std::atomic<bool> used_{false};
};

// The allocator of that wait's handler. Asio frees the memory before it
// calls the handler (whose hold keeps the connection, and so the room).
template <class T>
class ReadRoomAllocator {
 public:
  using value_type = T;
  explicit ReadRoomAllocator(ReadRoom& room) noexcept : room_(&room) {}
  template <class U>
  ReadRoomAllocator(const ReadRoomAllocator<U>& other) noexcept : room_(other.room_) {}
  T* allocate(std::size_t n) { return static_cast<T*>(room_->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { room_->Deallocate(p); }
  template <class U>
  bool operator==(const ReadRoomAllocator<U>& other) const noexcept {
    return room_ == other.room_;
  }
  template <class U>
  bool operator!=(const ReadRoomAllocator<U>& other) const noexcept {
    return room_ != other.room_;
  }

 private:
  template <class U>
  friend class ReadRoomAllocator;
  ReadRoom* room_;
};

}  // namespace vask::http::server
