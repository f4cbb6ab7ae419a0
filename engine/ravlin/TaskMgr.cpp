#include "ravlin/TaskMgr.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "myfile/File.h"
#include "myfile/UniqueFd.h"
#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "myutils/Clock.h"
#include "myutils/GenID.h"
#include "myutils/Hash.h"
#include "myutils/SpeedCalculator.h"
#include "ravlin/AppConfig.h"
#include "ravlin/EngineEvents.h"
#include "ravlin/OpRunner.h"
#include "ravlin/PathNames.h"

namespace ravlin {

using myutils::Error;

// The bounded first-in first-out queue between the dispatcher and the workers. Closing it
// wakes every waiter; what it still holds is dropped.
//
// Workers whose connection is logged on ("warm") are served first: a cold worker takes work
// only while more of it waits than warm workers are idle, so that a task queued on a session
// that has finished one starts on a logged-on connection. A warm-up request wakes cold
// workers without work, to log on while the dispatcher lists a folder.
class SubTaskQueue {
  public:
    explicit SubTaskQueue(size_t capacity) : _capacity(capacity) {}

    // What a worker's wait ended with: work, a request to log on, or neither (the queue
    // was closed, or the wait ran out when `timedOut` is set).
    struct Taken {
        std::shared_ptr<subTask> sub;
        bool warmUp = false;
        bool timedOut = false;
        bool release = false;  // a logged-on worker is asked to log off (see Release)
    };

    // Waits while full; false when the queue was closed.
    bool Put(std::shared_ptr<subTask> sub) {
        myutils::MutexLock lock(_mutex);
        _notFull.Wait(_mutex,
                      [&]() REQUIRES(_mutex) { return _closed || _items.size() < _capacity; });
        if (_closed)
            return false;
        _items.push_back(std::move(sub));
        _notEmpty.NotifyAll();
        return true;
    }

    // Counts a worker that is about to wait with a logged-on connection as waiting already;
    // its next Take passes announced. Returns true.
    bool Returning() {
        myutils::MutexLock lock(_mutex);
        ++_warmIdle;
        return true;
    }

    // Waits for work, at most `within` when given; `warm` tells whether the caller's
    // connection is logged on, `announced` whether Returning counted it.
    Taken Take(bool warm, std::optional<std::chrono::milliseconds> within, bool announced) {
        myutils::MutexLock lock(_mutex);
        if (announced)
            --_warmIdle;
        if (warm)
            ++_warmIdle;
        auto ready = [&]() REQUIRES(_mutex) {
            return _closed ||
                   (warm ? !_items.empty() || _releases > 0
                         : _items.size() > _warmIdle || (_warmUpsWanted > 0 && _warmIdle == 0));
        };
        bool woke = true;
        if (!within)
            _notEmpty.Wait(_mutex, ready);
        else
            woke = _notEmpty.WaitFor(_mutex, std::stop_token(), *within, ready);
        if (warm)
            --_warmIdle;
        Taken taken;
        if (_closed)
            return taken;
        if (warm && _releases > 0) {
            --_releases;
            taken.release = true;
            return taken;
        }
        if (!woke) {
            taken.timedOut = true;
            // One warm worker fewer waits: a cold one may now be due for what is queued.
            if (warm && !_items.empty())
                _notEmpty.NotifyAll();
            return taken;
        }
        if (!warm && _items.size() <= _warmIdle) {
            // Woken for a warm-up: the work is left to the logged-on workers.
            --_warmUpsWanted;
            taken.warmUp = true;
            return taken;
        }
        taken.sub = std::move(_items.front());
        _items.pop_front();
        _notFull.NotifyOne();
        return taken;
    }

    // Asks up to n cold workers to log on now, unless a logged-on one is idle (0 withdraws
    // what is left of a request).
    void WarmUp(size_t n) {
        myutils::MutexLock lock(_mutex);
        _warmUpsWanted = n;
        if (n > 0)
            _notEmpty.NotifyAll();
    }

    // Asks one logged-on worker, once it waits for work, to log off: the server limits the
    // user's connections, and the dispatcher needs one. Forget drops what is left of it.
    void Release() {
        myutils::MutexLock lock(_mutex);
        ++_releases;
        _notEmpty.NotifyAll();
    }
    void ForgetReleases() {
        myutils::MutexLock lock(_mutex);
        _releases = 0;
    }

    void Close() {
        myutils::MutexLock lock(_mutex);
        _closed = true;
        _items.clear();
        _notFull.NotifyAll();
        _notEmpty.NotifyAll();
    }

  private:
    const size_t _capacity;
    myutils::Mutex _mutex;
    myutils::CondVar _notFull;
    myutils::CondVar _notEmpty;
    std::deque<std::shared_ptr<subTask>> _items GUARDED_BY(_mutex);
    bool _closed GUARDED_BY(_mutex) = false;
    // Waiting workers with a logged-on connection.
    size_t _warmIdle GUARDED_BY(_mutex) = 0;
    size_t _warmUpsWanted GUARDED_BY(_mutex) = 0;
    size_t _releases GUARDED_BY(_mutex) = 0;
};

namespace {

int64_t nowMillis(const SessionContext& context) {
    return myutils::UnixMillis(*context.Clock);
}

bool namesSelfOrParent(const myftp::FTPFileEntry& entry) {
    return entry.Type() == "cdir" || entry.Type() == "pdir" || entry.Filename() == "." ||
           entry.Filename() == "..";
}

// The replies of a server that does not know a command, or that argument.
bool NotImplemented(int replyCode) {
    return replyCode == 500 || replyCode == 502 || replyCode == 504;
}

Error unsafeName(const std::string& folder, const std::string& name) {
    std::string shown;
    for (char c : name)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return Error("refused the unsafe name \"" + shown + "\" in the folder \"" + folder + "\"");
}

const char* RuleName(int rule) {
    switch (rule) {
        case RAVLIN_EXISTING_OVERWRITE:
            return "overwrite";
        case RAVLIN_EXISTING_RESUME:
            return "resume";
        case RAVLIN_EXISTING_RENAME:
            return "rename";
        case RAVLIN_EXISTING_SKIP:
            return "skip";
        case RAVLIN_EXISTING_OVERWRITE_IF_NEWER:
            return "overwrite if newer";
        case RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS:
            return "overwrite if size differs";
        default:
            return "unknown";
    }
}

// "name (n).ext" for "name.ext"; a name without an extension, or one whose only dot starts
// it (".bashrc"), gets the number at its end.
std::string NumberedName(const std::string& name, int n) {
    const std::string number = " (" + std::to_string(n) + ")";
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

// The folder part of a path ("/a/b" gives "/a/", "b" gives "") and its last name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

FileFacts LocalFacts(const std::string& path) {
    FileFacts facts;
    facts.exists = myfile::Exists(path);
    if (!facts.exists)
        return facts;
    if (!myfile::DirExists(path))
        facts.size = myfile::Size(path);
    if (auto modified = myfile::GetFileMTime(path)) {
        facts.modified =
            std::chrono::duration_cast<std::chrono::seconds>(modified.value().time_since_epoch())
                .count();
    }
    return facts;
}

// What a rule decides from the source's and the existing target's facts.
enum class Decision { kSend, kKeep, kContinue, kRename };

Decision Decide(int rule, const FileFacts& source, const FileFacts& target) {
    if (!target.exists)
        return Decision::kSend;
    switch (rule) {
        case RAVLIN_EXISTING_SKIP:
            return Decision::kKeep;
        case RAVLIN_EXISTING_RENAME:
            return Decision::kRename;
        case RAVLIN_EXISTING_OVERWRITE_IF_NEWER:
            // Unknown times cannot show the target is current: it is replaced.
            return source.modified && target.modified && *source.modified <= *target.modified
                       ? Decision::kKeep
                       : Decision::kSend;
        case RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS:
            return source.size >= 0 && source.size == target.size ? Decision::kKeep
                                                                  : Decision::kSend;
        case RAVLIN_EXISTING_RESUME:
            if (source.size < 0 || target.size < 0)
                return Decision::kSend;
            if (target.size == source.size)
                return Decision::kKeep;
            return target.size > 0 && target.size < source.size ? Decision::kContinue
                                                                : Decision::kSend;
        default:
            return Decision::kSend;
    }
}

std::string Described(const FileFacts& facts) {
    if (!facts.exists)
        return "missing";
    std::string text = "size " + (facts.size >= 0 ? std::to_string(facts.size) : "unknown");
    text += ", time " + (facts.modified ? std::to_string(*facts.modified) : "unknown");
    return text;
}

}  // namespace

const char* OperationName(int type) {
    switch (type) {
        case kTaskDownloadFolder:
            return "download folder";
        case kTaskDownloadFile:
            return "download file";
        case kTaskUploadFolder:
            return "upload folder";
        case kTaskUploadFile:
            return "upload file";
        case kTaskDelete:
            return "delete";
        default:
            return "unknown";
    }
}

bool RefusedForUserLimit(const Error& error) {
    // Servers word the refusal each their own way; the reply code is what they share.
    return !error.isNetwork() && (error.replyCode() == 421 || error.replyCode() == 530);
}

// ---- subTask ----

void subTask::onProgress(int code, int64_t value, const myutils::Error* error) {
    if (auto task = PTask.lock())
        task->onProgress(*this, code, value, 0, error);
}

void subTask::SetConnection(myftp::Ftp* ftp) {
    myutils::MutexLock lock(_ftpMutex);
    _ftp = ftp;
}

bool subTask::AbortConnection() {
    myutils::MutexLock lock(_ftpMutex);
    if (!_ftp)
        return false;
    (void)_ftp->DoAbort();
    return true;
}

// ---- Task ----

Task::Task(taskMgr& mgr, std::string sessionName, int type, std::string local, std::string remote,
           int rule)
    : Id(myutils::GenID()),
      Type(type),
      LocalPath(std::move(local)),
      RemotePath(std::move(remote)),
      SessionName(std::move(sessionName)),
      Rule(rule),
      _taskMgr(mgr) {}

void Task::onProgress(subTask& sub, int code, int64_t processed, int64_t, const Error* error) {
    std::vector<std::shared_ptr<subTask>> unfinished;
    {
        myutils::MutexLock lock(_mutex);
        handleReport(sub, code, processed, error, unfinished);
    }
    // Aborted without the task's lock, so that the aborted transfers can report through this
    // task (their reports are dropped: it has ended). Only those a worker runs have a
    // connection to abort.
    for (const auto& other : unfinished)
        (void)other->AbortConnection();
}

void Task::handleReport(subTask& sub, int code, int64_t processed, const Error* error,
                        std::vector<std::shared_ptr<subTask>>& unfinished) {
    if (_closed)
        return;  // it already ended visibly; nothing more is reported
    recordReport(sub, code, processed, error);
    stampTimes(code);
    if (error || code == kReportEnded)
        retireSubTask(sub, error != nullptr, unfinished);
    if (_state == TaskState::kEnded)
        _closed = true;
    _percent = shownPercent();
    taskProgress(error);
}

void Task::recordReport(subTask& sub, int code, int64_t processed, const Error* error) {
    subTask::Progress& progress = progressOf(sub);
    progress.lastProcessed = progress.processed;
    progress.processed = processed;
    if (error && !progress.error)
        progress.error = *error;
    const int64_t total = sub.TotalSize;
    if (error || progress.processed == total)
        sub.State = SubTaskState::kEnded;

    countBytes(sub, progress, code, error);
    if (code == kReportStarted)
        return;
    if (!error)
        countPercent(progress, code, total);
    else if (_error.empty()) {
        _error = error->text();
        _errorCause = *error;
    }
}

void Task::countBytes(subTask& sub, subTask::Progress& progress, int code, const Error* error) {
    if (sub.Type != kTaskDownloadFile && sub.Type != kTaskUploadFile)
        return;
    if (sub.Kept) {
        // A kept target is not moved: its size leaves the bytes to move.
        _bytesTotal =
            std::max<int64_t>(_bytesTotal, 0) - std::max<int64_t>(progress.countedSize, 0);
        progress.countedSize = 0;
        _keptByRule = true;
        return;
    }
    // Positions, not pieces: a continued transfer reports from where it starts, so the bytes
    // it found in place count as done.
    _bytesDone += progress.processed - progress.lastProcessed;
    const bool sizeKnown =
        sub.SizeKnown || code == kReportAdvanced || (code == kReportEnded && !error);
    if (!sizeKnown)
        return;
    const int64_t size = sub.TotalSize;
    if (progress.countedSize == size)
        return;
    // Counted when it became known, corrected when the file turned out to have changed.
    _bytesTotal =
        std::max<int64_t>(_bytesTotal, 0) + size - std::max<int64_t>(progress.countedSize, 0);
    progress.countedSize = size;
}

void Task::AddBytesTotal(int64_t bytes) {
    myutils::MutexLock lock(_mutex);
    _bytesTotal = std::max<int64_t>(_bytesTotal, 0) + bytes;
}

void Task::countPercent(subTask::Progress& progress, int code, int64_t total) {
    double added = 0;
    if (total > 0) {
        added = static_cast<double>(progress.processed - progress.lastProcessed) /
                static_cast<double>(total) * progress.percentWeight;
    }
    // A finished sub-task counts with exactly its share: summing fractions drifts, and an
    // empty file moves no bytes at all.
    if (code == kReportEnded)
        added = progress.percentWeight - progress.addedPercent;
    progress.addedPercent += added;
    _percentFloat += added;
}

void Task::stampTimes(int code) {
    const int64_t now = nowMillis(_taskMgr.Context());
    if (code == kReportStarted && _startTime == 0)
        _startTime = now;
    _endTime = now;
}

void Task::retireSubTask(subTask& sub, bool failed,
                         std::vector<std::shared_ptr<subTask>>& unfinished) {
    if (failed) {
        // The first failure ends the whole task: it leaves the unfinished list here, so the
        // dispatcher would never hand out its waiting pieces, and a task that never reaches
        // state 3 keeps every caller waiting for it.
        for (auto& other : dropWork()) {
            if (other.get() != &sub)
                unfinished.push_back(std::move(other));
        }
        _state = TaskState::kEnded;
        return;
    }
    bool empty = false;
    {
        myutils::MutexLock lock(_workMutex);
        // An ended sub-task is let go at once; only a handful are ever held.
        const auto it =
            std::find_if(_subTasks.begin(), _subTasks.end(),
                         [&](const std::shared_ptr<subTask>& s) { return s.get() == &sub; });
        if (it != _subTasks.end())
            _subTasks.erase(it);
        empty = _subTasks.empty() && !_pending;
    }
    if (empty) {
        (void)dropWork();
        _state = TaskState::kEnded;
    }
}

std::vector<std::shared_ptr<subTask>> Task::dropWork() {
    std::vector<std::shared_ptr<subTask>> subs;
    std::unique_ptr<std::deque<PendingEntry>> pending;
    {
        myutils::MutexLock lock(_workMutex);
        subs.swap(_subTasks);
        pending.swap(_pending);
    }
    // Freed outside the lock: a large folder's entries take a while to free.
    return subs;
}

int Task::shownPercent() const {
    const int percent = static_cast<int>(std::clamp(_percentFloat, 0.0, 100.0));
    if (_state == TaskState::kEnded && _error.empty() && _lostShare == 0 && !_canceled)
        return 100;
    if (_state != TaskState::kEnded)
        return std::min(percent, 99);
    return percent;
}

void Task::taskProgress(const Error* error) {
    if ((error || _percent == 100 || _state == TaskState::kEnded) && !_listedFinished) {
        if (const uint64_t key = _taskMgr.MoveToFinished(shared_from_this(), _listKey)) {
            _listKey = key;
            _listedFinished = true;
        }
    }
    const auto& onTaskUpdate = _taskMgr.Context().OnTaskUpdate;
    if (!onTaskUpdate)
        return;
    TaskUpdate update;
    update.SessionName = SessionName;
    update.Id = Id;
    update.Type = Type;
    update.LocalPath = LocalPath;
    update.RemotePath = RemotePath;
    update.Percent = _percent;
    update.UploadSpeed = _uploadSpeed;
    update.DownloadSpeed = _downloadSpeed;
    update.Error = _error;
    update.Cause = _errorCause;
    update.State = static_cast<int64_t>(_state);
    update.StartTime = _startTime;
    update.EndTime = _endTime;
    update.Verification = _verification;
    update.BytesDone = _bytesDone;
    update.BytesTotal = _bytesTotal;
    // A single file the rule kept was not sent, so nothing was checked either.
    if (_keptByRule && (Type == kTaskDownloadFile || Type == kTaskUploadFile) &&
        _state == TaskState::kEnded && _error.empty())
        update.Verification = "skipped";
    onTaskUpdate(update);
}

void Task::updateUploadSpeed(int64_t n) {
    auto& calc = _taskMgr.UpSpeedCalc();
    calc.Update(n);
    const int64_t speed = calc.CurrentSpeed();
    myutils::MutexLock lock(_mutex);
    _uploadSpeed = speed;
}

void Task::updateDownloadSpeed(int64_t n) {
    auto& calc = _taskMgr.DownSpeedCalc();
    calc.Update(n);
    const int64_t speed = calc.CurrentSpeed();
    myutils::MutexLock lock(_mutex);
    _downloadSpeed = speed;
}

void Task::NoteVerification(std::string_view check) {
    // Strongest first; a check not in the list (none at all) is the weakest.
    static constexpr std::string_view kStrength[] = {"SHA-256", "SHA-1", "MD5", "CRC-32", "size"};
    auto rank = [](std::string_view text) {
        return static_cast<size_t>(std::find(std::begin(kStrength), std::end(kStrength), text) -
                                   std::begin(kStrength));
    };
    myutils::MutexLock lock(_mutex);
    if (!_verificationNoted || rank(check) > rank(_verification))
        _verification = std::string(check);
    _verificationNoted = true;
}

void Task::Cancel(const std::string& errorText, bool byUser) {
    if (byUser)
        _canceledByUser = true;
    _canceled = true;
    const std::vector<std::shared_ptr<subTask>> subs = dropWork();
    bool running = false;
    // Aborted outside the list's lock: the worker reports the abort through this task. A
    // sub-task holds a connection exactly while a worker executes it, whatever its state
    // says (a file of unknown size looks ended at its start report).
    for (const auto& sub : subs) {
        if (sub->AbortConnection())
            running = true;
    }
    // With a transfer aborted, its failure report ends the task; otherwise nothing would.
    if (!running)
        Finish(errorText);
}

void Task::Finish(const std::string& errorText) {
    myutils::MutexLock lock(_mutex);
    if (_closed)
        return;
    _closed = true;
    if (_error.empty())
        _error = errorText;
    (void)dropWork();
    _state = TaskState::kEnded;
    _endTime = nowMillis(_taskMgr.Context());
    taskProgress(nullptr);
}

std::shared_ptr<subTask> Task::FirstWaiting() {
    myutils::MutexLock lock(_workMutex);
    for (const auto& sub : _subTasks) {
        if (sub->State == SubTaskState::kWaiting)
            return sub;
    }
    if (!_pending)
        return nullptr;
    auto sub = makeSubTask(_pending->front());
    _pending->pop_front();
    if (_pending->empty())
        _pending.reset();
    _subTasks.push_back(sub);
    return sub;
}

std::shared_ptr<subTask> Task::makeSubTask(const PendingEntry& entry) {
    auto sub = std::make_shared<subTask>();
    sub->Id = myutils::GenID();
    sub->Type = entry.type;
    sub->Local = JoinPath(entry.folder->local, entry.name);
    sub->Remote = JoinPath(entry.folder->remote, entry.name);
    sub->TotalSize = entry.size;
    sub->RemoteModified = entry.modified;
    sub->Target = entry.target;
    const bool file = entry.type == kTaskDownloadFile || entry.type == kTaskUploadFile;
    sub->SizeKnown = file;
    if (file)
        sub->SetCountedSize(entry.size);
    sub->SetShare(entry.folder->share);
    sub->PTask = weak_from_this();
    return sub;
}

void Task::AddSubTask(std::shared_ptr<subTask> sub) {
    myutils::MutexLock lock(_workMutex);
    if (!Ended())
        _subTasks.push_back(std::move(sub));
}

void Task::AddPending(PendingEntry entry) {
    myutils::MutexLock lock(_workMutex);
    // Checked under the lock that Cancel and Finish empty the work under, so nothing added
    // after them lingers until the task is gone.
    if (Ended())
        return;
    if (!_pending)
        _pending = std::make_unique<std::deque<PendingEntry>>();
    _pending->push_back(std::move(entry));
}

size_t Task::SubTaskObjects() const {
    myutils::MutexLock lock(_workMutex);
    return _subTasks.size();
}

void Task::Enlist(myutils::List<std::shared_ptr<Task>>& list) {
    myutils::MutexLock lock(_mutex);
    _listKey = list.Add(shared_from_this());
}

double Task::TakeShare(subTask& sub, size_t entries) {
    myutils::MutexLock lock(_mutex);
    subTask::Progress& progress = progressOf(sub);
    const double share = progress.percentWeight;
    progress.percentWeight = 0;
    if (entries == 0)
        _lostShare += share;
    return share;
}

std::optional<Error> Task::FailureOf(subTask& sub) {
    myutils::MutexLock lock(_mutex);
    return progressOf(sub).error;
}

// ---- taskMgr ----

taskMgr::taskMgr(const SessionContext& context, const OpRunner& runner,
                 myutils::SpeedCalculator& up, myutils::SpeedCalculator& down)
    : _context(context), _runner(runner), _upSpeedCalc(up), _downSpeedCalc(down) {}

taskMgr::~taskMgr() {
    shutdown();
}

std::string taskMgr::DoDownload(const std::string& local, const std::string& remote) {
    return addNewTask(remote.ends_with('/') ? kTaskDownloadFolder : kTaskDownloadFile, local,
                      remote);
}

std::string taskMgr::DoUpload(const std::string& local, const std::string& remote) {
    return addNewTask(local.ends_with('/') ? kTaskUploadFolder : kTaskUploadFile, local, remote);
}

std::string taskMgr::DoDelete(const std::string& remote) {
    return addNewTask(kTaskDelete, "", remote);
}

std::string taskMgr::DoQueueTransfer(bool upload, const std::string& local,
                                     const std::string& remote, int rule) {
    if (upload)
        return addNewTask(local.ends_with('/') ? kTaskUploadFolder : kTaskUploadFile, local, remote,
                          rule);
    return addNewTask(remote.ends_with('/') ? kTaskDownloadFolder : kTaskDownloadFile, local,
                      remote, rule);
}

std::string taskMgr::addNewTask(int type, const std::string& local, const std::string& remote,
                                int rule) {
    auto sub = std::make_shared<subTask>();
    sub->Id = myutils::GenID();
    sub->Type = type;
    sub->Local = local;
    sub->Remote = remote;
    sub->SetShare(100.0);

    auto task = std::make_shared<Task>(*this, _context.Name, type, local, remote, rule);
    sub->PTask = task;
    task->AddSubTask(sub);
    task->Enlist(_tasks);
    _context.Logger->LogDebug("Add new tasks {id=" + sub->Id + ", op=" + std::to_string(type) +
                              ", local=" + local + ", remote=" + remote +
                              ", rule=" + std::to_string(rule) + "}");
    start(type == kTaskDownloadFolder || type == kTaskUploadFolder);
    {
        myutils::MutexLock lock(_wakeMutex);
        _newTask = true;
    }
    _wake.NotifyAll();
    return task->Id;
}

void taskMgr::DoCancelTask(const std::string& id) {
    _context.Logger->LogDebug("Try to cancel the task: " + id);
    std::vector<std::shared_ptr<Task>> chosen;
    _tasks.Foreach([&](const std::shared_ptr<Task>& task, bool& halt) {
        if (id == "*" || task->Id == id) {
            chosen.push_back(task);
            halt = id != "*";
        }
    });
    for (const auto& task : chosen)
        task->Cancel("canceled", true);
    _context.Logger->LogDebug("Task " + id + " is canceled");
}

void taskMgr::DoRemoveFinTask(const std::string& id) {
    if (id == "*") {
        _finishedTasks.Reset();
        return;
    }
    _finishedTasks.RemoveBy([&](const std::shared_ptr<Task>& task) { return task->Id == id; });
}

bool taskMgr::IsIdle() const {
    return _tasks.Count() == 0;
}

std::shared_ptr<Task> taskMgr::FindTask(const std::string& id) const {
    std::shared_ptr<Task> found;
    for (const auto* list : {&_tasks, &_finishedTasks}) {
        list->Foreach([&](const std::shared_ptr<Task>& task, bool& halt) {
            if (task->Id == id) {
                found = task;
                halt = true;
            }
        });
        if (found)
            break;
    }
    return found;
}

uint64_t taskMgr::MoveToFinished(const std::shared_ptr<Task>& task, uint64_t key) {
    if (!_tasks.Remove(key))
        return 0;
    return _finishedTasks.Add(task);
}

void taskMgr::start(bool logOnWorkers) {
    myutils::MutexLock lock(_threadsMutex);
    if (_started)
        return;
    // Threads of an earlier run were told to end by stop; they are gone before new ones come.
    for (auto& thread : _threads)
        thread.request_stop();
    _threads.clear();

    // After a server refused connections beyond a number, a new run asks for no more.
    const auto count = static_cast<size_t>(
        std::max<int64_t>(1, std::min<int64_t>(_context.Entry->MaxConnCnt, _acceptedWorkers)));
    auto queue = std::make_shared<SubTaskQueue>(count);
    {
        myutils::MutexLock queueLock(_queueMutex);
        _runningQueue = queue;
    }
    _liveWorkers = static_cast<int>(count);
    _started = true;
    _threads.emplace_back([this, queue](std::stop_token token) { dispatcherLoop(token, queue); });
    for (size_t i = 0; i < count; ++i) {
        const bool logOnFirst = logOnWorkers && i == 0;
        _threads.emplace_back([this, queue, logOnFirst](std::stop_token token) {
            workerLoop(token, queue, logOnFirst);
        });
    }
}

void taskMgr::stop() {
    for (const auto& task : halt())
        task->Cancel("canceled");
}

std::vector<std::shared_ptr<Task>> taskMgr::halt() {
    std::vector<std::shared_ptr<Task>> open;
    _tasks.Foreach([&](const std::shared_ptr<Task>& task, bool&) { open.push_back(task); });
    _started = false;
    myutils::MutexLock lock(_queueMutex);
    if (_runningQueue)
        _runningQueue->Close();
    return open;
}

void taskMgr::shutdown() {
    {
        // Told to stop before their transfers are aborted, so that no thread takes the
        // aborts and the disconnects below for a broken network and starts reconnecting.
        myutils::MutexLock lock(_threadsMutex);
        for (auto& thread : _threads)
            thread.request_stop();
    }
    // Not under _threadsMutex: the cancels fire events, and a sink may queue a new task.
    stop();
    myutils::MutexLock lock(_threadsMutex);
    {
        // Breaks off reads and connects in progress, so that the joins below are prompt.
        myutils::MutexLock connsLock(_connsMutex);
        for (const auto& ftp : _conns)
            (void)ftp->DoDisconnect();
    }
    _threads.clear();
}

std::shared_ptr<myftp::Ftp> taskMgr::newConnection() {
    std::shared_ptr<myftp::Ftp> ftp = myftp::Ftp::NewFtp();
    _context.configTaskFtp(*ftp);
    char identity[32];
    std::snprintf(identity, sizeof identity, "[Ftp_%p]", static_cast<void*>(ftp.get()));
    ftp->Logger = _context.Logger->CreateChild(identity);
    myutils::MutexLock lock(_connsMutex);
    _conns.push_back(ftp);
    return ftp;
}

void taskMgr::dropConnection(const std::shared_ptr<myftp::Ftp>& ftp) {
    (void)ftp->DoLogoff();
    myutils::MutexLock lock(_connsMutex);
    std::erase(_conns, ftp);
}

void taskMgr::logOffIdle(myftp::Ftp& ftp) {
    if (!ftp.IsLogon())
        return;
    _context.Logger->LogDebug("Log off the idle connection");
    (void)ftp.DoLogoff();
}

void taskMgr::keepConnectionAlive(myftp::Ftp& ftp) {
    if (!ftp.IsLogon())
        return;
    if (auto noop = ftp.SetCommand("NOOP"); !noop)
        _context.Logger->LogInfo("Keep-alive failed: " + noop.error().text());
}

void taskMgr::dispatcherLoop(std::stop_token token, std::shared_ptr<SubTaskQueue> queue) {
    auto ftp = newConnection();
    ConnUse use(_context.KeepAliveInterval());
    while (_started && !token.stop_requested()) {
        auto found = nextWaiting();
        if (!found) {
            waitForTask(token);
            upkeepIdleDispatcher(*ftp, use);
            continue;
        }
        // Only a folder needs the dispatcher's own connection: files and deletions go to the
        // workers at once, which log on by themselves.
        const bool expands = found->Type == kTaskDownloadFolder || found->Type == kTaskUploadFolder;
        // One worker logs on beside this log-on and the listing, not after them, so that the
        // first file starts at once; the others log on when there is work for them (a small
        // folder does not open every connection).
        if (expands)
            queue->WarmUp(1);
        if (expands && !ftp->IsLogon() && !logOnToExpand(*ftp, *found, *queue, token))
            break;
        if (!claim(*found))
            continue;
        if (!handOut(*ftp, found, *queue, token))
            break;
        if (expands)
            queue->WarmUp(0);
        use.Worked();
    }
    dropConnection(ftp);
}

std::shared_ptr<subTask> taskMgr::nextWaiting() const {
    std::shared_ptr<subTask> found;
    _tasks.Foreach([&](const std::shared_ptr<Task>& task, bool& stopWalk) {
        if (task->Ended())
            return;
        found = task->FirstWaiting();
        stopWalk = found != nullptr;
    });
    return found;
}

void taskMgr::waitForTask(std::stop_token token) {
    myutils::MutexLock lock(_wakeMutex);
    _wake.WaitFor(_wakeMutex, token, std::chrono::milliseconds(20),
                  [&]() REQUIRES(_wakeMutex) { return std::exchange(_newTask, false); });
}

void taskMgr::upkeepIdleDispatcher(myftp::Ftp& ftp, ConnUse& use) {
    const auto now = std::chrono::steady_clock::now();
    if (now - use.lastUse >= _idleLogoff) {
        logOffIdle(ftp);
    } else if (use.keepAlive.count() > 0 && now - use.lastNoop >= use.keepAlive) {
        keepConnectionAlive(ftp);
        use.lastNoop = std::chrono::steady_clock::now();
    }
}

bool taskMgr::logOnToExpand(myftp::Ftp& ftp, subTask& sub, SubTaskQueue& queue,
                            std::stop_token token) {
    auto logged = ftp.DoLogon();
    // A server that limits its users may hold every place for the workers: one of them
    // logs off for the listing, once it is between two pieces of work.
    for (int asked = 0; !logged && RefusedForUserLimit(logged.error()) && asked < _liveWorkers &&
                        !token.stop_requested();
         ++asked) {
        logLimitOnce(ftp);
        // The listing goes first: no worker is to log on ahead into the place it waits for.
        queue.WarmUp(0);
        int released = 0;
        {
            myutils::MutexLock lock(_wakeMutex);
            released = _released;
        }
        queue.Release();
        bool freed = false;
        {
            myutils::MutexLock lock(_wakeMutex);
            freed = _wake.WaitFor(_wakeMutex, token, kReleaseWait,
                                  [&]() REQUIRES(_wakeMutex) { return _released != released; });
        }
        if (!freed)
            break;
        // Servers count a session until its process has ended, a moment after the QUIT.
        const auto& clock = _context.Clock;
        for (int retry = 1; retry <= kLimitRetries; ++retry) {
            logged = ftp.DoLogon();
            if (logged || !RefusedForUserLimit(logged.error()) ||
                !clock->sleepUntil(clock->steadyNow() + kLimitRetryPause * retry, token))
                break;
        }
    }
    queue.ForgetReleases();
    if (logged)
        return true;
    queue.WarmUp(0);
    sub.onProgress(kReportEnded, 0, &logged.error());
    if (_started)
        stop();
    return false;
}

bool taskMgr::claim(subTask& sub) {
    SubTaskState waiting = SubTaskState::kWaiting;
    return sub.State.compare_exchange_strong(waiting, SubTaskState::kRunning);
}

bool taskMgr::handOut(myftp::Ftp& ftp, const std::shared_ptr<subTask>& sub, SubTaskQueue& queue,
                      std::stop_token token) {
    switch (sub->Type) {
        case kTaskDownloadFile:
        case kTaskUploadFile:
        case kTaskDelete:
            return queue.Put(sub);
        case kTaskDownloadFolder:
            expandDownloadFolder(ftp, sub, token);
            return true;
        case kTaskUploadFolder:
            expandUploadFolder(ftp, sub, token);
            return true;
        default:
            return true;
    }
}

void taskMgr::expandDownloadFolder(myftp::Ftp& ftp, const std::shared_ptr<subTask>& sub,
                                   std::stop_token token) {
    auto task = sub->PTask.lock();
    if (!task)
        return;
    sub->onProgress(kReportStarted, 0);
    std::error_code failed;
    std::filesystem::create_directories(sub->Local, failed);
    if (failed) {
        const Error error("mkdir " + sub->Local + ": " + failed.message());
        sub->onProgress(kReportEnded, 0, &error);
        return;
    }
    if (auto listed = _runner.Run(ftp, SessionOp::kList, {.remote = sub->Remote}, token); !listed) {
        sub->onProgress(kReportEnded, 0, &listed.error());
        return;
    }
    // Taken off the connection, so it is freed with this call instead of staying until the
    // connection's next listing: each entry waits as a small record, and becomes a sub-task
    // only when the dispatcher hands it out.
    const std::vector<myftp::FTPFileEntry> listing = ftp.TakeFileEntries();
    const auto entries = static_cast<size_t>(
        std::count_if(listing.begin(), listing.end(),
                      [](const myftp::FTPFileEntry& entry) { return !namesSelfOrParent(entry); }));
    const double share = task->TakeShare(*sub, entries);
    auto folder = std::make_shared<PendingFolder>();
    folder->local = sub->Local;
    folder->remote = sub->Remote;
    folder->share = entries == 0 ? 0 : share / static_cast<double>(entries);
    std::vector<std::pair<std::shared_ptr<subTask>, Error>> refused;
    int64_t bytes = 0;
    for (const auto& entry : listing) {
        if (namesSelfOrParent(entry))
            continue;
        if (task->Ended())
            break;
        PendingEntry pending;
        pending.folder = folder;
        pending.type = entry.IsDir() ? kTaskDownloadFolder : kTaskDownloadFile;
        pending.size = entry.Size();
        if (const auto& modified = entry.ModifiedTime()) {
            pending.modified =
                std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch())
                    .count();
        }
        if (IsSafeEntryName(entry.Filename())) {
            if (!entry.IsDir())
                bytes += pending.size;
            pending.name = entry.Filename();
            task->AddPending(std::move(pending));
            continue;
        }
        // Never a path: a name like "../x" would write outside the chosen folder.
        auto child = std::make_shared<subTask>();
        child->Id = myutils::GenID();
        child->Type = pending.type;
        child->TotalSize = pending.size;
        child->SetShare(folder->share);
        child->PTask = task;
        child->State = SubTaskState::kRunning;
        refused.emplace_back(child, unsafeName(sub->Remote, entry.Filename()));
        _context.Logger->LogError(refused.back().second.text());
        task->AddSubTask(child);
    }
    task->AddBytesTotal(bytes);
    for (const auto& [child, error] : refused)
        child->onProgress(kReportEnded, 0, &error);
    sub->onProgress(kReportEnded, 0);
}

void taskMgr::expandUploadFolder(myftp::Ftp& ftp, const std::shared_ptr<subTask>& sub,
                                 std::stop_token token) {
    auto task = sub->PTask.lock();
    if (!task)
        return;
    sub->onProgress(kReportStarted, 0);
    // The folder may exist already; a real failure shows in the uploads into it.
    (void)_runner.Run(ftp, SessionOp::kMakeDir, {.remote = sub->Remote}, token);

    struct LocalEntry {
        std::string name;
        bool folder;
        int64_t size;
    };
    std::vector<LocalEntry> entries;
    std::error_code failed;
    std::filesystem::directory_iterator it(sub->Local, failed);
    for (; !failed && it != std::filesystem::directory_iterator(); it.increment(failed)) {
        std::error_code ignored;
        const bool folder = it->is_directory(ignored);
        const auto size = folder ? 0 : it->file_size(ignored);
        entries.push_back(
            {it->path().filename().string(), folder, ignored ? 0 : static_cast<int64_t>(size)});
    }
    if (failed) {
        const Error error("read folder " + sub->Local + ": " + failed.message());
        sub->onProgress(kReportEnded, 0, &error);
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const LocalEntry& a, const LocalEntry& b) { return a.name < b.name; });
    // Every rule but Overwrite looks at the targets: one listing of the target folder answers
    // for all its files, instead of a question per file.
    std::vector<myftp::FTPFileEntry> listing;
    std::optional<std::unordered_map<std::string, const myftp::FTPFileEntry*>> targets;
    if (task->Rule != RAVLIN_EXISTING_OVERWRITE && !entries.empty()) {
        if (auto listed = _runner.Run(ftp, SessionOp::kList, {.remote = sub->Remote}, token)) {
            listing = ftp.TakeFileEntries();
            targets.emplace();
            for (const auto& target : listing)
                targets->emplace(target.Filename(), &target);
        }
    }
    const double share = task->TakeShare(*sub, entries.size());
    auto folder = std::make_shared<PendingFolder>();
    folder->local = sub->Local;
    folder->remote = sub->Remote;
    folder->share = entries.empty() ? 0 : share / static_cast<double>(entries.size());
    int64_t bytes = 0;
    for (auto& entry : entries) {
        if (task->Ended())
            break;
        PendingEntry pending;
        pending.folder = folder;
        pending.type = entry.folder ? kTaskUploadFolder : kTaskUploadFile;
        pending.size = entry.size;
        if (targets && !entry.folder) {
            FileFacts facts;
            if (const auto found = targets->find(entry.name); found != targets->end()) {
                const myftp::FTPFileEntry& target = *found->second;
                facts.exists = true;
                facts.size = target.IsDir() ? -1 : target.Size();
                if (const auto& modified = target.ModifiedTime()) {
                    facts.modified = std::chrono::duration_cast<std::chrono::seconds>(
                                         modified->time_since_epoch())
                                         .count();
                }
            }
            pending.target = facts;
        }
        if (!entry.folder)
            bytes += entry.size;
        pending.name = std::move(entry.name);
        task->AddPending(std::move(pending));
    }
    task->AddBytesTotal(bytes);
    sub->onProgress(kReportEnded, 0);
}

void taskMgr::workerLoop(std::stop_token token, std::shared_ptr<SubTaskQueue> queue,
                         bool logOnFirst) {
    auto ftp = newConnection();
    ConnUse use(_context.KeepAliveInterval());
    bool counted = true;
    bool announced = false;  // counted ahead as a waiting logged-on worker
    // A new run for a folder: the first worker logs on beside the dispatcher right away (the
    // dispatcher's warm-up request may come and go before this thread waits for work).
    bool warmUp = logOnFirst;
    for (;;) {
        const bool warm = ftp->IsLogon();
        auto taken = std::exchange(warmUp, false)
                         ? SubTaskQueue::Taken{nullptr, true, false}
                         : queue->Take(warm, idleWait(warm, use), std::exchange(announced, false));
        if (taken.timedOut) {
            upkeepIdleWorker(*ftp, use);
            continue;
        }
        if (taken.release) {
            // The dispatcher needs this connection's place at the server.
            logOffIdle(*ftp);
            int live = _liveWorkers;
            while (live > 1 && !_liveWorkers.compare_exchange_weak(live, live - 1)) {
            }
            const bool retire = live > 1;
            if (retire)
                keepAtMost(live - 1);
            {
                myutils::MutexLock lock(_wakeMutex);
                ++_released;
            }
            _wake.NotifyAll();
            if (retire) {
                counted = false;
                break;
            }
            continue;
        }
        if (taken.warmUp) {
            // Counted as logged on while it logs on, so that the work the dispatcher queues
            // meanwhile waits for this connection rather than starting another log-on.
            announced = queue->Returning();
            logOnAhead(*ftp);
            use.Worked();
            continue;
        }
        auto sub = std::move(taken.sub);
        if (!sub)
            break;
        auto task = sub->PTask.lock();
        if (!task)
            continue;
        if (task->Ended()) {
            // Cancelled while it waited in the queue. Reported all the same: a cancel that
            // found no transfer to abort may be waiting for this report to end the task.
            reportCanceled(*sub);
            continue;
        }
        if (!ftp->IsLogon() && !logOnForWork(*ftp, *sub, token)) {
            counted = false;
            break;
        }
        // Counted as a waiting logged-on worker before the last report: the next task, queued
        // by whoever sees that report, then waits for this connection, not a new log-on.
        runSubTask(*ftp, *sub, *task, use, token, [&] { announced = queue->Returning(); });
    }
    if (counted)
        --_liveWorkers;
    dropConnection(ftp);
}

std::optional<std::chrono::milliseconds> taskMgr::idleWait(bool warm, const ConnUse& use) const {
    // A logged-on connection waits for work only as long as it is kept: NOOP at the
    // keep-alive interval, and a log-off once it has been idle for _idleLogoff.
    if (!warm)
        return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(_idleLogoff - (now - use.lastUse), std::chrono::steady_clock::duration{}));
    if (use.keepAlive.count() > 0) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::max(use.keepAlive - (now - use.lastNoop),
                                           std::chrono::steady_clock::duration{})));
    }
    return wait;
}

void taskMgr::upkeepIdleWorker(myftp::Ftp& ftp, ConnUse& use) {
    const auto now = std::chrono::steady_clock::now();
    if (now - use.lastUse >= _idleLogoff) {
        logOffIdle(ftp);
    } else {
        keepConnectionAlive(ftp);
        use.lastNoop = std::chrono::steady_clock::now();
    }
}

void taskMgr::logOnAhead(myftp::Ftp& ftp) {
    // Plain log-on, no reconnection: work that finds the connection logged off still logs on
    // with the runner's rules and reports its failure.
    if (auto logged = ftp.DoLogon(); !logged)
        _context.Logger->LogInfo("Log on ahead of work failed: " + logged.error().text());
}

bool taskMgr::logOnForWork(myftp::Ftp& ftp, subTask& sub, std::stop_token token) {
    auto logged = _runner.Run(ftp, SessionOp::kLogon, {}, token);
    if (logged)
        return true;
    if (RefusedForUserLimit(logged.error()) && retireForLimit(ftp, sub))
        return false;
    // Nobody would take the queued work any more: it ends with this error instead of waiting
    // forever. Halted before the report, so that a task queued once this one has ended starts
    // a new run.
    std::vector<std::shared_ptr<Task>> open;
    if (--_liveWorkers == 0 && _started)
        open = halt();
    sub.onProgress(kReportEnded, 0, &logged.error());
    for (const auto& other : open)
        other->Finish(logged.error().text());
    return false;
}

bool taskMgr::retireForLimit(const myftp::Ftp& ftp, subTask& sub) {
    // The log-on of the other connections worked, so the server limits how many it takes of
    // this user: this worker goes, unless it is the last one, and its work waits for the others.
    int live = _liveWorkers;
    while (live > 1 && !_liveWorkers.compare_exchange_weak(live, live - 1)) {
    }
    if (live <= 1)
        return false;
    keepAtMost(live - 1);
    logLimitOnce(ftp);
    _context.Logger->LogDebug("Task connections from now on: " + std::to_string(live - 1));
    sub.State = SubTaskState::kWaiting;
    {
        myutils::MutexLock lock(_wakeMutex);
        _newTask = true;
    }
    _wake.NotifyAll();
    return true;
}

void taskMgr::logLimitOnce(const myftp::Ftp& ftp) {
    if (!_limitLogged.exchange(true)) {
        _context.Logger->LogInfo("The server accepts no more connections (" + ftp.LastReply() +
                                 "): the tasks go on with fewer connections");
    }
}

void taskMgr::keepAtMost(int64_t workers) {
    for (int64_t accepted = _acceptedWorkers;
         accepted > workers && !_acceptedWorkers.compare_exchange_weak(accepted, workers);) {
    }
}

void taskMgr::runSubTask(myftp::Ftp& ftp, subTask& sub, Task& task, ConnUse& use,
                         std::stop_token token, const std::function<void()>& returning) {
    // Published before the abort request is cleared and the cancel looked at again: a cancel
    // from now on either sees the connection and aborts its work, or was seen.
    sub.SetConnection(&ftp);
    ftp.ClearAbort();
    if (task.Ended()) {
        sub.SetConnection(nullptr);
        reportCanceled(sub);
        return;
    }
    const std::string what = std::string("op: ") + OperationName(sub.Type) +
                             ", remote: " + sub.Remote + ", local: " + sub.Local;
    _context.Logger->LogDebug("Excute the task: " + what);
    DoExecute(ftp, sub, token, returning);
    sub.SetConnection(nullptr);
    use.Worked();
    if (auto failure = task.FailureOf(sub)) {
        _context.Logger->LogDebug("Task finished with error: " + what +
                                  ", error: " + failure->text());
    } else {
        _context.Logger->LogDebug("Task finished: " + what);
    }
}

void taskMgr::reportCanceled(subTask& sub) {
    // A download the user cancelled before it ran leaves nothing of an earlier one either.
    if (auto task = sub.PTask.lock();
        task && task->CanceledByUser() && sub.Type == kTaskDownloadFile) {
        RemovePartialDownload(sub.Local);
    }
    const Error canceled("canceled");
    sub.onProgress(kReportEnded, 0, &canceled);
}

int64_t taskMgr::downloadStart(myftp::Ftp& ftp, const subTask& sub, RemoteStamp& stamp,
                               bool adopted) {
    const FtpConfig& config = *_context.Entry;
    stamp.server = config.User + "@" + config.RemoteHost + ":" + std::to_string(config.RemotePort);
    stamp.remote = sub.Remote;
    stamp.size = sub.TotalSize > 0 ? sub.TotalSize.load() : -1;
    if (sub.RemoteModified) {
        stamp.modified = sub.RemoteModified;
        stamp.modifiedFrom = "listing";
    } else if (ftp.hasFeature("MDTM")) {
        // Asked now, while the connection is known to work: an interrupted download needs it
        // to be continued later, and by then the connection may be gone.
        if (auto text = ftp.GetFileModifiedTime(sub.Remote)) {
            stamp.modified = ParseMdtmSeconds(text.value());
            if (stamp.modified)
                stamp.modifiedFrom = "mdtm";
        }
    }
    const int64_t partial = PartialDownloadSize(sub.Local);
    if (adopted) {
        // The rule Resume took the earlier target for a part of this remote file.
        _context.Logger->LogDebug("Continue the earlier target from the position: " +
                                  std::to_string(partial) + ", local: " + sub.Local);
        return std::max<int64_t>(partial, 0);
    }
    const auto kept = partial > 0 ? ReadPartialStamp(sub.Local) : std::nullopt;
    bool resumable = kept && ftp.hasFeature("REST STREAM") && kept->server == stamp.server &&
                     kept->remote == stamp.remote;
    // Only a partial file that may be continued needs the size before the download; otherwise
    // the download asks for it in the same round trip as PASV and RETR, and the stamp is
    // written from there (OnTransStart).
    if (stamp.size < 0 && kept && ftp.hasFeature("REST STREAM")) {
        auto size = ftp.GetFileSize(sub.Remote);
        if (size) {
            stamp.size = size.value();
            // Told to the download, which need not ask again.
            ftp.SetDownloadFileSize(stamp.size);
        }
    }
    resumable = resumable && *kept == stamp && partial < stamp.size;
    if (resumable) {
        _context.Logger->LogDebug("Continue the partial download from the position: " +
                                  std::to_string(partial) + ", local: " + sub.Local);
        return partial;
    }
    if (kept)
        _context.Logger->LogDebug("The partial download cannot be continued: " + sub.Local);
    // What an earlier download left is of no use: the remote file changed, or no stamp says
    // what the partial file is a part of.
    RemovePartialDownload(sub.Local);
    return 0;
}

void taskMgr::settlePartialDownload(const myftp::Ftp& ftp, const subTask& sub, const Task& task,
                                    RemoteStamp stamp, int64_t startPos,
                                    const myutils::Error& failure, bool adopted) {
    if (adopted && PartialDownloadSize(sub.Local) >= 0) {
        // It was the user's file before this download continued it: it stays the target (a
        // longer part of the same file), never removed with a failed download's leftovers.
        std::error_code moved;
        std::filesystem::rename(myftp::PartialDownloadPath(sub.Local), sub.Local, moved);
        RemovePartialStamp(sub.Local);
        if (!moved) {
            _context.Logger->LogDebug("The continued target stays: " + sub.Local);
            return;
        }
    }
    if (stamp.size < 0 && sub.TotalSize > 0)
        stamp.size = sub.TotalSize;
    const int64_t partial = PartialDownloadSize(sub.Local);
    // Kept only when a later download can tell that the remote file is unchanged and can
    // continue from it; anything else would lie about until a download replaced it.
    const bool dated = stamp.modified || !ftp.hasFeature("MDTM");
    // A continued download that the server refused (not a broken network, not a cancel or a
    // log-off) would be refused again by every later one: the next starts from 0 instead.
    const bool refused = startPos > 0 && !failure.isNetwork() && !task.Canceled();
    const bool keep = !task.CanceledByUser() && !refused && partial > 0 && partial < stamp.size &&
                      dated && ftp.hasFeature("REST STREAM") && WritePartialStamp(sub.Local, stamp);
    if (keep) {
        _context.Logger->LogDebug("Keep the partial download for later: " + sub.Local + ", " +
                                  std::to_string(partial) + " of " + std::to_string(stamp.size) +
                                  " bytes");
    } else {
        RemovePartialDownload(sub.Local);
    }
}

myutils::Result<FileFacts> taskMgr::remoteFacts(myftp::Ftp& ftp, const std::string& path,
                                                bool withTime) {
    FileFacts facts;
    auto size = ftp.GetFileSize(path);
    if (!size) {
        if (size.error().isNetwork())
            return size.error();
        return facts;  // refused: the server has no such file
    }
    facts.exists = true;
    facts.size = size.value();
    if (withTime && ftp.hasFeature("MDTM")) {
        auto text = ftp.GetFileModifiedTime(path);
        if (text)
            facts.modified = ParseMdtmSeconds(text.value());
        else if (text.error().isNetwork())
            return text.error();
    }
    return facts;
}

myutils::Result<std::string> taskMgr::freeTargetName(myftp::Ftp& ftp, const subTask& sub,
                                                     const Task& task) {
    const bool download = sub.Type == kTaskDownloadFile;
    const auto [folder, name] = SplitPath(download ? sub.Local : sub.Remote);
    const std::string localFolder = SplitPath(sub.Local).first;
    for (int n = 1; n <= kMaxRenameAttempts; ++n) {
        const std::string candidate = NumberedName(name, n);
        const std::string path = folder + candidate;
        bool taken = false;
        if (download) {
            taken = myfile::Exists(path);
        } else {
            // A file of the same folder upload that has this name will be sent under it.
            taken = task.Type == kTaskUploadFolder && myfile::Exists(localFolder + candidate);
            if (!taken) {
                auto facts = remoteFacts(ftp, path, false);
                if (!facts)
                    return facts.error();
                taken = facts.value().exists;
            }
        }
        if (!taken)
            return path;
    }
    return Error("no free name for " + folder + name + " after " +
                 std::to_string(kMaxRenameAttempts) + " attempts");
}

bool taskMgr::remoteIsPrefix(myftp::Ftp& ftp, const subTask& sub, int64_t size) {
    const auto algorithm = ftp.ServerHashAlgorithm();
    if (!algorithm)
        return true;  // without a hash of the range the size is all there is to go by
    auto remote = ftp.RemoteHash(sub.Remote, *algorithm, myftp::ByteRange{0, size});
    if (!remote) {
        // Unproven is not a prefix: continuing other bytes would corrupt the file.
        _context.Logger->LogDebug("No hash of the start of " + sub.Remote + ": " +
                                  remote.error().text());
        return false;
    }
    myutils::Hasher local(*algorithm);
    myfile::UniqueFd fd(::open(sub.Local.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || !local.UpdateFromFile(fd.get(), size))
        return false;
    return local.HexDigest() == remote.value();
}

myutils::Result<taskMgr::TargetPlan> taskMgr::planTarget(myftp::Ftp& ftp, subTask& sub,
                                                         const Task& task) {
    TargetPlan plan;
    if (task.Rule == RAVLIN_EXISTING_OVERWRITE)
        return plan;
    const bool download = sub.Type == kTaskDownloadFile;
    const std::string shown = download ? sub.Local : sub.Remote;
    const bool needsTime = task.Rule == RAVLIN_EXISTING_OVERWRITE_IF_NEWER;
    const bool needsSize = task.Rule == RAVLIN_EXISTING_RESUME ||
                           task.Rule == RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS;
    FileFacts source;
    FileFacts target;
    if (download) {
        // The local target is a stat away; the remote file is asked about only when the
        // target exists and the rule needs what the listing did not tell.
        target = LocalFacts(sub.Local);
        source.exists = true;
        if (sub.SizeKnown || sub.TotalSize > 0)
            source.size = sub.TotalSize;
        source.modified = sub.RemoteModified;
        if (target.exists && ((needsSize && source.size < 0) || (needsTime && !source.modified))) {
            auto facts = remoteFacts(ftp, sub.Remote, needsTime && !source.modified);
            if (!facts)
                return facts.error();
            if (source.size < 0 && facts.value().exists) {
                source.size = facts.value().size;
                sub.TotalSize = source.size;
                sub.SizeKnown = true;
            }
            if (!source.modified)
                source.modified = facts.value().modified;
        }
    } else {
        source = LocalFacts(sub.Local);
        if (sub.Target) {
            target = *sub.Target;
        } else {
            auto facts = remoteFacts(ftp, sub.Remote, needsTime);
            if (!facts)
                return facts.error();
            target = facts.value();
        }
    }

    std::string decided;
    switch (Decide(task.Rule, source, target)) {
        case Decision::kSend:
            decided = target.exists ? "replace the target" : "send";
            break;
        case Decision::kKeep:
            plan.keep = true;
            decided = "keep the target";
            break;
        case Decision::kRename: {
            auto path = freeTargetName(ftp, sub, task);
            if (!path)
                return path.error();
            decided = "send as " + path.value();
            (download ? sub.Local : sub.Remote) = std::move(path).value();
            break;
        }
        case Decision::kContinue:
            if (download && !ftp.hasFeature("REST STREAM")) {
                decided = "replace the target: the server cannot continue it";
            } else if (!remoteIsPrefix(ftp, sub, target.size)) {
                decided = "replace the target: it is not a part of the file";
            } else {
                plan.adoptTarget = download;
                plan.startPos = target.size;
                decided = "continue from " + std::to_string(plan.startPos);
            }
            break;
    }
    _context.Logger->LogDebug("Existing target rule " + std::string(RuleName(task.Rule)) + " for " +
                              shown + " (source " + Described(source) + ", target " +
                              Described(target) + "): " + decided);
    return plan;
}

namespace {

// What a transfer check that found a difference fails with.
Error VerificationFailed(std::string_view what, const std::string& remote,
                         const std::string& server, const std::string& here) {
    return Error("verification failed: " + std::string(what) + " of " + remote + " is " + server +
                 " on the server, " + here + " here")
        .withCause(myutils::ErrorCause::kVerificationFailed);
}

}  // namespace

taskMgr::VerificationScope::~VerificationScope() {
    _ftp->OnVerify = nullptr;
    _ftp->SetTransferHash(std::nullopt);
}

std::unique_ptr<taskMgr::VerificationScope> taskMgr::verifyTransfers(myftp::Ftp& ftp,
                                                                     const subTask& sub, Task& task,
                                                                     bool download) {
    if (!_context.Entry->VerifyTransfers)
        return nullptr;
    // Chosen before the transfer, so that only the digest the server will be asked for is
    // computed while the data flows.
    const auto algorithm = ftp.ServerHashAlgorithm();
    ftp.SetTransferHash(algorithm);
    ftp.OnVerify = [this, &sub, &task, download, algorithm](myftp::Ftp& running,
                                                            const std::string& localData, int) {
        return verifyTransfer(running, sub, task, localData, download, algorithm);
    };
    return std::make_unique<VerificationScope>(&ftp);
}

myutils::Status taskMgr::verifyTransfer(myftp::Ftp& ftp, const subTask& sub, Task& task,
                                        const std::string& localData, bool download,
                                        std::optional<myutils::HashAlgorithm> algorithm) {
    auto mismatch = [&](const Error& error) -> myutils::Status {
        if (download)
            RemovePartialDownload(sub.Local);  // wrong data, of no use to a resume either
        return error;
    };
    const std::string digest = ftp.TransferDigest();
    if (algorithm && !digest.empty()) {
        const std::string_view name = myutils::HashAlgorithmName(*algorithm);
        auto remote = ftp.RemoteHash(sub.Remote, *algorithm);
        if (remote && remote.value() != digest)
            return mismatch(VerificationFailed(name, sub.Remote, remote.value(), digest));
        if (remote) {
            task.NoteVerification(name);
            return {};
        }
        if (remote.error().isNetwork() || remote.error().isCancelled())
            return remote.error();
        // Some servers hash no empty file, or refuse one file: its size is still a check.
        _context.Logger->LogInfo("The server's " + std::string(name) + " of " + sub.Remote +
                                 " is not known (" + remote.error().text() +
                                 "); checking its size");
    }
    auto sized = verifySize(ftp, sub, localData, download);
    if (!sized && sized.error().cause() == myutils::ErrorCause::kVerificationFailed)
        return mismatch(sized.error());
    if (!sized)
        return sized.error();
    task.NoteVerification(sized.value());
    return {};
}

myutils::Result<std::string> taskMgr::verifySize(myftp::Ftp& ftp, const subTask& sub,
                                                 const std::string& localData, bool download) {
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(localData, ec);
    const auto localSize = regular ? std::filesystem::file_size(localData, ec) : 0;
    if (!regular || ec)
        return std::string();  // a device or pipe keeps nothing to measure
    const auto here = static_cast<int64_t>(localSize);
    if (download) {
        // The size the download went by: the listing's, or the server's answer to SIZE.
        const int64_t expected = ftp.DownloadSize();
        if (expected < 0)
            return std::string();
        if (expected != here)
            return VerificationFailed("size", sub.Remote, std::to_string(expected),
                                      std::to_string(here));
        return std::string("size");
    }
    if (!ftp.hasFeature("SIZE"))
        return std::string();
    auto server = ftp.GetFileSize(sub.Remote);
    if (!server && (server.error().isNetwork() || server.error().isCancelled()))
        return server.error();
    if (!server)
        return std::string();
    if (server.value() != here)
        return VerificationFailed("size", sub.Remote, std::to_string(server.value()),
                                  std::to_string(here));
    if (ftp.PreserveFileTime && ftp.hasFeature("MDTM")) {
        auto text = ftp.GetFileModifiedTime(sub.Remote);
        if (!text && (text.error().isNetwork() || text.error().isCancelled()))
            return text.error();
        const int64_t serverTime = text ? ParseMdtmSeconds(text.value()).value_or(-1) : -1;
        const auto localTime = myfile::GetFileMTime(localData);
        if (serverTime >= 0 && localTime) {
            const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                        localTime.value().time_since_epoch())
                                        .count();
            if (serverTime != seconds) {
                return VerificationFailed("the modification time", sub.Remote,
                                          std::to_string(serverTime), std::to_string(seconds));
            }
        }
    }
    return std::string("size");
}

void taskMgr::DoExecute(myftp::Ftp& ftp, subTask& sub, std::stop_token token,
                        const std::function<void()>& ending) {
    auto task = sub.PTask.lock();
    if (!task)
        return;
    if (sub.Type == kTaskUploadFile && !sub.SizeKnown) {
        // Known at once, so that the task's bytes to move are from its first update on.
        sub.TotalSize = std::max<int64_t>(0, myfile::Size(sub.Local));
        sub.SizeKnown = true;
    }
    sub.onProgress(kReportStarted, 0);
    sub.State = SubTaskState::kRunning;
    int64_t done = 0;
    myutils::Status result;
    switch (sub.Type) {
        case kTaskDownloadFile:
        case kTaskUploadFile: {
            const bool download = sub.Type == kTaskDownloadFile;
            auto plan = planTarget(ftp, sub, *task);
            if (!plan) {
                result = plan.error();
                break;
            }
            if (plan.value().keep) {
                sub.Kept = true;
                break;
            }
            const bool adopted = plan.value().adoptTarget;
            if (adopted) {
                // The target is continued where it ends, as the partial file it now is: it
                // replaces the target again once complete.
                std::error_code moved;
                std::filesystem::rename(sub.Local, myftp::PartialDownloadPath(sub.Local), moved);
                if (moved) {
                    result = Error("rename " + sub.Local + ": " + moved.message());
                    break;
                }
            }
            if (download) {
                ftp.SetOverwrite(true);
                if (sub.TotalSize > 0)
                    ftp.SetDownloadFileSize(sub.TotalSize);
            }
            ftp.OnTrans = [&](myftp::Ftp&, const std::string&, std::string_view piece,
                              int64_t position, int64_t totalSize, int) {
                const auto n = static_cast<int64_t>(piece.size());
                if (download)
                    task->updateDownloadSpeed(n);
                else
                    task->updateUploadSpeed(n);
                sub.TotalSize = totalSize;
                done = position;
                sub.onProgress(kReportAdvanced, position);
            };
            RemoteStamp stamp;
            const int64_t startPos =
                download ? downloadStart(ftp, sub, stamp, adopted) : plan.value().startPos;
            // Written before the first byte: a program that is killed leaves a partial file
            // that the next download can still tell is a part of this remote file.
            if (download) {
                ftp.OnTransStart = [&](myftp::Ftp& running, const std::string&, int) {
                    if (stamp.size < 0)
                        stamp.size = running.DownloadSize();
                    if (stamp.size > 0 && (stamp.modified || !running.hasFeature("MDTM")) &&
                        running.hasFeature("REST STREAM"))
                        (void)WritePartialStamp(sub.Local, stamp);
                };
            }
            ftp.SetStartPos(startPos);
            const auto verifying = verifyTransfers(ftp, sub, *task, download);
            result = _runner.Run(ftp, download ? SessionOp::kDownload : SessionOp::kUpload,
                                 {.remote = sub.Remote, .local = sub.Local}, token);
            if (!download && !result && startPos > 0 && !ftp.hasFeature("REST STREAM") &&
                !result.error().isNetwork() && !task->Canceled() &&
                NotImplemented(result.error().replyCode())) {
                // Without REST for STOR the upload was to continue with APPE, which this server
                // does not take either: the file is sent again whole.
                _context.Logger->LogDebug(
                    "The server cannot continue the upload: send again whole " + sub.Local);
                ftp.SetStartPos(0);
                result = _runner.Run(ftp, SessionOp::kUpload,
                                     {.remote = sub.Remote, .local = sub.Local}, token);
            }
            if (download && result)
                RemovePartialStamp(sub.Local);
            else if (download)
                settlePartialDownload(ftp, sub, *task, std::move(stamp), startPos, result.error(),
                                      adopted);
            // A cancel whose abort came too late to stop the transfer still cancels the task.
            if (result && task->Canceled())
                result = Error("canceled");
            ftp.OnTrans = nullptr;
            ftp.OnTransStart = nullptr;
            if (download)
                ftp.SetDownloadFileSize(-1);
            break;
        }
        case kTaskDelete: {
            executeDelete(ftp, sub, token, ending);
            return;
        }
        default:
            result = Error("unknown task type: " + std::to_string(sub.Type));
            break;
    }
    ending();
    if (!result) {
        sub.onProgress(kReportEnded, done, &result.error());
    } else {
        sub.onProgress(kReportEnded, done);
    }
}

void taskMgr::executeDelete(myftp::Ftp& ftp, subTask& sub, std::stop_token token,
                            const std::function<void()>& ending) {
    auto task = sub.PTask.lock();
    int64_t done = 0;
    auto fail = [&](const Error& error) {
        ending();
        sub.onProgress(kReportEnded, done, &error);
    };

    std::vector<std::string> items{sub.Remote};
    std::deque<std::string> folders;
    if (sub.Remote.ends_with('/'))
        folders.push_back(sub.Remote);
    while (!folders.empty()) {
        const std::string folder = folders.front();
        folders.pop_front();
        if (task->Canceled())
            return fail(Error("canceled"));
        if (auto listed = _runner.Run(ftp, SessionOp::kList, {.remote = folder}, token); !listed) {
            return fail(listed.error());
        }
        for (const auto& entry : ftp.TakeFileEntries()) {
            if (namesSelfOrParent(entry))
                continue;
            // Joined with "..", a name could make the deletion leave the folder.
            if (!IsSafeEntryName(entry.Filename()))
                return fail(unsafeName(folder, entry.Filename()));
            std::string path = JoinPath(folder, entry.Filename());
            if (entry.IsDir()) {
                path += '/';
                folders.push_back(path);
            }
            items.push_back(std::move(path));
        }
    }
    sub.TotalSize = static_cast<int64_t>(items.size());
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (task->Canceled())
            return fail(Error("canceled"));
        const SessionOp op = it->ends_with('/') ? SessionOp::kRemoveDir : SessionOp::kDeleteFile;
        if (auto removed = _runner.Run(ftp, op, {.remote = *it}, token); !removed) {
            return fail(removed.error());
        }
        ++done;
        if (done < sub.TotalSize)
            sub.onProgress(kReportAdvanced, done);
    }
    ending();
    sub.onProgress(kReportEnded, done);
}

}  // namespace ravlin
