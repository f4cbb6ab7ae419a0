#pragma once

#include <QRunnable>

class QThreadPool;

// A function of the form func(user, data) run once on a pool thread. Deleted by the pool after
// it ran.
class MyThreadItem : public QRunnable {
  public:
    using Function = void (*)(void* user, void* data);

    MyThreadItem(Function func, void* data, void* user);
    void run() override;

  private:
    Function _func;
    void* _data;
    void* _user;
};

// Runs functions on the process-wide Qt thread pool. Items not started yet when the pool
// object is destroyed are dropped.
class MyThreadPool {
  public:
    MyThreadPool();
    ~MyThreadPool();
    MyThreadPool(const MyThreadPool&) = delete;
    MyThreadPool& operator=(const MyThreadPool&) = delete;

    // Queues func(user, data); returns at once. data is handed to func, which owns it.
    void start(MyThreadItem::Function func, void* data, void* user);

  private:
    QThreadPool* _pool;
};
