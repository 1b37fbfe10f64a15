/*
 * Wraps an ISigner, forwarding each call and handing the ids of every listing to
 * PinStore::recordListing. It also registers a listing request with the PIN store, served by a
 * worker thread started lazily. requestListing sets a flag and wakes the worker, which lists
 * without holding the mutex. The destructor unregisters the request first, then sets stopping_ and
 * joins the worker.
 */
#include "infrastructure/signing/ListingRecordingSigner.h"

#include <exception>
#include <utility>

#include "infrastructure/signing/PinStore.h"

namespace velk::signing {

ListingRecordingSigner::ListingRecordingSigner(std::unique_ptr<ISigner> signer) : signer_(std::move(signer)) {
    // The callback captures this raw, so it stays valid only until the destructor clears it.
    PinStore::setListingRequest([this] { requestListing(); });
}

ListingRecordingSigner::~ListingRecordingSigner() {
    // No request comes once this returns: the PIN store asks under its lock.
    PinStore::setListingRequest({});
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

namespace {

void recordListingOf(const std::vector<CertificateInfo>& certificates) {
    std::vector<std::string> ids;
    ids.reserve(certificates.size());
    for (const CertificateInfo& certificate : certificates) {
        ids.push_back(certificate.id);
    }
    PinStore::recordListing(ids);
}

}  // namespace

std::vector<CertificateInfo> ListingRecordingSigner::listCertificates() {
    std::vector<CertificateInfo> certificates = signer_->listCertificates();
    recordListingOf(certificates);
    return certificates;
}

std::vector<CertificateInfo> ListingRecordingSigner::listCertificatesIfFree() {
    std::vector<CertificateInfo> certificates = signer_->listCertificatesIfFree();
    if (!certificates.empty()) {
        recordListingOf(certificates);
    }
    return certificates;
}

Bytes ListingRecordingSigner::signData(const Bytes& data, const std::string& certificateId,
                                       const std::string& pin) {
    return signer_->signData(data, certificateId, pin);
}

Bytes ListingRecordingSigner::signDataForPortal(const Bytes& data, const std::string& certificateId,
                                                const std::string& pin) {
    return signer_->signDataForPortal(data, certificateId, pin);
}

bool ListingRecordingSigner::warmUp(const std::string& certificateId, const std::string& pin) {
    return signer_->warmUp(certificateId, pin);
}

Bytes ListingRecordingSigner::getCertificateDer(const std::string& certificateId) {
    return signer_->getCertificateDer(certificateId);
}

void ListingRecordingSigner::requestListing() {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    // wanted_ is a flag, not a count, so several requests made during one listing lead to a single
    // further pass.
    wanted_ = true;
    // The thread starts on the first request and under the lock, so two concurrent requests cannot
    // both start one.
    if (!worker_.joinable()) {
        worker_ = std::thread([this] { listOnRequest(); });
    }
    wake_.notify_one();
}

void ListingRecordingSigner::listOnRequest() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) {
            return;
        }
        wanted_ = false;
        // The lock is released while listing, so requestListing and the destructor are not held up
        // by a slow signer.
        lock.unlock();
        try {
            listCertificates();
        } catch (...) {
            // Nothing listed this time: a later listing backs the certificate.
        }
        lock.lock();
    }
}

}  // namespace velk::signing
