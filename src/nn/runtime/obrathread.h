// Starts the runtime's named worker threads. Any thread.
#pragma once

#include <functional>
#include <thread>

namespace obra {

// Starts `body` on a new thread named `name` (at most 15 bytes reach the
// kernel). Throws std::system_error when the thread cannot be created.
std::thread StartNamedThread(const char* name, std::function<void()> body);

// Test seam: the next `count` starts throw as if the system had refused.
void FailThreadStartsForTesting(int count);

}  // namespace obra
