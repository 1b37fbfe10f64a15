#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/signing/signers/ISigner.h"

namespace velk::signing {

// The process's signer as the PIN store sees it. Every listing, whoever asks
// for it (the main window, a picker, a run, the PIN store), tells the PIN
// store which certificates the signer lists, so a saved PIN of a listed
// certificate counts as backed from then on (PinStore::recordListing). And the
// PIN store may ask for a listing without waiting for it, after a PIN is saved
// for an id no listing has seen: the listing runs on a thread of this object,
// one at a time, and a pause follows each; requests that come meanwhile are
// served by one more listing after it (at most one waits). So a PIN save never waits on a slow
// card driver, and a page posting made-up ids costs the reader a listing now
// and then, however fast it posts. Every other call goes to the signer
// unchanged.
class ListingRecordingSigner final : public ISigner {
public:
    // Between two listings the PIN store asked for: a person who plugs a card
    // in and saves its PIN is listed at once, a page's posts share listings.
    static constexpr std::chrono::milliseconds kPause{2000};

    // Waits out a pause of the given length on the listing thread; returns
    // early once stop is requested (the signer goes).
    using Pause = std::function<void(std::chrono::milliseconds length, std::stop_token stop)>;
    // The clock's own: sleeps, waking at the stop.
    static void sleep(std::chrono::milliseconds length, std::stop_token stop);

    // Installs itself as the PIN store's listing request until destroyed.
    explicit ListingRecordingSigner(std::unique_ptr<ISigner> signer,
                                    std::chrono::milliseconds pauseLength = kPause, Pause pause = sleep);
    // Removes the request and waits for a listing under way.
    ~ListingRecordingSigner() override;
    ListingRecordingSigner(const ListingRecordingSigner&) = delete;
    ListingRecordingSigner& operator=(const ListingRecordingSigner&) = delete;

    // The signer's list, told to the PIN store when the signer gave one (an
    // exception goes to the caller, and the PIN store hears that the listing
    // failed).
    std::vector<CertificateInfo> listCertificates() override;
    // The signer's own: it never waits behind a card driver. An empty answer
    // may only mean the reader was busy, so it tells the PIN store nothing
    // (listedIdsIfFree).
    std::vector<CertificateInfo> listCertificatesIfFree() override;
    Bytes signData(const Bytes& data, const std::string& certificateId, const std::string& pin) override;
    Bytes signDataForPortal(const Bytes& data, const std::string& certificateId,
                            const std::string& pin) override;
    bool warmUp(const std::string& certificateId, const std::string& pin) override;
    Bytes getCertificateDer(const std::string& certificateId) override;

private:
    void requestListing();
    void listOnRequest();

    const std::unique_ptr<ISigner> signer_;
    const std::chrono::milliseconds pauseLength_;
    const Pause pause_;
    // Ends a pause under way when the signer goes.
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;    // under mutex_
    bool stopping_ = false;  // under mutex_
    // Started at the first request: an agent no page asks holds no thread for it.
    std::thread worker_;
};

}  // namespace velk::signing
