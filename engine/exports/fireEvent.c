#include "exports/fireEvent.h"

/* The sink is called without a null check, so every caller must pass a non-null sink. */
int fireEvent(LPCALLBACK sink, uintptr_t handle, int eventId, intptr_t* argv, int32_t* lens) {
    return sink(handle, eventId, argv, lens);
}
