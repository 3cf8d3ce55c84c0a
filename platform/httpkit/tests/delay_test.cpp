// Delayed replies completed from other threads while the engine runs.
#include "fake_port.h"
#include "site.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Holds the reply to a posted form, completes it from a second thread and checks what the client
// receives while the test thread steps the engine. The fixture starts an engine with one user and
// posts the slow form; the site leaves the number of the held connection in site::rec().held, and
// completeFrom uses that number on the other thread. The next held post overwrites the number, so
// a test copies it straight after posting.
void quiet(int, const char*) {}

class HttpkitDelayed : public ::testing::Test {
public:
    void SetUp() override {
        fake::reset();
        site::resetRec();
        RpConfig cfg{};
        cfg.log = quiet;
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        RpAddObjects(h, site::objects(), site::objectCount());
        RpAddPort(h, 80, 0);
        RpAddUser(h, "admin", "secret", 1, 0, 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    void TearDown() override { RpStopEngine(h); }

    std::string auth() { return "Authorization: " + site::basic("admin", "secret") + "\r\n"; }

    // Posts the slow form; returns the session, its reply held.
    int postSlow() {
        int s = fake::connect();
        fake::run(h);
        fake::feed(s, "GET /Slow HTTP/1.1\r\nHost: h\r\n" + auth() + "\r\n");
        fake::run(h);
        // The form is refused without a token from its own page, so the page is fetched first.
        // With no response, at(0) throws and the test ends here.
        std::string t = site::tokenOf(site::parseResponses(fake::session(s).fromServer).at(0).body);
        // Drops the page's reply, so whatever is found in fromServer later answers the post.
        fake::session(s).fromServer.clear();
        std::string body = "FormToken=" + t + "&Name=slow";
        fake::feed(s, "POST /Forms/Slow HTTP/1.1\r\nHost: h\r\n" + auth() +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
        fake::run(h);
        return s;
    }

    // The engine's loop: steps woken connections until done() or 10 s pass.
    template <class F> bool serveUntil(F done) {
        // The deadline turns a lost completion into a failed test instead of a hang.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            fake::waitWake(50);
            fake::run(h);
        }
        return true;
    }

    RpHandle h = nullptr;
};

// RpSetRedirect takes no connection number, so the held connection is made current first and the
// previous one put back afterwards. The redirect has to be set before the completion, because the
// engine thread may send the reply as soon as it is completed.
void completeFrom(RpHandle h, int c, const char* url) {
    int prev = RpSetCurrentConnection(h, c);
    RpSetRedirect(h, url);
    RpCompleteDelayedFunction(h, c);
    RpSetCurrentConnection(h, prev);
}

TEST_F(HttpkitDelayed, APageThreadsCompletionIsSentOnTheEngineThread) {
    int s = postSlow();
    int c = site::rec().held;
    ASSERT_GE(c, 0);
    EXPECT_TRUE(fake::session(s).fromServer.empty());
    std::thread page([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        completeFrom(h, c, "/Done");
    });
    bool ok = serveUntil([&] { return !fake::session(s).fromServer.empty(); });
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    page.join();
    ASSERT_TRUE(ok);
    auto rs = site::parseResponses(fake::session(s).fromServer);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 303);
    EXPECT_EQ(rs[0].headers["location"], "/Done");
    for (auto id : fake::session(s).sendThreads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(HttpkitDelayed, ACompletionForAClientThatHasGoneIsDropped) {
    int s = postSlow();
    int c = site::rec().held;
    ASSERT_GE(c, 0);
    // The client leaves while its reply is still held, so the completion that follows finds nobody
    // to answer.
    fake::closeClient(s);
    fake::run(h);
    std::thread page([&] { completeFrom(h, c, "/Done"); });
    page.join();
    ASSERT_TRUE(serveUntil([&] { return fake::session(s).serverClosed; }));
    std::thread late([&] { completeFrom(h, c, "/Late"); });   // nothing is held any more
    late.join();
    fake::run(h);
    // The connection serves the next client.
    int next = fake::connect();
    fake::run(h);
    fake::feed(next, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    fake::run(h);
    auto rs = site::parseResponses(fake::session(next).fromServer);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
}

TEST_F(HttpkitDelayed, TwoHeldRepliesCompleteInEitherOrder) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "second first" : "first first");
        int s1 = postSlow();
        int c1 = site::rec().held;
        int s2 = postSlow();
        int c2 = site::rec().held;
        ASSERT_NE(c1, c2);
        std::thread page([&] {
            if (reversed) {
                completeFrom(h, c2, "/Two");
                completeFrom(h, c1, "/One");
            } else {
                completeFrom(h, c1, "/One");
                completeFrom(h, c2, "/Two");
            }
        });
        bool ok = serveUntil([&] {
            return !fake::session(s1).fromServer.empty() && !fake::session(s2).fromServer.empty();
        });
        page.join();
        ASSERT_TRUE(ok);
        EXPECT_EQ(site::parseResponses(fake::session(s1).fromServer).at(0).headers["location"], "/One");
        EXPECT_EQ(site::parseResponses(fake::session(s2).fromServer).at(0).headers["location"], "/Two");
        // Both rounds run on one engine, so the clients of this round leave before the next one
        // connects.
        fake::closeClient(s1);
        fake::closeClient(s2);
        fake::run(h);
    }
}

} // namespace
