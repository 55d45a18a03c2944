// Background tasks under a named guard: a failure that escapes the task is
// handed to the panic hook (logged and reported once per name) and then ends
// the whole process with status 2, as an unexpected failure in a task that
// owns shared state leaves nothing safe to go on with.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel::platform {

// Runs `task` under Guard(name). On an escaping failure writes the failure
// and the stack to standard error and ends the process with status 2.
void RunGuardedTask(std::string_view name, const std::function<void()>& task);

// The text of a failure: what() of a std::exception, else a generic text.
std::string FailureText(std::exception_ptr failure);
// The calling thread's stack, one frame per line.
std::string CurrentStackText();

}  // namespace quarvel::platform
