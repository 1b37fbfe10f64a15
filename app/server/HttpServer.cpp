#include "server/HttpServer.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "server/CertificateRoutes.h"
#include "server/OperationCatalogRoute.h"
#include "server/OperationRunRoute.h"
#include "server/RouteContext.h"
#include "server/ServiceRoutes.h"
#include "server/SubmissionJobRoutes.h"
#include "server/transport/BoundedReadServer.h"
#include "server/transport/RequestBodyReader.h"

namespace velk::server {

namespace {

constexpr const char* kHost = "127.0.0.1";

// The server whose listener or worker this thread is, if any.
thread_local const void* servingServer = nullptr;

// SO_REUSEADDR only: the library's default adds SO_REUSEPORT on Linux, which
// lets a second program listen on the same port unnoticed.
void reuseAddressOnly(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string exceptionDetail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

// Requests answered at once, each on a worker: runs, dialogs waiting for the
// user, slow peers in the middle of a request. Connections waiting for a
// request hold none. Workers are started as callers come, up to this many.
constexpr std::size_t kWorkerThreads = 32;

transport::BoundedReadServer::RequestLimits requestLimits(const ServerClocks& clocks) {
    const auto orDefault = [](std::chrono::milliseconds limit, std::chrono::milliseconds fallback) {
        return limit.count() > 0 ? limit : fallback;
    };
    return {orDefault(clocks.requestHeadLimit, ServerClocks::kRequestHeadLimit),
            orDefault(clocks.requestLimit, ServerClocks::kRequestLimit), HttpServer::kMaxBodyBytes};
}

time_t connectionIdleSeconds(const ServerClocks& clocks) {
    const std::chrono::seconds limit = clocks.connectionIdleLimit.count() > 0
                                           ? clocks.connectionIdleLimit
                                           : ServerClocks::kConnectionIdleLimit;
    return static_cast<time_t>(limit.count());
}

// The methods with routes; the library reads a body for some others too.
bool isRoutedMethod(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" || method == "PATCH" ||
           method == "DELETE" || method == "OPTIONS";
}

// A library handler that calls one handler of a route group.
template <class Routes>
httplib::Server::Handler on(const Routes& routes,
                            void (Routes::*handler)(const httplib::Request&, httplib::Response&) const) {
    return [&routes, handler](const httplib::Request& req, httplib::Response& res) {
        (routes.*handler)(req, res);
    };
}

// The handler for a request that may carry a body: the body is read here,
// bounded, and the handler sees it as the request's. A body past the limit
// is answered 413; its rest is never read, so the answer is the connection's
// last, and says so (BoundedReadServer).
httplib::Server::HandlerWithContentReader withBoundedBody(httplib::Server::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        std::string body;
        switch (transport::RequestBodyReader::read(req, reader, HttpServer::kMaxBodyBytes, body)) {
            case transport::RequestBodyReader::Outcome::Complete:
                break;
            case transport::RequestBodyReader::Outcome::TooLarge:
                res.status = 413;
                return;
            case transport::RequestBodyReader::Outcome::Broken:
                res.status = res.status >= 400 ? res.status : 400;
                return;
        }
        httplib::Request withBody = req;
        withBody.body = std::move(body);
        handler(withBody, res);
    };
}

// What the library answers a path no route of its method matches.
void answerNoRoute(const httplib::Request&, httplib::Response& res) {
    res.status = 404;
}

}  // namespace

struct HttpServer::Impl {
    // Kept for the server's lifetime; no route calls it.
    ui::UiConfirmer* confirmer;
    const int requestedPort;
    const time_t idleSeconds;

    transport::BoundedReadServer server;

    RouteContext context;
    ServiceRoutes serviceRoutes;
    OperationCatalogRoute catalogRoute{context};
    OperationRunRoute runRoute{context};
    CertificateRoutes certificateRoutes;
    SubmissionJobRoutes jobRoutes;

    std::thread listenerThread;
    std::atomic<bool> stopRequested{false};
    std::atomic<int> boundPort{0};
    // While another program holds the port: the listener waits between its
    // tries, and stop ends the wait.
    std::mutex portWaitMutex;
    std::condition_variable portWaitEnds;
    std::function<void()> onListening;  // under portWaitMutex
    // The listening socket as the library makes it; -1 before.
    socket_t listenerSocket = -1;
    bool started = false;
    std::mutex lifecycleMutex;  // start and the joining part of stop

    std::mutex helperMutex;
    std::thread stopHelper;

    Impl(core::VelkEngine* engine, core::infra::java::ZezizUrBridge* bridge, JobStore* jobStore,
         IFilePicker* filePicker, ui::UiConfirmer* confirmer, ISenderPicker* senderPicker, int port,
         ServerClocks clocks, std::function<void()> stopServer)
        : confirmer(confirmer),
          requestedPort(port),
          idleSeconds(connectionIdleSeconds(clocks)),
          server(requestLimits(clocks), kWorkerThreads),
          context(engine, jobStore, filePicker, senderPicker, std::move(clocks)),
          serviceRoutes(context, bridge, std::move(stopServer)),
          jobRoutes(jobStore) {}

    void configureServer() {
        server.set_default_headers({
            {"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Headers",
             "Content-Type, Authorization, X-Velk-Type-Id, X-Velk-Sender-Id, X-Velk-File-Path"},
            {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
        });
        server.set_socket_options([this](socket_t sock) {
            reuseAddressOnly(sock);
            listenerSocket = sock;
        });
        // The library writes an answer's head and body apart; without this
        // the body waits for the caller's delayed acknowledgement.
        server.set_tcp_nodelay(true);
        server.set_keep_alive_timeout(idleSeconds);
        // Bodies with a Content-Length; the others stop in withBoundedBody.
        server.set_payload_max_length(kMaxBodyBytes);
        server.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server.set_logger(
            [](const httplib::Request& req, const httplib::Response& res) { logAccess(req, res); });
        server.set_exception_handler(handleException);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            servingServer = this;
            if (!isRoutedMethod(req.method)) {
                // Answered before the library would read a body without
                // bound; one that has come with it ends the connection.
                res.status = 404;
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        registerRoutes();
    }

    // Every route that may receive a body reads it through withBoundedBody.
    // The library dispatches a POST, PUT and PATCH, and a DELETE with a
    // Content-Length, to these handlers first, so the paths without a route
    // get one here that reads the body as bounded and answers 404.
    void post(const char* pattern, httplib::Server::Handler handler) {
        server.Post(pattern, withBoundedBody(std::move(handler)));
    }
    void del(const char* pattern, const httplib::Server::Handler& handler) {
        server.Delete(pattern, handler);
        server.Delete(pattern, withBoundedBody(handler));
    }
    void answerNoRouteAfterBoundedBody() {
        server.Post(".*", withBoundedBody(answerNoRoute));
        server.Put(".*", withBoundedBody(answerNoRoute));
        server.Patch(".*", withBoundedBody(answerNoRoute));
        server.Delete(".*", withBoundedBody(answerNoRoute));
    }

    // In the order of the API's route table.
    void registerRoutes() {
        server.Get("/api/health", on(serviceRoutes, &ServiceRoutes::handleHealth));
        server.Get("/api/info", on(serviceRoutes, &ServiceRoutes::handleInfo));
        post("/api/shutdown", on(serviceRoutes, &ServiceRoutes::handleShutdown));
        server.Get("/api/operations", on(catalogRoute, &OperationCatalogRoute::handle));
        post("/api/pick-folder", on(serviceRoutes, &ServiceRoutes::handlePickFolder));
        post("/api/pick-file", on(serviceRoutes, &ServiceRoutes::handlePickFile));
        server.Get("/api/senders", on(serviceRoutes, &ServiceRoutes::handleListSenders));
        post("/api/v1/operations/([a-z0-9_]+)", on(runRoute, &OperationRunRoute::handle));
        server.Get("/api/certificates", on(certificateRoutes, &CertificateRoutes::handleListCertificates));
        post("/api/certificates/([^/]+)/select",
             on(certificateRoutes, &CertificateRoutes::handleSelectCertificate));
        post("/api/certificates/([^/]+)/pin", on(certificateRoutes, &CertificateRoutes::handleStorePin));
        del("/api/certificates/([^/]+)/pin", on(certificateRoutes, &CertificateRoutes::handleDeletePin));
        post("/api/validate", on(serviceRoutes, &ServiceRoutes::handleValidate));
        post("/api/submissions", on(jobRoutes, &SubmissionJobRoutes::handleCreateSubmission));
        server.Get("/api/submissions", on(jobRoutes, &SubmissionJobRoutes::handleListSubmissions));
        server.Get("/api/submissions/([^/]+)", on(jobRoutes, &SubmissionJobRoutes::handleGetSubmission));
        del("/api/submissions/([^/]+)", on(jobRoutes, &SubmissionJobRoutes::handleCancelSubmission));
        server.Get("/api/submissions/([^/]+)/results",
                   on(jobRoutes, &SubmissionJobRoutes::handleGetSubmissionResults));
        answerNoRouteAfterBoundedBody();
    }

    static void logAccess(const httplib::Request& req, const httplib::Response& res) {
        if (req.path == "/api/health") {
            return;
        }
        // The path arrives percent-decoded: control bytes in it must not start
        // a new log line.
        std::string line = core::escapeControlBytes(req.method) + " " + core::escapeControlBytes(req.path) +
                           " -> " + std::to_string(res.status);
        if (const std::string type = req.get_header_value("X-Velk-Type-Id"); !type.empty()) {
            line += " [type=" + core::escapeControlBytes(type) + "]";
        }
        if (!req.remote_addr.empty()) {
            line += " from " + req.remote_addr;
        }
        core::logLine(core::LogLevel::Info, line);
    }

    static void handleException(const httplib::Request& req, httplib::Response& res,
                                std::exception_ptr error) {
        core::logLine(core::LogLevel::Error, "HTTP handler threw on " + core::escapeControlBytes(req.method) +
                                                 " " + core::escapeControlBytes(req.path) + ": " +
                                                 core::escapeControlBytes(exceptionDetail(error)));
        res.status = 500;
        res.set_content(R"({"error":"internal error"})", "application/json; charset=utf-8");
    }

    // Binds synchronously; -1 when the port cannot be had.
    int bind() {
        const int port = requestedPort == 0
                             ? server.bind_to_any_port(kHost)
                             : (server.bind_to_port(kHost, requestedPort) ? requestedPort : -1);
        if (port >= 0) {
            widenBacklog();
        }
        return port;
    }

    // The library listens with a backlog of 5: the connections a page opens
    // at once, or those that come while a busy machine has not yet run the
    // accept loop, overflow it, and each one dropped waits a second or more
    // for its retry, long enough to be closed unanswered. Listening again on
    // the bound socket only widens its queue.
    void widenBacklog() const {
        if (listenerSocket >= 0 && ::listen(listenerSocket, SOMAXCONN) != 0) {
            core::logLine(core::LogLevel::Warn,
                          std::string("HTTP keeps the short connection queue: ") + std::strerror(errno));
        }
    }

    // Written before the accept loop runs, so it never follows what a
    // caller logs once it has been answered.
    void logListening(int port) const {
        core::logLine(core::LogLevel::Info, "HTTP listening on 127.0.0.1:" + std::to_string(port));
    }

    void listen() {
        servingServer = this;
        server.serveAfterBind();
        core::logLine(core::LogLevel::Info, "HTTP listener exited");
    }

    // On the listener thread, while another program holds the port: tries it
    // again at a modest pace, and listens once it is had. Ends at stop.
    void listenOnceFree() {
        servingServer = this;
        std::function<void()> told;
        {
            std::unique_lock lock(portWaitMutex);
            int bound = -1;
            while (bound < 0) {
                if (portWaitEnds.wait_for(lock, HttpServer::kPortRetry,
                                          [this] { return stopRequested.load(); })) {
                    return;
                }
                bound = bind();
            }
            boundPort = bound;
            told = onListening;
        }
        logListening(boundPort);
        if (told) {
            told();
        }
        listen();
    }

    void endPortWait() {
        {
            // Taken, so that a listener about to wait sees stopRequested.
            std::lock_guard lock(portWaitMutex);
        }
        portWaitEnds.notify_all();
    }

    void stopAndJoin() {
        std::lock_guard lock(lifecycleMutex);
        if (listenerThread.joinable()) {
            listenerThread.join();
        }
    }
};

HttpServer::HttpServer(core::VelkEngine* engine, core::infra::java::ZezizUrBridge* bridge, JobStore* jobStore,
                       IFilePicker* filePicker, ui::UiConfirmer* confirmer, ISenderPicker* senderPicker,
                       int port, ServerClocks clocks)
    : impl_(std::make_unique<Impl>(engine, bridge, jobStore, filePicker, confirmer, senderPicker, port,
                                   std::move(clocks), [this] { stop(); })) {}

HttpServer::~HttpServer() {
    stop();
    std::thread helper;
    {
        std::lock_guard lock(impl_->helperMutex);
        helper = std::move(impl_->stopHelper);
    }
    if (helper.joinable()) {
        helper.join();
    }
}

void HttpServer::setOnNeedsSettings(std::function<void()> callback) {
    impl_->context.setOnNeedsSettings(std::move(callback));
}

void HttpServer::setOnRequesterHeld(std::function<void(const HoldNotice&)> callback) {
    impl_->context.setOnRequesterHeld(std::move(callback));
}

void HttpServer::setNobodyToAsk() {
    impl_->context.setNobodyToAsk();
}

void HttpServer::letThrough(const std::string& site) {
    impl_->context.letThrough(site);
}

std::vector<HoldNotice> HttpServer::heldSites(std::size_t limit) const {
    std::vector<HoldNotice> held;
    for (DialogGate::Notice& notice : impl_->context.heldSites(limit)) {
        held.push_back(
            HoldNotice{std::move(notice.requester), notice.hold, notice.timeLeft, std::move(notice.site)});
    }
    return held;
}

bool HttpServer::start() {
    std::lock_guard lock(impl_->lifecycleMutex);
    if (impl_->started || impl_->stopRequested) {
        return false;
    }
    impl_->started = true;
    impl_->context.markStarted();
    impl_->configureServer();

    const int bound = impl_->bind();
    if (bound < 0) {
        const std::string address = "127.0.0.1:" + std::to_string(impl_->requestedPort);
        core::logLine(core::LogLevel::Error,
                      "HTTP cannot listen on " + address + " (port in use or binding refused)");
        core::logLine(core::LogLevel::Info, "HTTP will listen on " + address +
                                                " once it is free (tried every " +
                                                std::to_string(kPortRetry.count()) + " s)");
        impl_->listenerThread = std::thread([impl = impl_.get()] { impl->listenOnceFree(); });
        return false;
    }
    impl_->boundPort = bound;
    // Written before start returns, so it never follows what a caller logs
    // next; connections wait in the bound socket's queue until the loop runs.
    impl_->logListening(bound);
    impl_->listenerThread = std::thread([impl = impl_.get()] { impl->listen(); });
    return true;
}

void HttpServer::setOnListening(std::function<void()> callback) {
    std::lock_guard lock(impl_->portWaitMutex);
    impl_->onListening = std::move(callback);
}

void HttpServer::stop() {
    impl_->stopRequested = true;
    impl_->endPortWait();
    impl_->context.requestStop();
    // The accept loop ends, and connections still waiting for a request or
    // its bytes are closed, so the joining below waits only for requests
    // being answered.
    impl_->server.stopServing();
    if (servingServer == impl_.get()) {
        // Joining the listener from here would wait for this very request.
        std::lock_guard lock(impl_->helperMutex);
        if (!impl_->stopHelper.joinable()) {
            impl_->stopHelper = std::thread([impl = impl_.get()] { impl->stopAndJoin(); });
        }
        return;
    }
    impl_->stopAndJoin();
}

int HttpServer::port() const {
    const int bound = impl_->boundPort.load();
    return bound != 0 ? bound : impl_->requestedPort;
}

bool HttpServer::listening() const {
    return impl_->boundPort.load() != 0;
}

}  // namespace velk::server
