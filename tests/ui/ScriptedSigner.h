#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "infrastructure/signing/signers/ISigner.h"
#include "infrastructure/signing/pins/InvalidPinException.h"
#include "infrastructure/signing/pkcs11/ReaderNotAnsweringException.h"

namespace velk::test {

// A signer that lists the certificates it is given (or throws the given
// message) and signs only with the keys given a PIN. The windows call it off
// their GUI thread: set what it answers before the call, or while it is held
// (hold), before release.
class ScriptedSigner : public signing::ISigner {
public:
    std::vector<signing::CertificateInfo> certificates;
    std::string listError;  // when set, listCertificates throws it
    // When set, every call throws as a card reader's driver that does not
    // answer makes the signer throw.
    bool readerNotAnswering = false;
    std::atomic<int> listings{0};
    // The PIN each certificate's key takes: it signs with that one, refuses
    // any other. A certificate not here signs nothing.
    std::map<std::string, std::string> keyPins;
    std::vector<std::string> signedWith;  // the PINs signData was given

    // From now on each call waits, as on a stuck card driver, until release.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // How many calls are waiting in hold now.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // How many times signData was called, from any thread.
    std::size_t signatures() const {
        std::lock_guard lock(mutex_);
        return signedWith.size();
    }

    std::vector<signing::CertificateInfo> listCertificates() override {
        ++listings;
        std::unique_lock lock = enter();
        if (readerNotAnswering) {
            throw signing::ReaderNotAnsweringException();
        }
        if (!listError.empty()) {
            throw std::runtime_error(listError);
        }
        return certificates;
    }
    signing::Bytes signData(const signing::Bytes&, const std::string& certificateId,
                            const std::string& pin) override {
        std::unique_lock lock = enter();
        signedWith.push_back(pin);
        const auto key = keyPins.find(certificateId);
        if (key == keyPins.end()) {
            return {};
        }
        if (pin != key->second) {
            throw signing::InvalidPinException();
        }
        return {0x30};
    }
    bool warmUp(const std::string&, const std::string&) override { return false; }
    signing::Bytes getCertificateDer(const std::string&) override { return {}; }

private:
    // Waits while held; the call then reads what it answers under the lock.
    std::unique_lock<std::mutex> enter() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait(lock, [this] { return !held_; });
        --waiting_;
        return lock;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

inline signing::CertificateInfo certificate(std::string id, std::string subject, std::string notAfter,
                                            bool hardware = false) {
    signing::CertificateInfo info;
    info.id = std::move(id);
    info.subject = std::move(subject);
    info.notAfter = std::move(notAfter);
    info.hardware = hardware;
    return info;
}

// A certificate of a file in the certificate store.
inline signing::CertificateInfo storeFileCertificate(std::string id, std::string subject,
                                                     std::string notAfter, std::string file) {
    signing::CertificateInfo info = certificate(std::move(id), std::move(subject), std::move(notAfter));
    info.storeFile = std::move(file);
    return info;
}

}  // namespace velk::test
