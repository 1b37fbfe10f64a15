#pragma once

#include <curl/curl.h>

namespace velk::core::infra::http {

// The connections a handle keeps between its transfers, in a cache of its
// own that can be closed at once. libcurl keeps a connection whose request
// met a socket the server had already reset ("Failed sending data to the
// peer") without reading what the server sent before the reset; closing the
// connection makes libcurl read what waits there (it looks for a
// close_notify), so the TLS callbacks see a fatal alert among it now, not at
// some later transfer.
class ConnectionCache {
public:
    explicit ConnectionCache(CURL* handle);
    // Closes what is still kept: the handle must be cleaned up before.
    ~ConnectionCache();
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    // Closes every connection kept; later transfers make new ones.
    void closeAll();

private:
    void open();

    CURL* handle_;
    CURLSH* share_ = nullptr;
};

}  // namespace velk::core::infra::http
