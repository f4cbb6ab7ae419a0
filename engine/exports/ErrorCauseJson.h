#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "myutils/Error.h"

namespace exports {

// The cause of error as the JSON object RAVLIN_DO_LAST_ERROR documents in ravlin.h.
std::string ErrorCauseJson(const myutils::Error& error);

// The latest outcome of RAVLIN_DO on the calling thread for handle: an error, or none after a
// success. Each thread sees only its own.
void RememberOutcome(uintptr_t handle, std::optional<myutils::Error> error);
// ErrorCauseJson of the latest failure on this thread for handle, or "" when the latest call
// succeeded (or none was made).
std::string LastErrorJson(uintptr_t handle);

}  // namespace exports
