#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infrastructure/signing/CertificateInfo.h"

namespace velk::signing {
class ISigner;
}

namespace velk::ui {

// The windows' calls into the signer, made off the GUI thread: a card's
// driver may take long or not answer at all, and the window must stay usable
// meanwhile. Each call runs on a thread of its own and its answer comes back
// on the GUI thread, to a receiver that is still there: an answer whose
// receiver has gone (a closed dialog) is dropped. One listing at a time: a
// listing asked while one is in flight gets that one's answer. Lives on the
// GUI thread; its destructor waits for the calls in flight, which the signer
// bounds.
class SignerCalls : public QObject {
    Q_OBJECT

public:
    // What a listing gave: the certificates, or why there are none.
    struct Listing {
        std::vector<signing::CertificateInfo> certificates;
        bool failed = false;
        // The signer's words when it failed (UTF-8); its own Bulgarian ones
        // when the card reader does not answer.
        std::string error;
        bool readerNotAnswering = false;
    };
    using ListingDone = std::function<void(const Listing&)>;

    // signer is not owned and must outlive this object; null lists nothing.
    explicit SignerCalls(signing::ISigner* signer, QObject* parent = nullptr);
    ~SignerCalls() override;
    SignerCalls(const SignerCalls&) = delete;
    SignerCalls& operator=(const SignerCalls&) = delete;

    // The signer's certificates for done, on the GUI thread, unless receiver
    // has gone by then.
    void list(QObject* receiver, ListingDone done);
    // What the last listing that went through gave (nothing before one
    // has): the names stay known while the card reader does not answer. GUI
    // thread only.
    const std::vector<signing::CertificateInfo>& lastListing() const { return lastListing_; }
    // The certificate with this id in it.
    std::optional<signing::CertificateInfo> lastListed(const std::string& id) const;

    // Runs work with the signer off the GUI thread; done gets its result on
    // the GUI thread unless receiver has gone by then; no result when work
    // threw. Without a signer, done gets no result at once.
    template <typename Result>
    void run(QObject* receiver, std::function<Result(signing::ISigner&)> work,
             std::function<void(std::optional<Result>)> done);

private:
    struct Waiter {
        QPointer<QObject> receiver;
        ListingDone done;
    };

    // Runs job on a thread of its own; then answer on the GUI thread.
    void start(std::function<void()> job, std::function<void()> answer);
    void finish(std::uint64_t id);

    signing::ISigner* signer_;
    // GUI thread only.
    std::vector<Waiter> listingWaiters_;
    bool listing_ = false;
    std::vector<signing::CertificateInfo> lastListing_;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::pair<std::thread, std::function<void()>>> calls_;
};

template <typename Result>
void SignerCalls::run(QObject* receiver, std::function<Result(signing::ISigner&)> work,
                      std::function<void(std::optional<Result>)> done) {
    if (signer_ == nullptr) {
        done(std::nullopt);
        return;
    }
    // Written by the job before it hands over, read only after.
    auto result = std::make_shared<std::optional<Result>>();
    start(
        [signer = signer_, work = std::move(work), result] {
            try {
                result->emplace(work(*signer));
            } catch (...) {
                result->reset();
            }
        },
        [guard = QPointer<QObject>(receiver), done = std::move(done), result] {
            if (!guard.isNull()) {
                done(std::move(*result));
            }
        });
}

}  // namespace velk::ui
