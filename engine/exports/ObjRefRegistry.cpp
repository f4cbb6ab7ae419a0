/*
 * Maps numeric handles to engine objects and back under one mutex. The C interface uses this to
 * find an engine by its handle, and an engine uses it to find its own handle and event sink.
 * Freeing a handle removes both map entries but moves the engine into a retired list instead of
 * releasing it.
 */
#include "exports/ObjRefRegistry.h"

#include "ravlin/Ravlin.h"

namespace exports {

ObjRefRegistry& ObjRefRegistry::Instance() {
    static ObjRefRegistry registry;
    return registry;
}

uintptr_t ObjRefRegistry::newObjRef(std::shared_ptr<ravlin::Ravlin> engine, LPCALLBACK sink) {
    myutils::MutexLock lock(_mutex);
    uintptr_t id = _nextId++;
    // Both maps are filled here and cleared together in freeObjRef, so each id in _byEngine always
    // has an entry in _byId.
    _byEngine[engine.get()] = id;
    _byId[id] = objRef{std::move(engine), sink, id};
    return id;
}

void ObjRefRegistry::freeObjRef(uintptr_t id) {
    myutils::MutexLock lock(_mutex);
    auto it = _byId.find(id);
    if (it == _byId.end())
        return;
    _byEngine.erase(it->second.engine.get());
    _retired.push_back(std::move(it->second.engine));
    _byId.erase(it);
}

std::shared_ptr<ravlin::Ravlin> ObjRefRegistry::Find(uintptr_t id) const {
    myutils::MutexLock lock(_mutex);
    auto it = _byId.find(id);
    return it == _byId.end() ? nullptr : it->second.engine;
}

std::optional<objRef> ObjRefRegistry::FindByEngine(const ravlin::Ravlin* engine) const {
    myutils::MutexLock lock(_mutex);
    auto it = _byEngine.find(engine);
    if (it == _byEngine.end())
        return std::nullopt;
    // The at() call cannot miss, because of that pairing. It returns a copy of the registration,
    // so the caller keeps the engine alive after the lock is released.
    return _byId.at(it->second);
}

}  // namespace exports
