#pragma once

#include "ravlin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calls the sink with the four values unchanged and returns its result.
int fireEvent(LPCALLBACK sink, uintptr_t handle, int eventId, intptr_t* argv, int32_t* lens);

#ifdef __cplusplus
}
#endif
