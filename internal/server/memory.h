#pragma once
// Giving memory back to the system after large pages, without stopping the
// serving threads for it.
//
// glibc keeps what a thread frees in that thread's arena. What large pages
// leave there (their rows, in many small blocks, and their page) goes back
// with one malloc_trim(0) from one thread, once large pages have stopped for
// a moment. A trim per page instead made every serving thread wait on the
// others' memory-map flushes whenever large pages ran side by side.

#include <cstddef>
#include <memory>
#include <thread>

namespace server {

// Sets the allocator's arenas; call before any thread starts.
void SetUpAllocator();

// The trimming thread: started on construction, stopped and joined on
// destruction.
class MemoryReturn {
 public:
  MemoryReturn();
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // Tells the trimming thread that a request of `bytes` (rows and page)
  // ended; above a few megabytes a trim follows soon. Cheap: one atomic
  // store for small requests, nothing else.
  void pageFreed(std::size_t bytes) const;

  struct Trimmer;

 private:
  std::unique_ptr<Trimmer> trimmer_;
  std::thread thread_;
};

}  // namespace server
