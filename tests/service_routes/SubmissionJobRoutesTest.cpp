/*
 * Drives the submission job routes through a ServerHarness: create, read, list with limit and
 * status queries, cancel, results, and eviction from the JobStore. Jobs come from the create route
 * or straight from harness.jobs() through enqueue, which returns their ids oldest first, so the
 * newest-first listing can be checked index by index. The store keeps JobStore::kMaxJobs jobs, and
 * several tests count on newer jobs pushing the oldest out. Answers are compared as exact text
 * where the member order and error wording matter.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtils.h"
#include "server/JobStore.h"
#include "server_http/ServerHarness.h"
#include "support/LogCapture.h"

namespace velk::test {
namespace {

using core::json;

// Fills every text member and adds an unknown "extra" member, which create must ignore.
constexpr const char* kCreateBody =
    R"({"declarationDir":"/vat/2025-01","signerEmail":"ivan@firm.bg","iban":"BG80BNBG96611020345678",)"
    R"("certificateId":"3F2A","extra":[1]})";

// A valid create body with one text `length` bytes long.
std::string createBodyWith(const std::string& field, std::size_t length) {
    // Empty iban and certificateId are accepted, so only the one field under test makes the body
    // large.
    json body = {{"declarationDir", "/vat"}, {"signerEmail", "a@b.bg"}, {"iban", ""}, {"certificateId", ""}};
    body[field] = std::string(length, 'x');
    return body.dump();
}

// Only the two members that create requires are set.
server::SubmissionJob storedJob(const std::string& dir) {
    server::SubmissionJob job;
    job.declarationDir = dir;
    job.signerEmail = "a@b.bg";
    return job;
}

// Ids in the order the list answered them.
std::vector<std::string> idsOf(const json& jobs) {
    std::vector<std::string> ids;
    for (const json& job : jobs) {
        ids.push_back(job.at("id"));
    }
    return ids;
}

class SubmissionJobRoutesTest : public ::testing::Test {
protected:
    // Jobs created through the store, oldest first.
    std::vector<std::string> enqueue(int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(harness.jobs().enqueue(storedJob("/d/" + std::to_string(i))));
        }
        return ids;
    }

    ServerHarness harness;
};

TEST_F(SubmissionJobRoutesTest, CreateRecordsAQueuedJob) {
    const Answer answer = harness.post("/api/submissions", kCreateBody);
    ASSERT_EQ(answer.status, 202) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    const json job = answer.json();
    const std::string id = job.at("id");
    EXPECT_EQ(answer.header("Location"), "/api/submissions/" + id);
    // 16 members in all, including the ones checked as empty or zero here.
    EXPECT_EQ(job.size(), 16u);
    EXPECT_EQ(job.at("status"), "queued");
    EXPECT_EQ(job.at("declarationDir"), "/vat/2025-01");
    EXPECT_EQ(job.at("signerEmail"), "ivan@firm.bg");
    EXPECT_EQ(job.at("iban"), "BG80BNBG96611020345678");
    EXPECT_EQ(job.at("certificateId"), "3F2A");
    EXPECT_NE(job.at("createdAt"), "");
    EXPECT_EQ(job.at("startedAt"), "");
    EXPECT_EQ(job.at("completedAt"), "");
    EXPECT_EQ(job.at("progressPercent"), 0);
    EXPECT_EQ(job.at("validationErrors"), json::array());

    // Reading the job back gives byte for byte the body that create answered.
    const Answer read = harness.get("/api/submissions/" + id);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, answer.body);
}

// Missing or empty required texts, a body that is not JSON and an array all share one message. A
// wrong type names its field, and a text of 4097 bytes or more names the 4096 bound.
TEST_F(SubmissionJobRoutesTest, CreateRefusesWhatItCannotRecordAndStoresNothing) {
    LogCapture log;
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::string required = R"({"error":"declarationDir and signerEmail are required"})";
    const std::vector<Case> cases = {
        {"", 400, required},
        {"not json", 400, required},
        {"{}", 400, required},
        {R"({"declarationDir":"/vat"})", 400, required},
        {R"({"signerEmail":"a@b.bg"})", 400, required},
        {R"({"declarationDir":"","signerEmail":"a@b.bg"})", 400, required},
        {R"({"declarationDir":"/vat","signerEmail":"a@b.bg","iban":5})", 400,
         R"({"error":"iban must be a string"})"},
        {R"({"declarationDir":"/vat","signerEmail":"a@b.bg","certificateId":null})", 400,
         R"({"error":"certificateId must be a string"})"},
        {R"([{"declarationDir":"/vat","signerEmail":"a@b.bg"}])", 400, required},
        // A page must not fill the store's thousand jobs with large texts.
        {createBodyWith("declarationDir", 4097), 400,
         R"({"error":"declarationDir is longer than 4096 bytes"})"},
        {createBodyWith("signerEmail", 4097), 400, R"({"error":"signerEmail is longer than 4096 bytes"})"},
        {createBodyWith("iban", 4097), 400, R"({"error":"iban is longer than 4096 bytes"})"},
        {createBodyWith("certificateId", 100'000), 400,
         R"({"error":"certificateId is longer than 4096 bytes"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 100));
        const Answer answer = harness.post("/api/submissions", c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
    }
    // An empty list afterwards shows that no refused body left a job behind.
    EXPECT_TRUE(harness.jobs().list(10).empty());
    EXPECT_EQ(log.count("ERROR"), 0);
}

// Exactly 4096 bytes is accepted, and the text comes back whole.
TEST_F(SubmissionJobRoutesTest, CreateTakesTextsUpToTheirBound) {
    for (const char* field : {"declarationDir", "signerEmail", "iban", "certificateId"}) {
        SCOPED_TRACE(field);
        const Answer answer = harness.post("/api/submissions", createBodyWith(field, 4096));
        ASSERT_EQ(answer.status, 202) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.json().at(field), std::string(4096, 'x'));
    }
}

TEST_F(SubmissionJobRoutesTest, CreateAnswersTheStoredJobEvenWhenNewerOnesEvictedIt) {
    // Between storing the job and answering, a thousand newer jobs arrive.
    std::atomic<bool> flood{true};
    // The listener runs between storing the job and answering. exchange makes the flood happen
    // once, although the flood's own enqueues call the listener again.
    harness.jobs().addListener([&](const server::SubmissionJob&) {
        if (flood.exchange(false)) {
            enqueue(static_cast<int>(server::JobStore::kMaxJobs));
        }
    });
    const Answer answer = harness.post("/api/submissions", kCreateBody);
    ASSERT_EQ(answer.status, 202) << answer.body;
    const std::string id = answer.json().at("id");
    EXPECT_EQ(answer.json().at("declarationDir"), "/vat/2025-01");
    // kMaxJobs newer jobs pushed the created one out, yet the answer still carried it; only the
    // later read finds it gone.
    EXPECT_EQ(harness.get("/api/submissions/" + id).status, 404);
}

TEST_F(SubmissionJobRoutesTest, ListIsNewestFirstAndHonoursTheLimitAsItWasAlwaysRead) {
    // 101 jobs, one more than the default limit of 100, so the default can be seen.
    const std::vector<std::string> ids = enqueue(101);
    struct Case {
        const char* query;
        std::size_t count;
    };
    // The cases show how the limit is read: leading blanks and '+' are skipped and trailing text
    // is ignored (25abc gives 25). A minus wraps to 32 bits, so -1 lists all 101 and -4294967295
    // gives 1. No digits, or a value past 32 bits, falls back to 100. 0x10 reads as 0, and the
    // first repeated limit wins.
    const std::vector<Case> cases = {
        {"", 100},
        {"?limit=", 100},
        {"?limit=abc", 100},
        {"?limit=0", 0},
        {"?limit=3", 3},
        {"?limit=25abc", 25},
        {"?limit=%20%097", 7},
        {"?limit=%2B7", 7},
        {"?limit=-0", 0},
        {"?limit=-1", 101},  // 4294967295
        {"?limit=-4294967295", 1},
        {"?limit=-4294967296", 100},
        {"?limit=4294967295", 101},
        {"?limit=4294967296", 100},
        {"?limit=99999999999999999999999", 100},
        {"?limit=0x10", 0},
        {"?limit=-%205", 100},
        {"?limit=2&limit=50", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer answer = harness.get(std::string("/api/submissions") + c.query);
        ASSERT_EQ(answer.status, 200);
        const std::vector<std::string> listed = idsOf(answer.json());
        ASSERT_EQ(listed.size(), c.count);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            // Newest first: the first listed is the last enqueued.
            EXPECT_EQ(listed[i], ids[ids.size() - 1 - i]);
        }
    }
}

TEST_F(SubmissionJobRoutesTest, TheStatusFilterLooksOnlyAtTheListedJobs) {
    const std::vector<std::string> ids = enqueue(3);
    // The newest job is cancelled, so the two older ones stay queued.
    ASSERT_TRUE(harness.jobs().cancel(ids[2]));
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    // The filter runs on the jobs the limit already picked: limit=1 takes only the cancelled
    // newest, leaving no queued one. Statuses match case-sensitively, and an empty status filters
    // nothing.
    const std::vector<Case> cases = {
        {"?status=queued", {ids[1], ids[0]}},
        {"?status=cancelled", {ids[2]}},
        {"?status=QUEUED", {}},
        {"?status=", {ids[2], ids[1], ids[0]}},
        {"?status=queued&limit=1", {}},
        {"?status=queued&limit=2", {ids[1]}},
        {"?status=completed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer answer = harness.get(std::string("/api/submissions") + c.query);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(idsOf(answer.json()), c.expected);
    }
}

TEST_F(SubmissionJobRoutesTest, CancelOnlyAQueuedJob) {
    const std::string id = harness.post("/api/submissions", kCreateBody).json().at("id");

    // Cancelling a queued job answers 204 with no body and sets completedAt.
    Answer answer = harness.del("/api/submissions/" + id);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
    const json job = harness.get("/api/submissions/" + id).json();
    EXPECT_EQ(job.at("status"), "cancelled");
    EXPECT_NE(job.at("completedAt"), "");

    // A second cancel is refused with 409 and leaves completedAt as it was.
    answer = harness.del("/api/submissions/" + id);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, R"({"error":"job is not in a cancellable state"})");
    EXPECT_EQ(harness.get("/api/submissions/" + id).json().at("completedAt"), job.at("completedAt"));

    answer = harness.del("/api/submissions/no-such-job");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"job not found"})");
}

TEST_F(SubmissionJobRoutesTest, ResultsWaitForTheFilingNumbers) {
    const std::vector<std::string> ids = enqueue(2);
    ASSERT_TRUE(harness.jobs().cancel(ids[1]));
    struct Case {
        std::string id;
        int status;
        std::string body;
    };
    // Results stay refused with 425 until polling is reached, with the current status in the
    // answer; an unknown id gets 404.
    const std::vector<Case> cases = {
        {ids[0], 425, R"({"error":"job has not reached polling state","status":"queued"})"},
        {ids[1], 425, R"({"error":"job has not reached polling state","status":"cancelled"})"},
        {"no-such-job", 404, R"({"error":"job not found"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Answer answer = harness.get("/api/submissions/" + c.id + "/results");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(SubmissionJobRoutesTest, PathsOutsideThePatternsGetTheLibrarys404) {
    const std::string id = enqueue(1).front();
    // A trailing slash or an extra segment matches no route, so the status is 404 with the
    // library's body. An unknown id inside the pattern gets the route's own JSON error.
    EXPECT_EQ(harness.get("/api/submissions/").status, 404);
    EXPECT_EQ(harness.get("/api/submissions/" + id + "/results/x").status, 404);
    EXPECT_EQ(harness.get("/api/submissions/no-such-job").body, R"({"error":"job not found"})");
}

TEST_F(SubmissionJobRoutesTest, AJobIsForgottenAfterAThousandNewerOnes) {
    const std::string first = harness.post("/api/submissions", kCreateBody).json().at("id");
    // With 999 newer jobs the first is still within the store's thousand; the 1000th newer one
    // evicts it, and read, cancel and results then all answer 404.
    enqueue(999);
    EXPECT_EQ(harness.get("/api/submissions/" + first).status, 200);
    enqueue(1);
    EXPECT_EQ(harness.get("/api/submissions/" + first).status, 404);
    EXPECT_EQ(harness.del("/api/submissions/" + first).status, 404);
    EXPECT_EQ(harness.get("/api/submissions/" + first + "/results").status, 404);
}

}  // namespace
}  // namespace velk::test
