/*
 * Relays engine callbacks to the registered event sink. BindEventHooks points each engine hook at
 * a packer with the engine's pointer. Each packer finds the engine's live objRef, fills an
 * EventArgs with one slot per field of the event's layout, and calls fireEvent with the ref's id
 * and event id on the calling thread. Texts are handed over as new C strings owned by the
 * receiver, while integers go as the value with count 0. The reconnect packer also reads the
 * receiver's answers back once the call returns.
 */
#include "exports/EventPackers.h"

#include <cstdlib>

#include "exports/CStrings.h"
#include "exports/ErrorCauseJson.h"
#include "exports/ObjRefRegistry.h"
#include "exports/fireEvent.h"
#include "ravlin/Ravlin.h"

namespace exports {
namespace {

// The argv/lens pair of one event, as long as the event's layout in ravlin.h. The strings in
// it become the receiver's; the arrays stay ours and live only for the call.
class EventArgs {
  public:
    // Every slot starts as value 0 with count 0, so a slot no packer sets reaches the receiver as
    // a zero integer.
    explicit EventArgs(size_t slotCount) : _argv(slotCount, 0), _lens(slotCount, 0) {}

    void SetString(size_t slot, const std::string& text) {
        // The count is the text's byte length without the terminating NUL that NewCString adds.
        _argv[slot] = reinterpret_cast<intptr_t>(NewCString(text));
        _lens[slot] = static_cast<int32_t>(text.size());
    }
    void SetInteger(size_t slot, int64_t value) {
        _argv[slot] = static_cast<intptr_t>(value);
        _lens[slot] = 0;
    }
    // Used for a buffer that stays ours, with the count of its elements rather than of bytes.
    void SetRaw(size_t slot, intptr_t value, int32_t length) {
        _argv[slot] = value;
        _lens[slot] = length;
    }
    // The arrays belong to this object, so the receiver may read them only during this call.
    void Fire(const objRef& ref, int eventId) {
        fireEvent(ref.eventSink, ref.id, eventId, _argv.data(), _lens.data());
    }

  private:
    std::vector<intptr_t> _argv;
    std::vector<int32_t> _lens;
};

// Yields nothing when the registry no longer knows this engine or its ref has no sink. Packers
// check this before allocating any C string, so a dropped event leaves nothing to free.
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
    EventArgs args(RAVLIN_LOG_SLOT_COUNT);
    args.SetString(RAVLIN_LOG_SLOT_SESSION_NAME, sessionName);
    args.SetString(RAVLIN_LOG_SLOT_LINE, line);
    args.Fire(*ref, RAVLIN_EVENT_LOG);
}

void _Ravlin_TaskUpdate(const ravlin::Ravlin* engine, const ravlin::TaskUpdate& update) {
    auto ref = LiveSink(engine);
    if (!ref)
        return;
    EventArgs args(RAVLIN_TASK_UPDATE_SLOT_COUNT);
    args.SetString(RAVLIN_TASK_UPDATE_SLOT_SESSION_NAME, update.SessionName);
    args.SetString(RAVLIN_TASK_UPDATE_SLOT_ID, update.Id);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_TYPE, update.Type);
    args.SetString(RAVLIN_TASK_UPDATE_SLOT_LOCAL_PATH, update.LocalPath);
    args.SetString(RAVLIN_TASK_UPDATE_SLOT_REMOTE_PATH, update.RemotePath);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_PERCENT, update.Percent);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_UPLOAD_SPEED, update.UploadSpeed);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_DOWNLOAD_SPEED, update.DownloadSpeed);
    args.SetString(RAVLIN_TASK_UPDATE_SLOT_ERROR, update.Error);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_STATE, update.State);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_START_TIME, update.StartTime);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_END_TIME, update.EndTime);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_BYTES_DONE, update.BytesDone);
    args.SetInteger(RAVLIN_TASK_UPDATE_SLOT_BYTES_TOTAL, update.BytesTotal);
    args.SetString(RAVLIN_TASK_UPDATE_SLOT_VERIFICATION, update.Verification);
    // An update without a cause sends an empty string, which becomes an empty C string of count 0.
    args.SetString(RAVLIN_TASK_UPDATE_SLOT_ERROR_CAUSE,
                   update.Cause ? ErrorCauseJson(*update.Cause) : std::string());
    args.Fire(*ref, RAVLIN_EVENT_TASK_UPDATE);
}

void _Ravlin_Reconnect(const ravlin::Ravlin* engine, const ravlin::ReconnectInfo& info,
                       std::vector<bool>& answers) {
    auto ref = LiveSink(engine);
    if (!ref)
        return;
    // One extra element keeps the size nonzero even when answers is empty, so a null result can
    // only mean no memory and not a zero-sized request.
    auto* answerArray = static_cast<int32_t*>(std::malloc((answers.size() + 1) * sizeof(int32_t)));
    if (!answerArray)
        std::abort();
    // std::vector<bool> is packed bits with no addressable array, so each answer is copied into
    // its own int32_t as 1 or 0.
    for (size_t i = 0; i < answers.size(); ++i)
        answerArray[i] = answers[i] ? 1 : 0;

    EventArgs args(RAVLIN_RECONNECT_SLOT_COUNT);
    args.SetString(RAVLIN_RECONNECT_SLOT_SESSION_NAME, info.SessionName);
    args.SetString(RAVLIN_RECONNECT_SLOT_REMOTE_HOST, info.RemoteHost);
    args.SetInteger(RAVLIN_RECONNECT_SLOT_REMOTE_PORT, info.RemotePort);
    args.SetInteger(RAVLIN_RECONNECT_SLOT_ATTEMPT, info.Attempt);
    args.SetInteger(RAVLIN_RECONNECT_SLOT_MAX_ATTEMPTS, info.MaxAttempts);
    args.SetInteger(RAVLIN_RECONNECT_SLOT_INTERVAL, info.IntervalSeconds);
    args.SetInteger(RAVLIN_RECONNECT_SLOT_SUCCEEDED, info.Succeeded ? 1 : 0);
    args.SetRaw(RAVLIN_RECONNECT_SLOT_ANSWERS, reinterpret_cast<intptr_t>(answerArray),
                static_cast<int32_t>(answers.size()));
    args.Fire(*ref, RAVLIN_EVENT_RECONNECT);

    // The receiver may change the values, not the count; we read back what we handed out.
    for (size_t i = 0; i < answers.size(); ++i)
        answers[i] = answerArray[i] == 1;
    // Freed right after the read-back, so the array is valid to the receiver only while the event
    // call runs.
    std::free(answerArray);
}

void _Ravlin_TestStep(const ravlin::Ravlin* engine, const ravlin::TestStep& step) {
    auto ref = LiveSink(engine);
    if (!ref)
        return;
    EventArgs args(RAVLIN_TEST_STEP_SLOT_COUNT);
    args.SetString(RAVLIN_TEST_STEP_SLOT_TEST_ID, step.TestId);
    args.SetInteger(RAVLIN_TEST_STEP_SLOT_STEP, step.Step);
    args.SetInteger(RAVLIN_TEST_STEP_SLOT_STATE, step.State);
    args.SetInteger(RAVLIN_TEST_STEP_SLOT_ELAPSED_MS, step.ElapsedMs);
    args.SetString(RAVLIN_TEST_STEP_SLOT_TEXT, step.Text);
    args.SetString(RAVLIN_TEST_STEP_SLOT_CAUSE,
                   step.Cause ? ErrorCauseJson(*step.Cause) : std::string());
    args.Fire(*ref, RAVLIN_EVENT_TEST_STEP);
}

// The hooks capture the engine's address, the same key LiveSink looks up in the registry, so they
// stay valid only as long as that engine object does.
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
    engine.OnTestStep = [self](const ravlin::TestStep& step) { _Ravlin_TestStep(self, step); };
}

}  // namespace exports
