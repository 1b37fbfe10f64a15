/*
 * Runs signer work on a thread per call and hands each answer back on this object's thread. start
 * stores the thread and its answer under a new id; the thread then queues finish, which joins it,
 * removes the entry and runs the answer. list gathers its receivers behind one listing in flight
 * and keeps the last good result for lastListed. The destructor joins every thread still recorded
 * and never runs their answers.
 */
#include "ui/SignerCalls.h"

#include <QMetaObject>

#include <algorithm>
#include <exception>

#include "common/Logger.h"
#include "common/TextUtils.h"
#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"

namespace velk::ui {

SignerCalls::SignerCalls(signing::ISigner* signer, QObject* parent) : QObject(parent), signer_(signer) {}

SignerCalls::~SignerCalls() {
    // Their answers would find no one: only the threads are waited for.
    for (auto& [id, call] : calls_) {
        if (call.first.joinable()) {
            call.first.join();
        }
    }
}

void SignerCalls::list(QObject* receiver, ListingDone done) {
    listingWaiters_.push_back({QPointer<QObject>(receiver), std::move(done)});
    if (listing_) {
        return;  // the listing in flight answers this one too
    }
    listing_ = true;
    // The job fills this and the answer reads it, only after the queued hand-over.
    auto listing = std::make_shared<Listing>();
    start(
        [signer = signer_, listing] {
            // With no signer, the listing stays empty and is not marked failed, so waiters get an
            // empty list and lastListing_ becomes empty.
            if (signer == nullptr) {
                return;
            }
            try {
                listing->certificates = signer->listCertificates();
            } catch (const signing::ReaderNotAnsweringException& e) {
                listing->failed = true;
                listing->readerNotAnswering = true;
                listing->error = e.what();
            } catch (const std::exception& e) {
                listing->failed = true;
                listing->error = e.what();
                core::logLine(core::LogLevel::Warn,
                              "SignerCalls: cannot list certificates: " + core::escapeControlBytes(e.what()));
            } catch (...) {
                listing->failed = true;
                core::logLine(core::LogLevel::Warn, "SignerCalls: cannot list certificates");
            }
        },
        [this, listing] {
            listing_ = false;
            if (!listing->failed) {
                lastListing_ = listing->certificates;
            }
            // A receiver's answer may ask for the next listing: that one is
            // a listing of its own.
            const std::vector<Waiter> waiters = std::move(listingWaiters_);
            // The moved-from vector's state is unspecified, so it is cleared before any waiter can
            // add to it.
            listingWaiters_.clear();
            for (const Waiter& waiter : waiters) {
                if (!waiter.receiver.isNull()) {
                    waiter.done(*listing);
                }
            }
        });
}

std::optional<signing::CertificateInfo> SignerCalls::lastListed(const std::string& id) const {
    const auto found = std::find_if(lastListing_.begin(), lastListing_.end(),
                                    [&id](const signing::CertificateInfo& info) { return info.id == id; });
    if (found == lastListing_.end()) {
        return std::nullopt;
    }
    return *found;
}

void SignerCalls::start(std::function<void()> job, std::function<void()> answer) {
    // Ids only grow, so a late finish can never match a newer call.
    const std::uint64_t id = nextId_++;
    auto& call = calls_[id];
    call.second = std::move(answer);
    // finish is queued to this object's thread, which is busy running this method, so the thread
    // is stored in the map before finish can look it up.
    call.first = std::thread([this, id, job = std::move(job)] {
        try {
            job();
        } catch (...) {
            // A job's own failure is its answer's to tell.
        }
        // Dropped unrun when this object goes first.
        QMetaObject::invokeMethod(
            this, [this, id] { finish(id); }, Qt::QueuedConnection);
    });
}

void SignerCalls::finish(std::uint64_t id) {
    const auto found = calls_.find(id);
    if (found == calls_.end()) {
        return;
    }
    // The thread has nothing left to do but end.
    found->second.first.join();
    // The answer is moved out and its entry erased before it runs, so an answer that starts
    // another call works on a map that no longer holds this one.
    std::function<void()> answer = std::move(found->second.second);
    calls_.erase(found);
    answer();
}

}  // namespace velk::ui
