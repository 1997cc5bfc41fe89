#pragma once

// Awaits a QFuture from a coroutine on the UI thread and gives its result, its own exception,
// or an invalid-state error when it was cancelled without one (QFuture::result() on a
// cancelled future has no value to give).

#include <QFuture>
#include <QFutureWatcher>
#include <type_traits>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include "platform/Error.h"

namespace zentrika::ui {

inline constexpr const char* kOperationCancelled = "La operación fue cancelada.";

template <class T>
QCoro::Task<T> Await(QFuture<T> future) {
    if (!future.isFinished()) {
        QFutureWatcher<T> watcher;
        auto finished = qCoro(&watcher, &QFutureWatcherBase::finished);
        watcher.setFuture(future);
        co_await finished;
    }
    if constexpr (std::is_void_v<T>) {
        future.waitForFinished();  // rethrows the operation's own exception
        if (future.isCanceled()) throw Error::InvalidState(kOperationCancelled);
    } else {
        if (future.resultCount() > 0) co_return future.result();
        future.waitForFinished();
        throw Error::InvalidState(kOperationCancelled);
    }
}

}  // namespace zentrika::ui
