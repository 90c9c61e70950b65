// Fault injection for code that allocates with operator new: while a
// FailAllocations lives on a thread, every operator new on that thread
// throws std::bad_alloc (the nothrow forms return null). An
// AllowAllocations inside one lifts it, for a fake that stands for code
// outside the code under test. Linking FailingAllocations.cpp replaces the
// program's operator new and delete (over malloc and free).
#pragma once

namespace orvale::mpris::testing {

class FailAllocations {
 public:
  FailAllocations();
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
};

class AllowAllocations {
 public:
  AllowAllocations();
  ~AllowAllocations();
  AllowAllocations(const AllowAllocations&) = delete;
  AllowAllocations& operator=(const AllowAllocations&) = delete;

 private:
  int saved_;
};

}  // namespace orvale::mpris::testing
