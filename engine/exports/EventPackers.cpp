#include "exports/EventPackers.h"

#include <cstdlib>

#include "exports/CStrings.h"
#include "exports/ObjRefRegistry.h"
#include "exports/fireEvent.h"
#include "ravlin/Ravlin.h"

namespace exports {
namespace {

// The argv/lens pair of one event. The strings in it become the receiver's; the arrays
// stay ours and live only for the call.
class EventArgs {
  public:
    void AddString(const std::string& text) {
        _argv.push_back(reinterpret_cast<intptr_t>(NewCString(text)));
        _lens.push_back(static_cast<int32_t>(text.size()));
    }
    void AddInteger(int64_t value) {
        _argv.push_back(static_cast<intptr_t>(value));
        _lens.push_back(0);
    }
    void AddRaw(intptr_t value, int32_t length) {
        _argv.push_back(value);
        _lens.push_back(length);
    }
    void Fire(const objRef& ref, int eventId) {
        fireEvent(ref.eventSink, ref.id, eventId, _argv.data(), _lens.data());
    }

  private:
    std::vector<intptr_t> _argv;
    std::vector<int32_t> _lens;
};

std::optional<objRef> LiveSink(const ravlin::Ravlin* engine) {
    auto ref = ObjRefRegistry::Instance().FindByEngine(engine);
    if (!ref || !ref->eventSink)
        return std::nullopt;
    return ref;
}

}  // namespace

void _Ravlin_Log(const ravlin::Ravlin* engine, const std::string& sessionName,
                 const std::string& line) {
    auto ref = LiveSink(engine);
    if (!ref)
        return;
    EventArgs args;
    args.AddString(sessionName);
    args.AddString(line);
    args.Fire(*ref, RAVLIN_EVENT_LOG);
}

void _Ravlin_TaskUpdate(const ravlin::Ravlin* engine, const ravlin::TaskUpdate& update) {
    auto ref = LiveSink(engine);
    if (!ref)
        return;
    EventArgs args;
    args.AddString(update.SessionName);
    args.AddString(update.Id);
    args.AddInteger(update.Type);
    args.AddString(update.LocalPath);
    args.AddString(update.RemotePath);
    args.AddInteger(update.Percent);
    args.AddInteger(update.UploadSpeed);
    args.AddInteger(update.DownloadSpeed);
    args.AddString(update.Error);
    args.AddInteger(update.State);
    args.AddInteger(update.StartTime);
    args.AddInteger(update.EndTime);
    args.Fire(*ref, RAVLIN_EVENT_TASK_UPDATE);
}

void _Ravlin_Reconnect(const ravlin::Ravlin* engine, const ravlin::ReconnectInfo& info,
                       std::vector<bool>& answers) {
    auto ref = LiveSink(engine);
    if (!ref)
        return;
    auto* answerArray = static_cast<int32_t*>(std::malloc((answers.size() + 1) * sizeof(int32_t)));
    if (!answerArray)
        std::abort();
    for (size_t i = 0; i < answers.size(); ++i)
        answerArray[i] = answers[i] ? 1 : 0;

    EventArgs args;
    args.AddString(info.SessionName);
    args.AddString(info.RemoteHost);
    args.AddInteger(info.RemotePort);
    args.AddInteger(info.Attempt);
    args.AddInteger(info.MaxAttempts);
    args.AddInteger(info.IntervalSeconds);
    args.AddInteger(info.Succeeded ? 1 : 0);
    args.AddRaw(reinterpret_cast<intptr_t>(answerArray), static_cast<int32_t>(answers.size()));
    args.Fire(*ref, RAVLIN_EVENT_RECONNECT);

    // The receiver may change the values, not the count; we read back what we handed out.
    for (size_t i = 0; i < answers.size(); ++i)
        answers[i] = answerArray[i] == 1;
    std::free(answerArray);
}

void BindEventHooks(ravlin::Ravlin& engine) {
    const ravlin::Ravlin* self = &engine;
    engine.OnLog = [self](const std::string& sessionName, const std::string& line) {
        _Ravlin_Log(self, sessionName, line);
    };
    engine.OnTaskUpdate = [self](const ravlin::TaskUpdate& update) {
        _Ravlin_TaskUpdate(self, update);
    };
    engine.OnReconnect = [self](const ravlin::ReconnectInfo& info, std::vector<bool>& answers) {
        _Ravlin_Reconnect(self, info, answers);
    };
}

}  // namespace exports
