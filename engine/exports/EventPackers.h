#pragma once

#include <string>
#include <vector>

#include "ravlin/EngineEvents.h"

namespace ravlin {
class Ravlin;
}

namespace exports {

// Raise an event of engine through its registered sink, on the calling thread. Dropped when
// the engine's handle has been destroyed.
void _Ravlin_Log(const ravlin::Ravlin* engine, const std::string& sessionName,
                 const std::string& line);
void _Ravlin_TaskUpdate(const ravlin::Ravlin* engine, const ravlin::TaskUpdate& update);
// answers are sent to the sink and replaced by what it wrote back.
void _Ravlin_Reconnect(const ravlin::Ravlin* engine, const ravlin::ReconnectInfo& info,
                       std::vector<bool>& answers);

void _Ravlin_TestStep(const ravlin::Ravlin* engine, const ravlin::TestStep& step);

// Points the engine's hooks at the packers above.
void BindEventHooks(ravlin::Ravlin& engine);

}  // namespace exports
