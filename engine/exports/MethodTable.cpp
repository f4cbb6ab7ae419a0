#include "exports/MethodTable.h"

#include <optional>
#include <string>
#include <string_view>

#include "exports/CStrings.h"
#include "ravlin.h"
#include "ravlin/Ravlin.h"

namespace exports {
namespace {

// The caller's argv/lens pair as a method sees it.
class Slots {
  public:
    Slots(intptr_t* argv, int32_t* lens) : _argv(argv), _lens(lens) {}

    std::string String(size_t slot) const { return TakeString(_argv[slot], _lens[slot]); }
    int64_t Integer(size_t slot) const { return static_cast<int64_t>(_argv[slot]); }
    bool Flag(size_t slot) const { return _argv[slot] != 0; }

    void PutString(size_t slot, const std::string& text) {
        _argv[slot] = reinterpret_cast<intptr_t>(NewCString(text));
        _lens[slot] = static_cast<int32_t>(text.size());
    }
    void PutInteger(size_t slot, int64_t value) {
        _argv[slot] = static_cast<intptr_t>(value);
        _lens[slot] = 0;
    }

  private:
    intptr_t* _argv;
    int32_t* _lens;
};

// The slots a method uses: its inputs in order ('s' a text, 'i' an integer) and the highest
// slot it writes, -1 for none.
struct SlotUse {
    std::string_view inputs;
    int output;
};

std::optional<SlotUse> SlotUseOf(int64_t methodId) {
    switch (methodId) {
        case RAVLIN_DO_LOGON:
            return SlotUse{"s", RAVLIN_DO_LOGON_OUT_SESSION_NAME};
        case RAVLIN_DO_LOGOFF:
            return SlotUse{"s", -1};
        case RAVLIN_DO_LIST:
            return SlotUse{"s", RAVLIN_DO_LIST_OUT_LISTING};
        case RAVLIN_DO_CHANGE_DIR:
            return SlotUse{"ss", -1};
        case RAVLIN_DO_MKDIR:
            return SlotUse{"ss", -1};
        case RAVLIN_DO_RENAME:
            return SlotUse{"sss", -1};
        case RAVLIN_DO_REMOVE_ASYNC:
            return SlotUse{"sis", RAVLIN_DO_REMOVE_ASYNC_OUT_TASK_ID};
        case RAVLIN_DO_DOWNLOAD_ASYNC:
            return SlotUse{"siss", RAVLIN_DO_DOWNLOAD_ASYNC_OUT_TASK_ID};
        case RAVLIN_DO_UPLOAD_ASYNC:
            return SlotUse{"siss", RAVLIN_DO_UPLOAD_ASYNC_OUT_TASK_ID};
        case RAVLIN_DO_CANCEL_TASK:
            return SlotUse{"ss", -1};
        case RAVLIN_DO_REMOVE_FIN_TASK:
            return SlotUse{"ss", -1};
        case RAVLIN_DO_LOAD_SETTING:
            return SlotUse{"s", -1};
        case RAVLIN_DO_SAVE_SETTING:
            return SlotUse{"s", -1};
        case RAVLIN_DO_LOG:
            return SlotUse{"sis", -1};
        case RAVLIN_DO_IS_IDLE:
            return SlotUse{"s", RAVLIN_DO_IS_IDLE_OUT_IDLE};
        case RAVLIN_DO_CURRENT_SPEED:
            return SlotUse{"", RAVLIN_DO_CURRENT_SPEED_OUT_SPEED};
        default:
            return std::nullopt;  // the reserved method and unknown ids touch nothing
    }
}

// A method must not read through a null array or take a text whose count is negative, or
// whose pointer is null while the count says there are bytes: such input is refused whole
// instead of being read as an empty text (which would, for one, reset every setting).
myutils::Status CheckSlots(const SlotUse& use, const intptr_t* argv, const int32_t* lens) {
    if (!argv || !lens)
        return myutils::Error("invalid arguments");
    for (size_t slot = 0; slot < use.inputs.size(); ++slot) {
        if (use.inputs[slot] != 's')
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

myutils::Status PutString(Slots& slots, size_t slot, const myutils::Result<std::string>& result) {
    if (!result)
        return result.error();
    slots.PutString(slot, result.value());
    return {};
}

}  // namespace

myutils::Status RunMethod(ravlin::Ravlin& engine, int64_t methodId, intptr_t* argv, int32_t* lens) {
    auto use = SlotUseOf(methodId);
    if (!use)
        return {};
    if (auto checked = CheckSlots(*use, argv, lens); !checked)
        return checked;
    Slots in(argv, lens);
    switch (methodId) {
        case RAVLIN_DO_LOGON:
            return PutString(in, RAVLIN_DO_LOGON_OUT_SESSION_NAME,
                             engine.DoLogon(in.String(RAVLIN_DO_LOGON_IN_SERVER_NAME)));
        case RAVLIN_DO_LOGOFF:
            return engine.DoLogoff(in.String(RAVLIN_DO_LOGOFF_IN_SESSION_NAME));
        case RAVLIN_DO_LIST:
            return PutString(in, RAVLIN_DO_LIST_OUT_LISTING,
                             engine.DoList(in.String(RAVLIN_DO_LIST_IN_SESSION_NAME)));
        case RAVLIN_DO_CHANGE_DIR:
            return engine.DoChangeDir(in.String(RAVLIN_DO_CHANGE_DIR_IN_SESSION_NAME),
                                      in.String(RAVLIN_DO_CHANGE_DIR_IN_REMOTE_PATH));
        case RAVLIN_DO_MKDIR:
            return engine.DoMkDir(in.String(RAVLIN_DO_MKDIR_IN_SESSION_NAME),
                                  in.String(RAVLIN_DO_MKDIR_IN_REMOTE_PATH));
        case RAVLIN_DO_RENAME:
            return engine.DoRename(in.String(RAVLIN_DO_RENAME_IN_SESSION_NAME),
                                   in.String(RAVLIN_DO_RENAME_IN_OLD_PATH),
                                   in.String(RAVLIN_DO_RENAME_IN_NEW_PATH));
        case RAVLIN_DO_REMOVE_ASYNC:
            return PutString(
                in, RAVLIN_DO_REMOVE_ASYNC_OUT_TASK_ID,
                engine.DoRemoveAsync(in.String(RAVLIN_DO_REMOVE_ASYNC_IN_SESSION_NAME),
                                     in.Flag(RAVLIN_DO_REMOVE_ASYNC_IN_IS_DIR),
                                     in.String(RAVLIN_DO_REMOVE_ASYNC_IN_REMOTE_PATH)));
        case RAVLIN_DO_DOWNLOAD_ASYNC:
            return PutString(
                in, RAVLIN_DO_DOWNLOAD_ASYNC_OUT_TASK_ID,
                engine.DoDownloadAsync(in.String(RAVLIN_DO_DOWNLOAD_ASYNC_IN_SESSION_NAME),
                                       in.Flag(RAVLIN_DO_DOWNLOAD_ASYNC_IN_IS_DIR),
                                       in.String(RAVLIN_DO_DOWNLOAD_ASYNC_IN_LOCAL_PATH),
                                       in.String(RAVLIN_DO_DOWNLOAD_ASYNC_IN_REMOTE_PATH)));
        case RAVLIN_DO_UPLOAD_ASYNC:
            return PutString(
                in, RAVLIN_DO_UPLOAD_ASYNC_OUT_TASK_ID,
                engine.DoUploadAsync(in.String(RAVLIN_DO_UPLOAD_ASYNC_IN_SESSION_NAME),
                                     in.Flag(RAVLIN_DO_UPLOAD_ASYNC_IN_IS_DIR),
                                     in.String(RAVLIN_DO_UPLOAD_ASYNC_IN_LOCAL_PATH),
                                     in.String(RAVLIN_DO_UPLOAD_ASYNC_IN_REMOTE_PATH)));
        case RAVLIN_DO_CANCEL_TASK:
            return engine.DoCancelTask(in.String(RAVLIN_DO_CANCEL_TASK_IN_SESSION_NAME),
                                       in.String(RAVLIN_DO_CANCEL_TASK_IN_TASK_ID));
        case RAVLIN_DO_REMOVE_FIN_TASK:
            return engine.DoRemoveFinTask(in.String(RAVLIN_DO_REMOVE_FIN_TASK_IN_SESSION_NAME),
                                          in.String(RAVLIN_DO_REMOVE_FIN_TASK_IN_TASK_ID));
        case RAVLIN_DO_LOAD_SETTING:
            return engine.DoLoadSetting(in.String(RAVLIN_DO_LOAD_SETTING_IN_PATH));
        case RAVLIN_DO_SAVE_SETTING:
            return engine.DoSaveSetting(in.String(RAVLIN_DO_SAVE_SETTING_IN_PATH));
        case RAVLIN_DO_LOG:
            return engine.DoLog(in.String(RAVLIN_DO_LOG_IN_SESSION_NAME),
                                in.Integer(RAVLIN_DO_LOG_IN_LEVEL),
                                in.String(RAVLIN_DO_LOG_IN_TEXT));
        case RAVLIN_DO_IS_IDLE: {
            auto idle = engine.DoIsIdle(in.String(RAVLIN_DO_IS_IDLE_IN_SESSION_NAME));
            if (!idle)
                return idle.error();
            in.PutInteger(RAVLIN_DO_IS_IDLE_OUT_IDLE, idle.value() ? 1 : 0);
            return {};
        }
        case RAVLIN_DO_RESERVED:
            return {};
        case RAVLIN_DO_CURRENT_SPEED:
            return PutString(in, RAVLIN_DO_CURRENT_SPEED_OUT_SPEED, engine.DoCurrentSpeed());
        default:
            return {};
    }
}

}  // namespace exports
