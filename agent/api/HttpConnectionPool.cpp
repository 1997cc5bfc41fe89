#include "agent/api/HttpConnectionPool.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/Error.h"
#include "platform/ProcessHardening.h"

namespace zentrika::agent {

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Request and answer buffers hold passwords and tokens: the library wipes what it frees.
        const CURLcode initialised = curl_global_init_mem(
            CURL_GLOBAL_DEFAULT, [](std::size_t size) { return std::malloc(size); },
            &platform::WipingFree, &platform::WipingRealloc,
            [](const char* text) { return ::strdup(text); },
            [](std::size_t count, std::size_t size) { return std::calloc(count, size); });
        if (initialised != CURLE_OK) {
            throw Error(ErrorKind::HttpTransport, "The HTTP library could not be initialised.");
        }
    });
}

}  // namespace

// The TLS session and DNS caches shared by every handle of the pool; libcurl takes these
// locks around each use, from whichever thread runs a transfer.
struct HttpConnectionPool::Share {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }

    Share() {
        handle = curl_share_init();
        if (handle == nullptr) {
            throw Error(ErrorKind::HttpTransport, "The HTTP client could not be created.");
        }
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        // Never CURL_LOCK_DATA_CONNECT: a connection cache shared between threads is not
        // supported by libcurl. Each handle keeps its own connections instead.
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Share() { curl_share_cleanup(handle); }
};

HttpConnectionPool& HttpConnectionPool::Shared() {
    // Never destroyed: operations still running while the process exits may hold handles.
    static HttpConnectionPool* const pool = new HttpConnectionPool();
    return *pool;
}

HttpConnectionPool::HttpConnectionPool(std::size_t maxIdleHandles) : maxIdle_(maxIdleHandles) {
    GlobalInit();
    share_ = std::make_unique<Share>();
}

HttpConnectionPool::~HttpConnectionPool() {
    CloseIdle();
}

namespace {
void Close(HttpConnectionPool::Handles handles) noexcept {
    if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
    if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
}
}  // namespace

HttpConnectionPool::Handles HttpConnectionPool::Acquire() {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            const Handles handles = idle_.back();
            idle_.pop_back();
            return handles;
        }
    }
    Handles handles{curl_easy_init(), curl_multi_init()};
    if (handles.easy == nullptr || handles.multi == nullptr) {
        Close(handles);
        throw Error(ErrorKind::HttpTransport, "The HTTP client could not be created.");
    }
    // A reset keeps the share, so it is set once per handle.
    curl_easy_setopt(handles.easy, CURLOPT_SHARE, share_->handle);
    return handles;
}

void HttpConnectionPool::Release(Handles handles) noexcept {
    if (handles.easy == nullptr) return;
    // Forget every option of the operation (headers, buffers, callbacks); connections, the
    // TLS session cache and the share stay.
    curl_easy_reset(handles.easy);
    {
        const std::lock_guard lock(mutex_);
        if (idle_.size() < maxIdle_) {
            idle_.push_back(handles);
            return;
        }
    }
    Close(handles);
}

void HttpConnectionPool::CloseIdle() noexcept {
    std::vector<Handles> closing;
    {
        const std::lock_guard lock(mutex_);
        closing.swap(idle_);
    }
    for (const Handles& handles : closing) Close(handles);
}

std::size_t HttpConnectionPool::IdleCount() const {
    const std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace zentrika::agent
