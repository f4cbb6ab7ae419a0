/*
 * Wraps a plain function and two pointers in a self-deleting QRunnable and queues it on Qt's
 * global pool.
 */
#include "shell/MyThreadPool.h"

#include <QThreadPool>

MyThreadItem::MyThreadItem(Function func, void* data, void* user)
    : _func(func), _data(data), _user(user) {
    setAutoDelete(true);
}

void MyThreadItem::run() {
    _func(_user, _data);
}

MyThreadPool::MyThreadPool() : _pool(QThreadPool::globalInstance()) {}

MyThreadPool::~MyThreadPool() {
    // clear drops only items not yet started; running ones finish.
    _pool->clear();
}

void MyThreadPool::start(MyThreadItem::Function func, void* data, void* user) {
    _pool->start(new MyThreadItem(func, data, user));
}
