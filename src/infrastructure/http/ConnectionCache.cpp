#include "infrastructure/http/ConnectionCache.h"

namespace velk::core::infra::http {

ConnectionCache::ConnectionCache(CURL* handle) : handle_(handle) {
    open();
}

ConnectionCache::~ConnectionCache() {
    curl_share_cleanup(share_);
}

void ConnectionCache::open() {
    share_ = curl_share_init();
    // Without a share the handle keeps its connections in its own cache:
    // nothing is lost but closing them at once.
    if (share_ != nullptr &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        curl_share_cleanup(share_);
        share_ = nullptr;
    }
    if (share_ != nullptr) {
        curl_easy_setopt(handle_, CURLOPT_SHARE, share_);
    }
}

void ConnectionCache::closeAll() {
    // A share in use cannot be cleaned up: the handle lets go of it first.
    curl_easy_setopt(handle_, CURLOPT_SHARE, nullptr);
    curl_share_cleanup(share_);
    open();
}

}  // namespace velk::core::infra::http
