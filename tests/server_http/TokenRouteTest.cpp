/*
 * Drives the operation-run route with bearer tokens, on a harness in cloud mode whose public key
 * and issuer come from a test minter. Tokens builds a fresh claim set for each call: the issuer,
 * an expiry 60 s past the harness's wall clock, the token echo operation, the taxpayer "123" and a
 * jti that is new on every call. A case can change, add or remove claims before the set is minted.
 * The fixture registers senders a and b with a active, and posts each run as sender a unless told
 * otherwise. Tests advance wallSeconds and steadyNs to check expiry and the replay guard.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/AgentVersion.h"
#include "common/JsonUtils.h"
#include "engine/TestOperations.h"
#include "server_http/ScriptedSenderPicker.h"
#include "server_http/ServerHarness.h"
#include "support/LogCapture.h"
#include "support/TokenMinter.h"

namespace velk::test {
namespace {

using core::json;

// Used both as the issuer configured in settings and as the iss claim, so any other value fails
// the issuer check.
constexpr const char* kIssuer = "velk-cloud-test";

std::string runPath(const std::string& typeId) {
    return "/api/v1/operations/" + typeId;
}

// Encodes parts by hand for the cases that sign a header or payload as given.
std::string b64(std::string_view text) {
    return TokenMinter::base64Url(text);
}

// The cloud's token for the echo run, signed by `minter`, with any claim
// changed, added or (given null) removed.
class Tokens {
public:
    // Only references are stored, so the minter and the harness must outlive this object.
    Tokens(const TokenMinter& minter, const ServerHarness& harness) : minter_(minter), harness_(harness) {}

    // changes is merged over the defaults: a null value erases the key, so {"iss", nullptr} leaves
    // no issuer, and any other value replaces or adds the key. The counter makes each call's jti
    // new, "jti-1", then "jti-2", so the replay guard does not refuse a second token.
    json claims(const json& changes = json::object()) const {
        json claims = {{"iss", kIssuer},
                       {"exp", harness_.wallSeconds.load() + 60},
                       {"typeId", kTokenEchoOp},
                       {"eik", "123"},
                       {"jti", "jti-" + std::to_string(++counter_)}};
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null()) {
                claims.erase(key);
            } else {
                claims[key] = value;
            }
        }
        return claims;
    }
    // The prefix is seven characters, which is why the "other case" test strips substr(7) before
    // adding "bearer ".
    std::string bearer(const json& changes = json::object()) const {
        return "Bearer " + minter_.mint(claims(changes));
    }
    // Signs the given JOSE header over the default claims; this is how alg and typ are varied.
    std::string bearerWithHeader(const json& header) const {
        return "Bearer " + minter_.mint(header, claims());
    }
    // Header and payload parts as given, signed.
    std::string bearerParts(const std::string& header, const std::string& payload) const {
        // The parts are signed exactly as given, so a header or payload that fails to decode still
        // carries a valid signature.
        return "Bearer " + minter_.signParts(header, payload);
    }
    // A valid header, paired with a broken payload.
    std::string goodHeader() const { return b64(R"({"alg":"RS256","typ":"JWT"})"); }
    std::string goodPayload() const { return b64(claims().dump()); }

private:
    const TokenMinter& minter_;
    const ServerHarness& harness_;
    // mutable lets the const claim builders number each token.
    mutable int counter_ = 0;
};

// The members are built in declaration order, minter, then harness, then tokens, so tokens
// receives fully built references.
class TokenRouteTest : public ::testing::Test {
protected:
    TokenRouteTest() : tokens(minter, harness) {
        harness.addSenders({"a", "b"}, "a");
        // Cloud mode is on with the minter's public key, so the token operation requires a token.
        harness.settings().setCloud(true, minter.publicKeyPem(), kIssuer);
    }

    // headers is taken by value, so adding Authorization leaves the caller's copy alone; an empty
    // authorization sends no Authorization header at all.
    Answer run(const std::string& authorization, const std::string& body = R"({"eik":"123"})",
               const std::string& typeId = kTokenEchoOp,
               httplib::Headers headers = {{"X-Velk-Sender-Id", "a"}}) {
        if (!authorization.empty()) {
            headers.emplace("Authorization", authorization);
        }
        return harness.post(runPath(typeId), body, headers);
    }

    TokenMinter minter;
    ServerHarness harness;
    Tokens tokens;
};

// Every way a token can fail, in the order of the checks, and the cases at
// their edges that pass.
TEST_F(TokenRouteTest, ChecksTheTokenByTable) {
    // A second minter with its own key, whose signatures the configured key must reject.
    TokenMinter stranger;
    // The wall time is read once, so the expiry cases sit exactly on either side of it.
    const std::int64_t now = harness.wallSeconds;
    const core::AgentVersion current = core::currentVersion();
    // One patch step above the running version, for example 1.4.2 gives 1.4.3, so a min_ver equal
    // to it is just too new.
    const std::string nextVersion = std::to_string(current.major) + "." + std::to_string(current.minor) +
                                    "." + std::to_string(current.patch + 1);
    struct Case {
        std::string name;
        std::function<std::string()> authorization;
        int status;
        std::string error;  // a prefix; for 200, ignored
        bool rejectionLogged = false;
        std::string body = R"({"eik":"123"})";
        std::function<void()> before = {};
    };
    // The cases are listed in the order the checks run.
    const std::vector<Case> cases = {
        {"no header", [] { return ""; }, 401, "Authorization: Bearer <JWT> required"},
        {"too short", [] { return "Bearer"; }, 401, "Authorization: Bearer <JWT> required"},
        {"other case", [&] { return "bearer " + tokens.bearer().substr(7); }, 401,
         "Authorization: Bearer <JWT> required"},
        {"no public key", [&] { return tokens.bearer(); }, 503,
         "Agent VelkCloud public key is not configured", false, R"({"eik":"123"})",
         [&] { harness.settings().setCloud(true, "", kIssuer); }},
        {"no dot", [] { return "Bearer abc"; }, 401, "Invalid submission token: malformed JWT (no first dot)",
         true},
        {"one dot", [] { return "Bearer abc."; }, 401,
         "Invalid submission token: malformed JWT (no second dot)", true},
        {"header not base64url", [&] { return tokens.bearerParts("e30*", tokens.goodPayload()); }, 401,
         "Invalid submission token: header base64url decode failed", true},
        {"header all padding", [&] { return tokens.bearerParts("====", tokens.goodPayload()); }, 401,
         "Invalid submission token: header base64url decode failed", true},
        {"header not JSON", [&] { return tokens.bearerParts(b64("{\"alg\""), tokens.goodPayload()); }, 401,
         "Invalid submission token: header JSON parse: [json.exception.parse_error", true},
        {"alg HS256",
         [&] {
             // A symmetric alg is refused outright, whatever the signature.
             return tokens.bearerWithHeader({{"alg", "HS256"}, {"typ", "JWT"}});
         },
         401, "Invalid submission token: unsupported alg (only RS256 is accepted)", true},
        {"alg lower case",
         [&] {
             return tokens.bearerWithHeader({{"alg", "rs256"}});
         },
         401, "Invalid submission token: unsupported alg (only RS256 is accepted)", true},
        {"typ lower case",
         [&] {
             return tokens.bearerWithHeader({{"alg", "RS256"}, {"typ", "jwt"}});
         },
         401, "Invalid submission token: unsupported typ (expected JWT)", true},
        {"payload not base64url", [&] { return tokens.bearerParts(tokens.goodHeader(), "a"); }, 401,
         "Invalid submission token: payload base64url decode failed", true},
        {"payload not JSON", [&] { return tokens.bearerParts(tokens.goodHeader(), b64("nope")); }, 401,
         "Invalid submission token: payload JSON parse: [json.exception.parse_error", true},
        // The parser's message quotes the bytes it stopped at; the answer is
        // strict UTF-8 and must still be the refusal, not an internal error.
        {"header bytes not UTF-8", [&] { return tokens.bearerParts(b64("\xC0\xFF"), tokens.goodPayload()); },
         401, "Invalid submission token: header JSON parse: [json.exception.parse_error", true},
        {"payload bytes not UTF-8", [&] { return tokens.bearerParts(tokens.goodHeader(), b64("\xC0\xFF")); },
         401, "Invalid submission token: payload JSON parse: [json.exception.parse_error", true},
        {"signature not base64url", [&] { return tokens.bearer() + "*"; }, 401,
         "Invalid submission token: signature base64url decode failed", true},
        {"four parts", [&] { return tokens.bearer() + ".more"; }, 401,
         "Invalid submission token: signature base64url decode failed", true},
        {"key not PEM", [&] { return tokens.bearer(); }, 401,
         "Invalid submission token: failed to parse public key PEM", true, R"({"eik":"123"})",
         [&] { harness.settings().setCloud(true, "garbage", kIssuer); }},
        {"signed by another key", [&] { return "Bearer " + stranger.mint(tokens.claims()); }, 401,
         "Invalid submission token: signature verification failed", true},
        {"header not an object", [&] { return tokens.bearerParts(b64("[1]"), tokens.goodPayload()); }, 401,
         "Invalid submission token: malformed token", true},
        {"alg not text",
         [&] {
             // An alg that is not text gets past the alg check and is refused later as a malformed
             // token.
             return tokens.bearerWithHeader({{"alg", 256}});
         },
         401, "Invalid submission token: malformed token", true},
        {"claims not an object", [&] { return tokens.bearerParts(tokens.goodHeader(), b64("[\"x\"]")); }, 401,
         "Invalid submission token: malformed token", true},
        {"iss not text",
         [&] {
             return tokens.bearer({{"iss", 7}});
         },
         401, "Invalid submission token: malformed token", true},
        {"typeId not text",
         [&] {
             return tokens.bearer({{"typeId", true}});
         },
         401, "Invalid submission token: malformed token", true},
        {"jti not text",
         [&] {
             return tokens.bearer({{"jti", json::array()}});
         },
         401, "Invalid submission token: malformed token", true},
        {"exp not a number",
         [&] {
             return tokens.bearer({{"exp", "soon"}});
         },
         401, "Invalid submission token: malformed token", true},
        {"exp out of range",
         [&] {
             // 1e300 is a valid JSON number but lies far outside the 64-bit range.
             return tokens.bearer({{"exp", 1e300}});
         },
         401, "Invalid submission token: malformed token", true},
        {"other issuer",
         [&] {
             return tokens.bearer({{"iss", "someone"}});
         },
         401, "JWT issuer mismatch"},
        {"no issuer",
         [&] {
             return tokens.bearer({{"iss", nullptr}});
         },
         401, "JWT issuer mismatch"},
        {"expired",
         [&] {
             return tokens.bearer({{"exp", now - 1}});
         },
         401, "JWT expired"},
        {"expired by a fraction",
         [&] {
             // Together with the cases at now and now + 0.5, this shows exp is accepted through
             // its own second and refused once any fraction has passed.
             return tokens.bearer({{"exp", now - 0.5}});
         },
         401, "JWT expired"},
        {"no expiry",
         [&] {
             // A token with no exp at all counts as expired.
             return tokens.bearer({{"exp", nullptr}});
         },
         401, "JWT expired"},
        {"expires this second",
         [&] {
             return tokens.bearer({{"exp", now}});
         },
         200, ""},
        {"fraction of a second left",
         [&] {
             return tokens.bearer({{"exp", now + 0.5}});
         },
         200, ""},
        {"other operation",
         [&] {
             // A valid token for a different operation is refused for this route.
             return tokens.bearer({{"typeId", "due_amounts"}});
         },
         401, "JWT typeId does not match request"},
        {"agent too old",
         [&] {
             return tokens.bearer({{"min_ver", nextVersion}});
         },
         426, "Agent update required"},
        {"agent new enough",
         [&] {
             return tokens.bearer({{"min_ver", core::versionString()}});
         },
         200, ""},
        {"min_ver of two parts",
         [&] {
             // min_ver "99.1" has only two parts, and the run still passes.
             return tokens.bearer({{"min_ver", "99.1"}});
         },
         200, ""},
        {"min_ver not text",
         [&] {
             // A min_ver that is not text does not block the run.
             return tokens.bearer({{"min_ver", 99}});
         },
         200, ""},
        {"other taxpayer",
         [&] {
             return tokens.bearer({{"eik", "999"}});
         },
         401, "JWT eik does not match body"},
        {"no taxpayer in the token",
         [&] {
             return tokens.bearer({{"eik", nullptr}});
         },
         401, "JWT eik does not match body"},
        // The body's eik is held against the token's whatever its JSON type.
        {"body eik a number of other digits",
         [&] {
             return tokens.bearer({{"eik", "999"}});
         },
         401, "JWT eik does not match body", false, R"({"eik":123})"},
        {"body eik the token's digits as a number", [&] { return tokens.bearer(); }, 200, "", false,
         R"({"eik":123})"},
        {"body eik the token's digits with a zero fraction", [&] { return tokens.bearer(); }, 200, "", false,
         R"({"eik":123.0})"},
        {"body eik a fraction", [&] { return tokens.bearer(); }, 401, "JWT eik does not match body", false,
         R"({"eik":123.5})"},
        {"body eik a negative number", [&] { return tokens.bearer(); }, 401, "JWT eik does not match body",
         false, R"({"eik":-123})"},
        {"body eik a boolean", [&] { return tokens.bearer(); }, 401, "JWT eik does not match body", false,
         R"({"eik":true})"},
        {"body eik null, which the run drops",
         [&] {
             // The body's null eik is dropped, so a token eik of 999 is never compared and the run
             // passes.
             return tokens.bearer({{"eik", "999"}});
         },
         200, "", false, R"({"eik":null})"},
        {"claim eik a number",
         [&] {
             // The claim eik must be text, even when the body holds the same digits as a number.
             return tokens.bearer({{"eik", 123}});
         },
         401, "Invalid submission token: malformed token", true, R"({"eik":123})"},
        {"claim eik a number, body without eik",
         [&] {
             return tokens.bearer({{"eik", 123}});
         },
         401, "Invalid submission token: malformed token", true, R"({"year":1})"},
        {"body without eik",
         [&] {
             return tokens.bearer({{"eik", "999"}});
         },
         200, "", false, R"({"year":1})"},
        {"body not an object",
         [&] {
             // A body that is not an object has no eik to compare, so the run passes.
             return tokens.bearer({{"eik", "999"}});
         },
         200, "", false, R"(["eik"])"},
        {"body not JSON",
         [&] {
             // The body is only parsed once the token is accepted, and the failure surfaces as
             // 502.
             return tokens.bearer({{"eik", "999"}});
         },
         502, "Invalid params JSON: ", false, "{eik"},
        {"no jti",
         [&] {
             return tokens.bearer({{"jti", nullptr}});
         },
         401, "JWT has no jti"},
        {"empty jti",
         [&] {
             return tokens.bearer({{"jti", ""}});
         },
         401, "JWT has no jti"},
        {"no typ",
         [&] {
             // Leaving out typ is accepted; only a typ that is present must equal JWT.
             return tokens.bearerWithHeader({{"alg", "RS256"}});
         },
         200, ""},
        {"certificate as key", [&] { return tokens.bearer(); }, 200, "", false, R"({"eik":"123"})",
         [&] { harness.settings().setCloud(true, minter.certificatePem(), kIssuer); }},
    };
    // The configured key is restored before each case, so a before hook that breaks it affects
    // only that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.settings().setCloud(true, minter.publicKeyPem(), kIssuer);
        if (c.before) {
            c.before();
        }
        LogCapture log;
        const Answer answer = run(c.authorization(), c.body);
        // ASSERT stops the loop at the first case with the wrong status, and the body is printed.
        ASSERT_EQ(answer.status, c.status) << answer.body;
        // The 426 answer carries both the running version and the one the token requires, and a
        // warning names both.
        if (c.status == 426) {
            EXPECT_EQ(answer.json(), json({{"error", "Agent update required"},
                                           {"agentVersion", core::versionString()},
                                           {"requiredVersion", nextVersion}}));
            EXPECT_EQ(log.count("WARN", "/api/v1/operations: agent " + core::versionString() +
                                            " below cloud-required min_ver " + nextVersion),
                      1);
        } else if (c.status == 200) {
            // The identity string of sender a shows the real run took place, not the test fixture.
            EXPECT_EQ(answer.json().at("metadata").at("identity"), "EIK-a|5|CERT-a|KEY-a");
        } else {
            // Only a prefix is compared, since parser messages continue with details.
            EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        }
        // Only the cases marked rejectionLogged write the JWT-rejected warning; issuer, expiry and
        // claim-match refusals do not.
        EXPECT_EQ(log.count("WARN", "/api/v1/operations: JWT rejected — "), c.rejectionLogged ? 1 : 0);
    }
}

// The plain echo operation needs no token even in cloud mode, and with cloud mode off the token
// operation needs none either.
TEST_F(TokenRouteTest, OnlyOperationsAskingForATokenInCloudModeNeedOne) {
    EXPECT_EQ(run("", "{}", kEchoOp).status, 200);
    EXPECT_EQ(run("Bearer garbage", "{}", kEchoOp).status, 200);
    harness.settings().setCloud(false, minter.publicKeyPem(), kIssuer);
    EXPECT_EQ(run("", "{}", kTokenEchoOp).status, 200);
    EXPECT_EQ(run("Bearer garbage", "{}", kTokenEchoOp).status, 200);
}

TEST_F(TokenRouteTest, ATestClaimMakesATestRun) {
    LogCapture log;
    // The claim here is the string "true", and it is enough for test mode.
    Answer answer = run(tokens.bearer({{"test", "true"}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The fixture of the echo: the generic envelope of the demo result, no session.
    EXPECT_FALSE(answer.json().at("metadata").contains("identity"));
    EXPECT_EQ(log.count("INFO", std::string("/api/v1/operations: test mode for typeId=") + kTokenEchoOp), 1);

    // A boolean false claim runs the operation for real, as sender a's identity shows.
    answer = run(tokens.bearer({{"test", false}}));
    EXPECT_EQ(answer.json().at("metadata").at("identity"), "EIK-a|5|CERT-a|KEY-a");
}

// The token expires 60 s past the wall clock, which is never advanced here, so only the guard's
// steady time decides.
TEST_F(TokenRouteTest, ATokenIsUsedOnceUntilTheGuardForgetsIt) {
    const std::string token = tokens.bearer();
    EXPECT_EQ(run(token).status, 200);
    Answer again = run(token);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.error(), "Submission token already used (replay)");

    // After 59 s of steady time the guard still holds the jti.
    harness.steadyNs += 59'000'000'000;
    EXPECT_EQ(run(token).status, 401);
    // At exactly 60 s the guard has forgotten it and the same token runs again.
    harness.steadyNs += 1'000'000'000;
    EXPECT_EQ(run(token).status, 200);
}

TEST_F(TokenRouteTest, ASubmissionTokenStaysUsedUntilItExpires) {
    // A filing token valid for 3600 s of wall time.
    const std::string token = tokens.bearer({{"typeId", kFilingOp}, {"exp", harness.wallSeconds + 3600}});
    // The filing run also needs a file path header, besides the sender.
    const httplib::Headers headers = {{"X-Velk-Sender-Id", "a"}, {"X-Velk-File-Path", "/d.xml"}};
    ASSERT_EQ(run(token, "{}", kFilingOp, headers).status, 200);
    // Past the 60 s that released the echo token, this one is still held.
    harness.steadyNs += 61'000'000'000;
    EXPECT_EQ(run(token, "{}", kFilingOp, headers).error(), "Submission token already used (replay)");
    // The steady clock is now 61 + 3540 = 3601 s on, past the token's 3600 s lifetime, so the
    // guard lets it run again.
    harness.steadyNs += 3540'000'000'000;
    EXPECT_EQ(run(token, "{}", kFilingOp, headers).status, 200);
}

TEST_F(TokenRouteTest, AnUnknownSenderIsRefusedBeforeTheToken) {
    // No Authorization header is sent, yet the answer is 400, not 401: the sender is checked
    // first.
    const Answer answer = run("", "{}", kTokenEchoOp, {{"X-Velk-Sender-Id", "zz"}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.error(), "Unknown senderId: zz");
}

// With a picker: no dialog and no change of the active sender without a valid
// token, and a cancelled choice leaves the token unused.
TEST(TokenDialogOrderTest, NoDialogBeforeTheTokenIsValid) {
    ScriptedSenderPicker picker;
    ServerHarness harness(ServerHarness::Options{&picker, true});
    harness.addSenders({"a", "b"}, "a");
    TokenMinter minter;
    harness.settings().setCloud(true, minter.publicKeyPem(), kIssuer);
    Tokens tokens(minter, harness);
    // No sender header is sent, so a valid token leads to the picker.
    auto run = [&](const std::string& authorization) {
        return harness.post(runPath(kTokenEchoOp), R"({"eik":"123"})", {{"Authorization", authorization}});
    };

    // Were a dialog opened, it would make b the active sender.
    picker.choose("b", true);
    // The four tokens are no header, the wrong issuer, no jti, and one that does not decode.
    for (const std::string& bad : {std::string(), tokens.bearer({{"iss", "x"}}),
                                   tokens.bearer({{"jti", nullptr}}), std::string("Bearer x.y.z")}) {
        EXPECT_EQ(run(bad).status, 401);
    }
    EXPECT_TRUE(picker.calls().empty());
    EXPECT_EQ(harness.settings().activeSenderId(), "a");
    // The unused scripted choice is dropped so it cannot answer a later dialog.
    picker.clearScript();

    const std::string token = tokens.bearer();
    // A cancelled choice ends this run; the same token is sent again below and accepted.
    picker.cancel();
    EXPECT_EQ(run(token).json().at("errorMessage"), "Изборът на подател беше отказан.");
    // One decline holds nothing: the page may ask again at once.

    picker.choose("b", true);
    picker.choose("b");
    // Accepted despite the earlier run, so the cancelled run did not use up the token.
    const Answer answer = run(token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json().at("metadata").at("identity"), "EIK-b|5|CERT-b|KEY-b");
    EXPECT_EQ(harness.settings().activeSenderId(), "b");

    // A replayed token may reach the choice, but what was chosen is not kept.
    picker.choose("a", true);
    // The replay refusal comes back even though a choice of a was scripted for this run.
    EXPECT_EQ(run(token).error(), "Submission token already used (replay)");
    // The active sender is still b, so the choice made during the refused run was not kept.
    EXPECT_EQ(harness.settings().activeSenderId(), "b");
}

}  // namespace
}  // namespace velk::test
