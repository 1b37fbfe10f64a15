/*
 * Runs the HTTP server in-process on a port the system picks, with an engine that takes ownership
 * of an in-memory settings store, and turns each client call into an Answer. The constructor
 * builds the store, then the engine, then the server. It hands the server clocks that read the
 * public atomics wallSeconds and steadyNs on every call, so a test moves time by writing to them.
 * Each request opens a new httplib client to port(). The destructor stops the server before
 * destroying it, and shuts the engine down last.
 */
#include "server_http/ServerHarness.h"

#include <memory>
#include <stdexcept>

#include "support/PollUntil.h"

namespace velk::test {

namespace {

// A request that got no response leaves status 0 and an empty body, so callers can tell a missing
// answer apart from any HTTP status.
Answer toAnswer(const httplib::Result& result) {
    Answer answer;
    if (result) {
        answer.status = result->status;
        answer.body = result->body;
        answer.headers = result->headers;
    }
    return answer;
}

// The library's 5 s read limit would fail a request that a busy machine is
// merely slow to answer; only a hang may fail a test.
std::unique_ptr<httplib::Client> client(int port) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(kPollDeadline);
    client->set_read_timeout(kPollDeadline);
    client->set_write_timeout(kPollDeadline);
    return client;
}

}  // namespace

std::string Answer::error() const {
    // Parsing does not throw here, so a body that is not JSON gives a value that is not an object,
    // and the fallback text quoting the raw body is returned.
    const core::json value = core::json::parse(body, nullptr, false);
    return value.is_object() && value.contains("error") && value["error"].is_string()
               ? value["error"].get<std::string>()
               : "<no error in: " + body + ">";
}

std::string Answer::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

ServerHarness::ServerHarness(Options options) {
    auto store = std::make_unique<InMemorySettings>();
    // The pointer is taken before the move, since after the move the unique_ptr is empty;
    // settings() and addSenders write through it.
    settings_ = store.get();
    engine_ = std::make_unique<core::VelkEngine>(std::move(store));
    if (options.initialiseEngine) {
        engine_->initialise();
    }
    // The lambdas capture this, so every time the server reads a clock it sees the current value
    // of the harness's atomics.
    server::ServerClocks clocks{
        [this] { return wallSeconds.load(); }, [this] { return steadyNs.load(); }, options.dialogTimeLimit,
        std::move(options.dialogTimeUp),       options.requestHeadLimit,           options.requestLimit};
    // This is set after construction because the brace list above ends at requestLimit.
    clocks.connectionIdleLimit = options.connectionIdleLimit;
    // Port 0 asks the system for a free port, and port() reports the one bound after start.
    server_ = std::make_unique<server::HttpServer>(engine_.get(), options.bridge, &jobs_, options.filePicker,
                                                   nullptr, options.senderPicker, 0, std::move(clocks));
    server_->setOnNeedsSettings([this] {
        ++needsSettingsCalls;
        if (needsSettingsAction) {
            needsSettingsAction();
        }
    });
    // A throw here ends the constructor, so the destructor never runs and the members are released
    // by their own destructors.
    if (!server_->start()) {
        throw std::runtime_error("the server did not start");
    }
}

ServerHarness::~ServerHarness() {
    // The server is stopped and destroyed first, so no request thread can still be using the
    // engine when it shuts down.
    server_->stop();
    server_.reset();
    engine_->shutdown();
}

void ServerHarness::addSenders(const std::vector<std::string>& ids, const std::string& activeId) {
    for (const auto& id : ids) {
        settings_->upsertSender(testSender(id));
    }
    settings_->setActiveSender(activeId);
}

Answer ServerHarness::get(const std::string& path, const httplib::Headers& headers) {
    // A fresh client is made for each call, so no connection is reused between requests.
    return toAnswer(client(port())->Get(path.c_str(), headers));
}

Answer ServerHarness::post(const std::string& path, const std::string& body,
                           const httplib::Headers& headers) {
    return toAnswer(client(port())->Post(path.c_str(), headers, body, "application/json"));
}

Answer ServerHarness::options(const std::string& path) {
    return toAnswer(client(port())->Options(path.c_str()));
}

Answer ServerHarness::del(const std::string& path) {
    return toAnswer(client(port())->Delete(path.c_str()));
}

}  // namespace velk::test
