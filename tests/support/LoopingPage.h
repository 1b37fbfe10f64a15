#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace velk::test {

// A page of another site that sends one run again the moment it has its
// answer, on one kept-open connection, until told to stop: the tab that
// would keep the agent's one dialog for itself. It counts the user's
// declines, the refusals that another dialog is open and those that a hold
// keeps it from its dialog (the last such text kept); after a refusal it
// pauses a millisecond to spare the machine, after a decline it asks at
// once.
class LoopingPage {
public:
    struct Request {
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::string contentType;
        // When given, each request carries the next of these as its Origin,
        // from the first on: the page's frames on many subdomains.
        std::vector<std::string> originsInTurn = {};
    };

    // readLimit: only a hang should reach it, the dialog's own limit comes
    // first.
    LoopingPage(int port, Request request, std::chrono::seconds readLimit)
        : thread_([this, port, request = std::move(request), readLimit] { run(port, request, readLimit); }) {}
    ~LoopingPage() { finish(); }
    LoopingPage(const LoopingPage&) = delete;
    LoopingPage& operator=(const LoopingPage&) = delete;

    // Stops after the answer it waits for.
    void finish() {
        stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The same without waiting for that answer (which may be a dialog's).
    void stop() { stop_ = true; }

    int answers() const { return answers_; }
    int declined() const { return declined_; }
    int busy() const { return busy_; }
    int held() const { return held_; }
    // The Origin of the request it waits on (the one a dialog shown for the
    // page names); the fixed headers' own when it names none in turn.
    std::string origin() const {
        std::lock_guard lock(mutex_);
        return origin_;
    }
    // Its answers in order, like runs of the same answer counted: "D2 H540
    // D1" for two declines, 540 refusals for the hold, one decline ('D'
    // declined, 'B' busy, 'H' held back, '?' anything else). The first
    // thousand runs.
    std::string history() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& [kind, count] : runs_) {
            text += (text.empty() ? "" : " ") + std::string(1, kind) + std::to_string(count);
        }
        return text;
    }
    // The text of the last refusal for a hold; empty when none came.
    std::string lastHeld() const {
        std::lock_guard lock(mutex_);
        return lastHeld_;
    }
    // The last answer that was neither, as "status body"; empty when none.
    std::string unexpected() const {
        std::lock_guard lock(mutex_);
        return unexpected_;
    }

private:
    static nlohmann::json refusal(const char* message) {
        return {{"success", false}, {"errorMessage", message}};
    }

    void run(int port, const Request& request, std::chrono::seconds readLimit) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_connection_timeout(5);
        client.set_read_timeout(readLimit);
        const nlohmann::json declined = refusal("Операцията е отказана от потребителя.");
        const nlohmann::json busy =
            refusal("Друга операция очаква потвърждение в агента. Отговорете на нея и опитайте отново.");

        // Bounded, should the test never tell it to stop.
        for (int sent = 0; sent < 1'000'000 && !stop_; ++sent) {
            httplib::Headers headers = request.headers;
            if (!request.originsInTurn.empty()) {
                headers.erase("Origin");
                headers.emplace("Origin", request.originsInTurn[sent % request.originsInTurn.size()]);
            }
            {
                std::lock_guard lock(mutex_);
                const auto origin = headers.find("Origin");
                origin_ = origin != headers.end() ? origin->second : std::string();
            }
            const auto answer =
                client.Post(request.path.c_str(), headers, request.body, request.contentType.c_str());
            const nlohmann::json value = answer && answer->status == 200
                                             ? nlohmann::json::parse(answer->body, nullptr, false)
                                             : nlohmann::json();
            char kind = '?';
            if (value == declined) {
                kind = 'D';
                ++declined_;
            } else if (value == busy) {
                kind = 'B';
                ++busy_;
            } else if (const auto text = heldText(value)) {
                kind = 'H';
                ++held_;
                std::lock_guard lock(mutex_);
                lastHeld_ = *text;
            } else {
                std::lock_guard lock(mutex_);
                unexpected_ = answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
            }
            note(kind);
            ++answers_;
            if (kind == 'B' || kind == 'H') {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // The text of a refusal for a hold: "Заявката е отказана, защото "
    // its reason, then when to try again.
    static std::optional<std::string> heldText(const nlohmann::json& value) {
        static const std::string kStart = "Заявката е отказана, защото ";
        if (!value.is_object() || value.size() != 2 || value.value("success", true) ||
            !value.contains("errorMessage") || !value["errorMessage"].is_string()) {
            return std::nullopt;
        }
        std::string text = value["errorMessage"].get<std::string>();
        if (text.rfind(kStart, 0) != 0 || text.find(" Опитайте отново след ") == std::string::npos) {
            return std::nullopt;
        }
        return text;
    }

    void note(char kind) {
        std::lock_guard lock(mutex_);
        if (!runs_.empty() && runs_.back().first == kind) {
            ++runs_.back().second;
        } else if (runs_.size() < 1000) {
            runs_.emplace_back(kind, 1);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    std::atomic<int> declined_{0};
    std::atomic<int> busy_{0};
    std::atomic<int> held_{0};
    mutable std::mutex mutex_;
    std::string origin_;
    std::string unexpected_;
    std::string lastHeld_;
    std::vector<std::pair<char, int>> runs_;
    std::thread thread_;
};

}  // namespace velk::test
