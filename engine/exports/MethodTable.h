#pragma once

#include <cstdint>

#include "myutils/Error.h"

namespace ravlin {
class Ravlin;
}

namespace exports {

// Runs method id on engine, reading its input slots from argv/lens and writing its outputs
// back on success. Ids without a method succeed and touch nothing. Fails with "invalid
// arguments" (and touches nothing) when a method that uses slots gets a null argv or lens,
// or a text slot with a negative count or a null pointer with a positive count.
myutils::Status RunMethod(ravlin::Ravlin& engine, int64_t methodId, intptr_t* argv, int32_t* lens);

}  // namespace exports
