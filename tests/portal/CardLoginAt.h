#pragma once

#include <string>

#include "infrastructure/portal/LoginFlow.h"
#include "support/SoftHsmToken.h"
#include "support/TempDir.h"

namespace velk::core::infra::portal {

// One login as the portal session makes it, with a key on a SoftHSM token,
// to a server on a loopback port standing in for both hosts, whose
// certificate caFile issued; error holds the login's words when it failed.
inline bool cardLoginAt(int port, const std::string& caFile, const std::string& certificateId,
                        const std::string& pin, std::string& error) {
    const std::string at = std::to_string(port);
    test::ScopedEnv connectTo("VELK_TEST_CONNECT_TO",
                              "portal.nra.bg:443:127.0.0.1:" + at + ",login.nra.bg:443:127.0.0.1:" + at);
    test::ScopedEnv caFileEnv("VELK_TEST_CA_FILE", caFile);
    test::ScopedEnv module("VELK_PKCS11_MODULE", test::SoftHsmToken::modulePath());
    auto http = http::HttpClient::forPortal(certificateId, pin);
    LoginFlow flow(http.get(), nullptr, certificateId, {});
    const bool ok = flow.run();
    error = flow.error();
    return ok;
}

}  // namespace velk::core::infra::portal
