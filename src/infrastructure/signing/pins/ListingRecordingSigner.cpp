/*
 * Wraps a signer so that every listing it passes on is reported to PinStore, and runs the listings
 * PinStore asks for on a worker thread started on first use. The constructor installs
 * requestListing as PinStore's listing request, and the destructor removes it before stopping the
 * worker, because the callback captures this. requestListing only raises wanted_ and wakes the
 * worker; listOnRequest clears the flag, lists, then pauses. So any number of requests during one
 * listing and its pause lead to a single further listing.
 */
#include "infrastructure/signing/pins/ListingRecordingSigner.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "infrastructure/signing/pins/PinStore.h"

namespace velk::signing {

// The predicate is never true, so only the timeout or a stop request ends the wait; the local
// mutex and condition variable exist only for this wait.
void ListingRecordingSigner::sleep(std::chrono::milliseconds length, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, length, [] { return false; });
}

ListingRecordingSigner::ListingRecordingSigner(std::unique_ptr<ISigner> signer,
                                               std::chrono::milliseconds pauseLength, Pause pause)
    : signer_(std::move(signer)), pauseLength_(pauseLength), pause_(std::move(pause)) {
    PinStore::setListingRequest([this] { requestListing(); });
}

ListingRecordingSigner::~ListingRecordingSigner() {
    // No request comes once this returns: the PIN store asks under its lock.
    PinStore::setListingRequest({});
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_, so the worker's wait sees it and requestListing starts no thread from
        // here on.
        stopping_ = true;
    }
    // Ends a pause under way; the notify wakes a worker that is waiting for a request.
    stop_.request_stop();
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

namespace {

void recordListingOf(const std::vector<CertificateInfo>& certificates, PinStore::ListingStart begun) {
    std::vector<std::string> ids;
    ids.reserve(certificates.size());
    for (const CertificateInfo& certificate : certificates) {
        ids.push_back(certificate.id);
    }
    PinStore::recordListing(ids, begun);
}

}  // namespace

std::vector<CertificateInfo> ListingRecordingSigner::listCertificates() {
    // The start is taken before the call, so PinStore can tell saves made after this listing began
    // from those it could have seen.
    const PinStore::ListingStart begun = PinStore::beginListing();
    std::vector<CertificateInfo> certificates;
    try {
        certificates = signer_->listCertificates();
    } catch (...) {
        PinStore::recordNoListing();
        throw;
    }
    recordListingOf(certificates, begun);
    return certificates;
}

std::vector<CertificateInfo> ListingRecordingSigner::listCertificatesIfFree() {
    const PinStore::ListingStart begun = PinStore::beginListing();
    std::vector<CertificateInfo> certificates = signer_->listCertificatesIfFree();
    // An empty answer may only mean the reader was busy, so it is neither recorded as a listing
    // nor reported as a failed one.
    if (!certificates.empty()) {
        recordListingOf(certificates, begun);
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
    wanted_ = true;
    // The single worker starts at the first request and runs until the destructor joins it.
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
        // Cleared before the listing, so a request arriving during it or during the pause raises
        // the flag again and earns exactly one more listing.
        wanted_ = false;
        lock.unlock();
        try {
            // This class's own listCertificates, so its result or its failure reaches PinStore.
            listCertificates();
        } catch (...) {
            // Nothing listed this time: a later listing backs the certificate.
        }
        // Requests of the pause share the listing after it.
        pause_(pauseLength_, stop_.get_token());
        lock.lock();
    }
}

}  // namespace velk::signing
