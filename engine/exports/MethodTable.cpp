/*
 * Dispatches RAVLIN_DO calls. RunMethod finds the kMethods row for a method id, checks the
 * caller's argv/lens against that row's input signature, and runs the row's handler. The handler
 * sees the arrays through a Slots view that reads only declared slots and only as their declared
 * types. None, Text and Listing fold each engine result into an Outcome. PutOutput then writes a
 * successful value back into the row's output slot of the same caller arrays. Unknown ids do
 * nothing and report success, and failures come back as a Status with no output written.
 */
#include "exports/MethodTable.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "exports/CStrings.h"
#include "exports/ErrorCauseJson.h"
#include "exports/ObjRefRegistry.h"
#include "ravlin.h"
#include "ravlin/Ravlin.h"

namespace exports {
namespace {

// The caller's argv/lens pair as a method sees it: only the input slots of the method's row,
// each read as the type the row gives it.
class Slots {
  public:
    // Holds no copies: the views point into the caller's arrays and are only valid while RunMethod
    // runs.
    Slots(std::string_view inputs, const intptr_t* argv, const int32_t* lens)
        : _inputs(inputs), _argv(argv), _lens(lens) {}

    std::string String(size_t slot) const {
        Expect(slot, 's');
        // CheckSlots has already refused negative counts and null pointers with a positive count,
        // so a null pointer here always arrives with count 0 and reads as "".
        return TakeString(_argv[slot], _lens[slot]);
    }
    int64_t Integer(size_t slot) const {
        Expect(slot, 'i');
        // An integer slot carries the value itself in argv, not a pointer; its count is not read.
        return static_cast<int64_t>(_argv[slot]);
    }
    // Any nonzero value means true; for example 2 and -1 both read as set.
    bool Flag(size_t slot) const { return Integer(slot) != 0; }

  private:
    // A handler that reads past its row would read memory the caller never promised.
    void Expect(size_t slot, char type) const {
        // For example Integer(0) on a row "s", or String(3) on a row "ss", throws. RunMethod does
        // not catch it, so the exception leaves the dispatcher.
        if (slot >= _inputs.size() || _inputs[slot] != type)
            throw std::logic_error("method reads slot " + std::to_string(slot) +
                                   " outside its row");
    }

    // Character i gives the type of input slot i; the length is the number of input slots the
    // caller must supply.
    std::string_view _inputs;
    const intptr_t* _argv;
    const int32_t* _lens;
};

// What a method hands back for its output slot. A listing's text is already on the C heap
// and goes out as it is.
using Output = std::variant<std::monostate, std::string, int64_t, ravlin::ListingText>;
using Outcome = myutils::Result<Output>;

// One method of RAVLIN_DO: its id, its input slots in order ('s' a text, 'i' an integer),
// the slot its output goes to (-1 for none) and what it runs.
struct Method {
    // Matched against the id the caller passes; FindMethod takes the first row with it.
    int64_t id;
    std::string_view inputs;
    int output;
    // Captureless lambdas, which convert to this plain function pointer and so keep kMethods
    // constexpr.
    Outcome (*run)(ravlin::Ravlin& engine, const Slots& in);
};

// Success carries std::monostate, for which PutOutput writes nothing even if the row names an
// output slot.
Outcome None(const myutils::Status& status) {
    if (!status)
        return status.error();
    return Output{};
}

Outcome Text(myutils::Result<std::string> result) {
    if (!result)
        return result.error();
    return Output{std::move(result).value()};
}

// Kept as ListingText rather than copied into a std::string, so the listing's existing C-heap
// buffer is what the caller receives.
Outcome Listing(myutils::Result<ravlin::ListingText> result) {
    if (!result)
        return result.error();
    return Output{std::move(result).value()};
}

// The reserved method has no row: like unknown ids it touches nothing.
constexpr Method kMethods[] = {
    {RAVLIN_DO_LOGON, "s", RAVLIN_DO_LOGON_OUT_SESSION_NAME,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return Text(engine.DoLogon(in.String(RAVLIN_DO_LOGON_IN_SERVER_NAME)));
     }},
    {RAVLIN_DO_LOGOFF, "s", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoLogoff(in.String(RAVLIN_DO_LOGOFF_IN_SESSION_NAME)));
     }},
    {RAVLIN_DO_LIST, "s", RAVLIN_DO_LIST_OUT_LISTING,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return Listing(engine.DoList(in.String(RAVLIN_DO_LIST_IN_SESSION_NAME)));
     }},
    {RAVLIN_DO_CHANGE_DIR, "ss", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoChangeDir(in.String(RAVLIN_DO_CHANGE_DIR_IN_SESSION_NAME),
                                        in.String(RAVLIN_DO_CHANGE_DIR_IN_REMOTE_PATH)));
     }},
    {RAVLIN_DO_MKDIR, "ss", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoMkDir(in.String(RAVLIN_DO_MKDIR_IN_SESSION_NAME),
                                    in.String(RAVLIN_DO_MKDIR_IN_REMOTE_PATH)));
     }},
    {RAVLIN_DO_RENAME, "sss", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoRename(in.String(RAVLIN_DO_RENAME_IN_SESSION_NAME),
                                     in.String(RAVLIN_DO_RENAME_IN_OLD_PATH),
                                     in.String(RAVLIN_DO_RENAME_IN_NEW_PATH)));
     }},
    {RAVLIN_DO_REMOVE_ASYNC, "sis", RAVLIN_DO_REMOVE_ASYNC_OUT_TASK_ID,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return Text(engine.DoRemoveAsync(in.String(RAVLIN_DO_REMOVE_ASYNC_IN_SESSION_NAME),
                                          in.Flag(RAVLIN_DO_REMOVE_ASYNC_IN_IS_DIR),
                                          in.String(RAVLIN_DO_REMOVE_ASYNC_IN_REMOTE_PATH)));
     }},
    {RAVLIN_DO_DOWNLOAD_ASYNC, "siss", RAVLIN_DO_DOWNLOAD_ASYNC_OUT_TASK_ID,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return Text(engine.DoDownloadAsync(in.String(RAVLIN_DO_DOWNLOAD_ASYNC_IN_SESSION_NAME),
                                            in.Flag(RAVLIN_DO_DOWNLOAD_ASYNC_IN_IS_DIR),
                                            in.String(RAVLIN_DO_DOWNLOAD_ASYNC_IN_LOCAL_PATH),
                                            in.String(RAVLIN_DO_DOWNLOAD_ASYNC_IN_REMOTE_PATH)));
     }},
    {RAVLIN_DO_UPLOAD_ASYNC, "siss", RAVLIN_DO_UPLOAD_ASYNC_OUT_TASK_ID,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return Text(engine.DoUploadAsync(in.String(RAVLIN_DO_UPLOAD_ASYNC_IN_SESSION_NAME),
                                          in.Flag(RAVLIN_DO_UPLOAD_ASYNC_IN_IS_DIR),
                                          in.String(RAVLIN_DO_UPLOAD_ASYNC_IN_LOCAL_PATH),
                                          in.String(RAVLIN_DO_UPLOAD_ASYNC_IN_REMOTE_PATH)));
     }},
    {RAVLIN_DO_QUEUE_TRANSFER, "siissi", RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID,
     [](ravlin::Ravlin& engine, const Slots& in) {
         // Direction and rule are read with Integer and the flag with Flag, so their slots must be
         // 'i' in the row's signature, or Expect throws.
         return Text(engine.DoQueueTransfer(in.String(RAVLIN_DO_QUEUE_TRANSFER_IN_SESSION_NAME),
                                            in.Integer(RAVLIN_DO_QUEUE_TRANSFER_IN_DIRECTION),
                                            in.Flag(RAVLIN_DO_QUEUE_TRANSFER_IN_IS_DIR),
                                            in.String(RAVLIN_DO_QUEUE_TRANSFER_IN_LOCAL_PATH),
                                            in.String(RAVLIN_DO_QUEUE_TRANSFER_IN_REMOTE_PATH),
                                            in.Integer(RAVLIN_DO_QUEUE_TRANSFER_IN_RULE)));
     }},
    {RAVLIN_DO_CANCEL_TASK, "ss", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoCancelTask(in.String(RAVLIN_DO_CANCEL_TASK_IN_SESSION_NAME),
                                         in.String(RAVLIN_DO_CANCEL_TASK_IN_TASK_ID)));
     }},
    {RAVLIN_DO_REMOVE_FIN_TASK, "ss", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoRemoveFinTask(in.String(RAVLIN_DO_REMOVE_FIN_TASK_IN_SESSION_NAME),
                                            in.String(RAVLIN_DO_REMOVE_FIN_TASK_IN_TASK_ID)));
     }},
    {RAVLIN_DO_LOAD_SETTING, "s", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoLoadSetting(in.String(RAVLIN_DO_LOAD_SETTING_IN_PATH)));
     }},
    {RAVLIN_DO_SAVE_SETTING, "s", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoSaveSetting(in.String(RAVLIN_DO_SAVE_SETTING_IN_PATH)));
     }},
    {RAVLIN_DO_LOG, "sis", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoLog(in.String(RAVLIN_DO_LOG_IN_SESSION_NAME),
                                  in.Integer(RAVLIN_DO_LOG_IN_LEVEL),
                                  in.String(RAVLIN_DO_LOG_IN_TEXT)));
     }},
    {RAVLIN_DO_IS_IDLE, "s", RAVLIN_DO_IS_IDLE_OUT_IDLE,
     [](ravlin::Ravlin& engine, const Slots& in) -> Outcome {
         // The engine's bool becomes the integer 1 or 0 in the output slot.
         auto idle = engine.DoIsIdle(in.String(RAVLIN_DO_IS_IDLE_IN_SESSION_NAME));
         if (!idle)
             return idle.error();
         return Output{int64_t{idle.value() ? 1 : 0}};
     }},
    {RAVLIN_DO_CURRENT_SPEED, "", RAVLIN_DO_CURRENT_SPEED_OUT_SPEED,
     [](ravlin::Ravlin& engine, const Slots&) { return Text(engine.DoCurrentSpeed()); }},
    {RAVLIN_DO_LOGON_WITH_CONSENT, "ssi", RAVLIN_DO_LOGON_WITH_CONSENT_OUT_SESSION_NAME,
     [](ravlin::Ravlin& engine, const Slots& in) {
         // The two extra slots fill a LogonConsent, and the logon then runs through the same
         // DoLogon as RAVLIN_DO_LOGON with that consent attached.
         ravlin::LogonConsent consent;
         consent.trustedSha256Once = in.String(RAVLIN_DO_LOGON_WITH_CONSENT_IN_TRUSTED_SHA256);
         consent.allowPlainOnce = in.Flag(RAVLIN_DO_LOGON_WITH_CONSENT_IN_ALLOW_PLAIN);
         return Text(
             engine.DoLogon(in.String(RAVLIN_DO_LOGON_WITH_CONSENT_IN_SERVER_NAME), consent));
     }},
    {RAVLIN_DO_LAST_ERROR, "", RAVLIN_DO_LAST_ERROR_OUT_CAUSE,
     [](ravlin::Ravlin& engine, const Slots&) -> Outcome {
         // Always succeeds: an engine without a registry entry, or with no stored failure, yields
         // "", which still goes out as a new empty C string.
         auto ref = ObjRefRegistry::Instance().FindByEngine(&engine);
         return Output{ref ? LastErrorJson(ref->id) : std::string()};
     }},
    {RAVLIN_DO_TEST_CONNECTION, "ss", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         return None(engine.DoTestConnection(in.String(RAVLIN_DO_TEST_CONNECTION_IN_TEST_ID),
                                             in.String(RAVLIN_DO_TEST_CONNECTION_IN_ENTRY)));
     }},
    {RAVLIN_DO_CANCEL_TEST, "s", -1,
     [](ravlin::Ravlin& engine, const Slots& in) {
         // DoCancelTest's result, if any, is not looked at; this method reports success whatever
         // it did.
         engine.DoCancelTest(in.String(RAVLIN_DO_CANCEL_TEST_IN_TEST_ID));
         return Outcome{Output{}};
     }},
};

// Linear search over the table; nullptr for an id no row has.
const Method* FindMethod(int64_t id) {
    for (const auto& method : kMethods) {
        if (method.id == id)
            return &method;
    }
    return nullptr;
}

// A method must not read through a null array or take a text whose count is negative, or
// whose pointer is null while the count says there are bytes: such input is refused whole
// instead of being read as an empty text (which would, for one, reset every setting).
myutils::Status CheckSlots(const Method& method, const intptr_t* argv, const int32_t* lens) {
    // Checked before the loop, so even a method with no inputs, such as RAVLIN_DO_CURRENT_SPEED,
    // is refused null arrays, since its output still has to be written into them.
    if (!argv || !lens)
        return myutils::Error("invalid arguments");
    // Only text slots are checked. Example: count -1 is refused; pointer 0 with count 0 passes and
    // reads as ""; pointer 0 with count 5 is refused.
    for (size_t slot = 0; slot < method.inputs.size(); ++slot) {
        if (method.inputs[slot] != 's')
            continue;
        if (lens[slot] < 0) {
            return myutils::Error("invalid arguments: negative length in slot " +
                                  std::to_string(slot));
        }
        if (argv[slot] == 0 && lens[slot] > 0) {
            return myutils::Error("invalid arguments: null text in slot " + std::to_string(slot));
        }
    }
    return {};
}

// Writes the output into the method's slot: a text as a new C string with its byte count (a
// listing's text handed over as it is), an integer as the value with count 0.
void PutOutput(const Method& method, Output& output, intptr_t* argv, int32_t* lens) {
    // A row with output -1 leaves both arrays exactly as the caller passed them.
    if (method.output < 0)
        return;
    const auto slot = static_cast<size_t>(method.output);
    // The output variant picks the encoding; std::monostate matches no branch and writes nothing.
    if (const auto* text = std::get_if<std::string>(&output)) {
        argv[slot] = reinterpret_cast<intptr_t>(NewCString(*text));
        lens[slot] = static_cast<int32_t>(text->size());
    } else if (auto* listing = std::get_if<ravlin::ListingText>(&output)) {
        // Bounded far below 2 GiB: the data connection reads at most kMaxListingBytes.
        lens[slot] = static_cast<int32_t>(listing->Size());
        // The count is taken before Release gives the buffer to the caller, who then owns it.
        argv[slot] = reinterpret_cast<intptr_t>(listing->Release());
    } else if (const auto* value = std::get_if<int64_t>(&output)) {
        // Same encoding as EventArgs::SetInteger: the value in argv with count 0.
        argv[slot] = static_cast<intptr_t>(*value);
        lens[slot] = 0;
    }
}

}  // namespace

// Order matters. Row lookup comes first, so unknown ids never touch the arrays. CheckSlots runs
// before any handler reads a slot. The output is written only after the handler succeeded, so on
// failure the output slot keeps whatever the caller put there.
myutils::Status RunMethod(ravlin::Ravlin& engine, int64_t methodId, intptr_t* argv, int32_t* lens) {
    const Method* method = FindMethod(methodId);
    if (!method)
        return {};
    if (auto checked = CheckSlots(*method, argv, lens); !checked)
        return checked;
    auto outcome = method->run(engine, Slots(method->inputs, argv, lens));
    if (!outcome)
        return outcome.error();
    PutOutput(*method, outcome.value(), argv, lens);
    return {};
}

}  // namespace exports
