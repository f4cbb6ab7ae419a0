// The six functions of the library's C interface. Nothing thrown inside crosses them.
#include <cstdlib>
#include <exception>
#include <memory>

#include "exports/CStrings.h"
#include "exports/ErrorCauseJson.h"
#include "exports/EventPackers.h"
#include "exports/MethodTable.h"
#include "exports/ObjRefRegistry.h"
#include "ravlin.h"
#include "ravlin/Ravlin.h"

using exports::ObjRefRegistry;

// The constant in the C header and the engine's constant must be equal, or the build stops here.
static_assert(RAVLIN_MAX_SERVER_COUNT == ravlin::kMaxServerCount);

extern "C" {

uintptr_t RAVLIN_CREATE(LPCALLBACK sink) {
    try {
        auto engine = std::make_shared<ravlin::Ravlin>();
        exports::BindEventHooks(*engine);
        return ObjRefRegistry::Instance().newObjRef(std::move(engine), sink);
    } catch (...) {
        // Any failure returns 0. Ids start at 1, so 0 never names a live engine.
        return 0;
    }
}

void RAVLIN_DESTROY(uintptr_t handle) {
    try {
        // Unknown handles and handles already freed are ignored, so destroying a handle twice does
        // nothing.
        ObjRefRegistry::Instance().freeObjRef(handle);
    } catch (...) {
    }
}

void RAVLIN_FREE(void* ptr) {
    std::free(ptr);
}

// The result is 0 for an unknown handle, an unknown property, a thrown exception and a real
// integer zero alike. For text, the result is a pointer to a new C string and *len is its size;
// for an integer, *len is 0.
intptr_t RAVLIN_GET(uintptr_t handle, int64_t kind, int64_t index, int64_t prop, int32_t* len,
                    void* /*reserved*/) {
    try {
        auto engine = ObjRefRegistry::Instance().Find(handle);
        if (!engine)
            return 0;
        auto value = engine->GetProperty(kind, index, prop);
        if (!value)
            return 0;
        if (const auto* text = std::get_if<std::string>(&*value)) {
            if (len)
                *len = static_cast<int32_t>(text->size());
            return reinterpret_cast<intptr_t>(exports::NewCString(*text));
        }
        if (len)
            *len = 0;
        // A value that is not text is read as int64_t. If the value holds any other alternative,
        // std::get throws and the catch returns 0.
        return static_cast<intptr_t>(std::get<int64_t>(*value));
    } catch (...) {
        return 0;
    }
}

void RAVLIN_SET(uintptr_t handle, int64_t kind, int64_t index, int64_t prop, int64_t value,
                int32_t len, void* /*reserved*/) {
    try {
        auto engine = ObjRefRegistry::Instance().Find(handle);
        if (!engine)
            return;
        auto type = engine->PropertyTypeOf(kind, prop);
        // An unknown kind and prop pair has no type, so the call does nothing.
        if (!type)
            return;
        if (*type == ravlin::PropertyType::String) {
            // A count that cannot be right is refused rather than read as an empty text.
            if (len < 0 || (value == 0 && len > 0))
                return;
            // Here value holds the text pointer as an integer, and len is its byte count.
            engine->SetProperty(kind, index, prop,
                                exports::TakeString(static_cast<intptr_t>(value), len));
        } else {
            engine->SetProperty(kind, index, prop, value);
        }
    } catch (...) {
    }
}

// Returns 0 on success and -1 on failure. On failure, *error gets a new C string whenever error is
// non-null.
int64_t RAVLIN_DO(uintptr_t handle, int64_t method, intptr_t* argv, int32_t* lens, char** error) {
    // Every call but the one that asks for it sets the cause RAVLIN_DO_LAST_ERROR reports.
    auto remember = [handle, method](std::optional<myutils::Error> failure) {
        if (method != RAVLIN_DO_LAST_ERROR)
            exports::RememberOutcome(handle, std::move(failure));
    };
    auto fail = [error, &remember](const myutils::Error& failure) -> int64_t {
        remember(failure);
        if (error)
            *error = exports::NewCString(failure.text());
        return -1;
    };
    try {
        auto engine = ObjRefRegistry::Instance().Find(handle);
        if (!engine)
            return fail(myutils::Error("invalid handle"));
        auto status = exports::RunMethod(*engine, method, argv, lens);
        if (!status)
            return fail(status.error());
        // A success records no cause, so a later RAVLIN_DO_LAST_ERROR reports nothing for this
        // handle.
        remember(std::nullopt);
        return 0;
    } catch (const std::exception& e) {
        // The exception's what() text becomes the error, which takes the same -1 path as any other
        // failure.
        return fail(myutils::Error(e.what()));
    } catch (...) {
        return fail(myutils::Error("unexpected failure"));
    }
}

}  // extern "C"
