#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>
#include <exception>
#include <type_traits>

namespace zentrika::agent {

// Runs `work` on `pool`; its result, or the exception it throws, lands in the returned future.
template <class Work>
auto RunOnPool(QThreadPool& pool, Work work) -> QFuture<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    return QtConcurrent::run(&pool, [work = std::move(work)](QPromise<Result>& promise) mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                promise.addResult(work());
            }
        } catch (...) {
            promise.setException(std::current_exception());
        }
    });
}

}  // namespace zentrika::agent
