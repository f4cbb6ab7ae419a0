#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "myutils/Mutex.h"
#include "ravlin.h"

namespace ravlin {
class Ravlin;
}

namespace exports {

struct objRef {
    std::shared_ptr<ravlin::Ravlin> engine;
    LPCALLBACK eventSink = nullptr;
    uintptr_t id = 0;
};

// The process-wide handle registry: handles count up from 1 and are never reused. Safe to
// use from any thread.
class ObjRefRegistry {
  public:
    static ObjRefRegistry& Instance();

    // Registers engine with sink under the next id and returns the id.
    uintptr_t newObjRef(std::shared_ptr<ravlin::Ravlin> engine, LPCALLBACK sink);
    // Ends the registration of id; unknown ids are ignored. The engine object stays alive
    // because its sessions and tasks may still be running.
    void freeObjRef(uintptr_t id);
    // The engine behind a live handle, or null.
    std::shared_ptr<ravlin::Ravlin> Find(uintptr_t id) const;
    // The registration of a live engine object, for raising its events.
    std::optional<objRef> FindByEngine(const ravlin::Ravlin* engine) const;

  private:
    ObjRefRegistry() = default;

    mutable myutils::Mutex _mutex;
    uintptr_t _nextId GUARDED_BY(_mutex) = 1;
    std::map<uintptr_t, objRef> _byId GUARDED_BY(_mutex);
    std::map<const ravlin::Ravlin*, uintptr_t> _byEngine GUARDED_BY(_mutex);
    std::vector<std::shared_ptr<ravlin::Ravlin>> _retired GUARDED_BY(_mutex);
};

}  // namespace exports
