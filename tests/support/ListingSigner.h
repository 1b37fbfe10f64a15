#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/signing/signers/ISigner.h"

namespace velk::test {

// A signer whose listing shows the certificate ids it was last given, as a
// reader shows the cards plugged in; it signs nothing.
class ListingSigner : public signing::ISigner {
public:
    explicit ListingSigner(std::vector<std::string> ids = {}) : ids_(std::move(ids)) {}

    void show(std::vector<std::string> ids) {
        std::lock_guard lock(mutex_);
        ids_ = std::move(ids);
    }

    std::vector<signing::CertificateInfo> listCertificates() override {
        std::lock_guard lock(mutex_);
        std::vector<signing::CertificateInfo> list;
        for (const std::string& id : ids_) {
            list.emplace_back().id = id;
        }
        return list;
    }
    signing::Bytes signData(const signing::Bytes&, const std::string&, const std::string&) override {
        return {};
    }
    bool warmUp(const std::string&, const std::string&) override { return false; }
    signing::Bytes getCertificateDer(const std::string&) override { return {}; }

private:
    std::mutex mutex_;
    std::vector<std::string> ids_;
};

}  // namespace velk::test
