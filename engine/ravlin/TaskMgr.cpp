#include "ravlin/TaskMgr.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "myutils/Clock.h"
#include "myutils/GenID.h"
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

Error unsafeName(const std::string& folder, const std::string& name) {
    std::string shown;
    for (char c : name)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return Error("refused the unsafe name \"" + shown + "\" in the folder \"" + folder + "\"");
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

Task::Task(taskMgr& mgr, std::string sessionName, int type, std::string local, std::string remote)
    : Id(myutils::GenID()),
      Type(type),
      LocalPath(std::move(local)),
      RemotePath(std::move(remote)),
      SessionName(std::move(sessionName)),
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

    if (code == kReportStarted)
        return;
    if (!error)
        countPercent(progress, code, total);
    else if (_error.empty())
        _error = error->text();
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
    update.State = static_cast<int64_t>(_state);
    update.StartTime = _startTime;
    update.EndTime = _endTime;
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

std::string taskMgr::addNewTask(int type, const std::string& local, const std::string& remote) {
    auto sub = std::make_shared<subTask>();
    sub->Id = myutils::GenID();
    sub->Type = type;
    sub->Local = local;
    sub->Remote = remote;
    sub->SetShare(100.0);

    auto task = std::make_shared<Task>(*this, _context.Name, type, local, remote);
    sub->PTask = task;
    task->AddSubTask(sub);
    task->Enlist(_tasks);
    _context.Logger->LogDebug("Add new tasks {id=" + sub->Id + ", op=" + std::to_string(type) +
                              ", local=" + local + ", remote=" + remote + "}");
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
    const double share = task->TakeShare(*sub, entries.size());
    auto folder = std::make_shared<PendingFolder>();
    folder->local = sub->Local;
    folder->remote = sub->Remote;
    folder->share = entries.empty() ? 0 : share / static_cast<double>(entries.size());
    for (auto& entry : entries) {
        if (task->Ended())
            break;
        PendingEntry pending;
        pending.folder = folder;
        pending.name = std::move(entry.name);
        pending.type = entry.folder ? kTaskUploadFolder : kTaskUploadFile;
        pending.size = entry.size;
        task->AddPending(std::move(pending));
    }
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

int64_t taskMgr::downloadStart(myftp::Ftp& ftp, const subTask& sub, RemoteStamp& stamp) {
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
                                    const myutils::Error& failure) {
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

void taskMgr::DoExecute(myftp::Ftp& ftp, subTask& sub, std::stop_token token,
                        const std::function<void()>& ending) {
    auto task = sub.PTask.lock();
    if (!task)
        return;
    sub.onProgress(kReportStarted, 0);
    sub.State = SubTaskState::kRunning;
    int64_t done = 0;
    myutils::Status result;
    switch (sub.Type) {
        case kTaskDownloadFile:
        case kTaskUploadFile: {
            const bool download = sub.Type == kTaskDownloadFile;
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
            const int64_t startPos = download ? downloadStart(ftp, sub, stamp) : 0;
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
            result = _runner.Run(ftp, download ? SessionOp::kDownload : SessionOp::kUpload,
                                 {.remote = sub.Remote, .local = sub.Local}, token);
            if (download && result)
                RemovePartialStamp(sub.Local);
            else if (download)
                settlePartialDownload(ftp, sub, *task, std::move(stamp), startPos, result.error());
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
