// The client half without a socket: the session's mapping of failures to codes
// and location lines, its retry, the exports over an installed test session,
// and the debug-print and assertion output.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "KronRpcClientSession.h"
#include "debugprint.h"
#include "fake_thrift_client.h"
#include "rpc_test_support.h"
#include "rpcsocket.h"
#include "zuapal/HeapText.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zukron/zukron_rpc.h"
#include "zukron/zukron_rpc_session.h"
#include "zutest/thread_clock.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using rpctest::FakeThriftClient;
using rpctest::Status;
using ::testing::HasSubstr;
using zutest::ThreadClock;

namespace {

// Both paths are compared as part of whole JSON records, so they must match the reported "file"
// text character for character. kSessionFile is the default of location(); kClientFile also
// supplies the file column in assertionPattern().
const std::string kSessionFile = "zukron_engine/source/zukron_rpc/KronRpcClientSession.cpp";
const std::string kClientFile = "zukron_engine/source/zukron_rpc/rpcclient.cpp";

// Returns the record without its closing brace, so that a caller can append a "std_exception_what"
// member before adding "}" itself. location("kRpcClientFailureCode", 48) ends in
// ,"line":48,"component":"zukron_rpc". The constant is added to a std::string, so it must not be
// null.
std::string location(const char* constant, int line, const std::string& file = kSessionFile)
{
    return std::string("{\"error_constant\":\"") + constant + "\",\"file\":\"" + file +
           "\",\"line\":" + std::to_string(line) + ",\"component\":\"zukron_rpc\"";
}

// One session operation, called with the caller's status.
struct Operation {
    const char* name;
    // The "line" value expected when a Thrift exception ends this operation. Other exceptions are
    // expected one higher, through MappingCase::lineOffset.
    int thriftLine;
    // Only adjustTime has a result of its own; the other wrappers return 0, which is why the tests
    // compare the result for adjustTime alone.
    std::function<int32_t(KronRpcClientSessionBase&, zuerr_Status*)> call;
};

// One entry for each operation of the session, so that a rule can be checked across all of them.
// The numbers must equal what the session reports; those of operations that take strings are
// repeated in the table of the argument-length test and have to be changed there too.
std::vector<Operation> operations()
{
    return {
        {"getKronAttrJson", 48,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) {
             // The answer is dropped when the lambda returns: the tests that run this table look
             // at the status and the client's counters, not at the text.
             std::string a;
             s.getKronAttrJson("selectedTrId", a, st);
             return 0;
         }},
        {"getKronMetadataJson", 68,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) {
             std::string a;
             s.getKronMetadataJson(a, st);
             return 0;
         }},
        {"getTrAttrJson", 90,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) {
             std::string a;
             s.getTrAttrJson("gps", "priority", a, st);
             return 0;
         }},
        {"getTrMetadataJson", 111,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) {
             std::string a;
             s.getTrMetadataJson("gps", a, st);
             return 0;
         }},
        {"setTrAttr", 131,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) {
             s.setTrAttr("gps", "priority", "3", st);
             return 0;
         }},
        {"updateTrFromConfig", 149,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) {
             s.updateTrFromConfig("gps", st);
             return 0;
         }},
        {"persistConfig", 166,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) {
             s.persistConfig(st);
             return 0;
         }},
        {"adjustTime", 182,
         [](KronRpcClientSessionBase& s, zuerr_Status* st) { return s.adjustTime(1, 2, st); }},
    };
}

// Serves both as the pause given to the session and as the step in attemptTimes(), so the expected
// times follow when it is changed.
constexpr int64_t kStepNanos = 5000000;

// A session over a fake client, with the counters the fake keeps. The order of the members
// matters: the client is built from the counters and the session from the client, and on
// destruction the session goes first, taking the client with it while the counters still exist.
struct Harness {
    // Steps of 5 ms. The default budget is far longer than any test, so it
    // only bounds a retry that never succeeds; the test of the budget itself
    // runs the session on a clock of its own (ThreadClock).
    explicit Harness(int64_t retryBudgetNanos = 60000000000)
        : session(std::unique_ptr<FakeThriftClient>(client), retryBudgetNanos, kStepNanos)
    {}
    // Lives outside the client so that a test can read it after the call. The count of calls is
    // already raised when onCall runs, which the tests that fail the first two calls depend on.
    FakeThriftClient::Counters counters;
    FakeThriftClient* client = new FakeThriftClient(counters); // the session's
    // Owns the client through the unique_ptr it was built with. The raw pointer beside it is only
    // for setting hooks and results, and must not be deleted.
    KronRpcClientSession session;
};

// When the attempts of a retry that keeps failing are made, on the thread
// clock: at every step while no more than the budget has passed, then once
// more.
std::vector<int64_t> attemptTimes(int64_t budgetNanos)
{
    // A budget of 30 ms with steps of 5 ms gives 30 / 5 + 2 = 8 times: 0, 5, 10, 15, 20, 25, 30
    // and 35 ms after kStart.
    std::vector<int64_t> times;
    // The bound lies one step beyond the budget and is inclusive, which adds exactly one attempt
    // after the budget has passed. This also holds for a budget that is no multiple of the step:
    // 32 ms still ends with the attempt at 35 ms.
    for (int64_t at = ThreadClock::kStart; at <= ThreadClock::kStart + budgetNanos + kStepNanos;
         at += kStepNanos) {
        times.push_back(at);
    }
    return times;
}

// One exception and the status it must turn into. The same cases are used twice, for exceptions
// inside a session's operation and for exceptions that leave the session and are caught by an
// export, so no line is stored here, only an offset.
struct MappingCase {
    const char* name;
    // Runs inside the fake's call or the recording session, and must throw: the tests expect an
    // error code afterwards.
    std::function<void()> raise;
    int32_t code;
    const char* constant; // null: no location record
    // Added to the line of the operation or export under test: for getKronAttrJson, 0 gives 48 and
    // 1 gives 49.
    int lineOffset;       // 0 for L, 1 for L + 1
    // Put into the expected JSON as it stands, so the texts must hold no character that JSON would
    // escape.
    const char* what;     // "std_exception_what", or null for none
};

std::vector<MappingCase> mappingCases()
{
    // The first three are Thrift exceptions and share one code. They also derive from
    // std::exception, so they must be told apart before the general case, or they would come out
    // as -52008 at the next line. The transport failure here is a plain END_OF_FILE during a call,
    // which is not made again; only a CallNotReadError is.
    return {
        {"transport failure during the call",
         [] { throw TTransportException(TTransportException::END_OF_FILE, "peer went away"); }, -52024,
         "kRpcClientFailureCode", 0, "peer went away"},
        {"protocol failure", [] { throw TProtocolException(TProtocolException::SIZE_LIMIT, "too big"); },
         -52024, "kRpcClientFailureCode", 0, "too big"},
        {"application exception",
         [] { throw TApplicationException(TApplicationException::UNKNOWN_METHOD, "no such"); }, -52024,
         "kRpcClientFailureCode", 0, "no such"},
        {"logic error", [] { throw std::invalid_argument("bad arg"); }, -52005, "zuapalerr_invalidParameter",
         1, "bad arg"},
        {"bad cast", [] { throw std::bad_cast(); }, -52004, "zuapalerr_dynamicCastFailed", 1,
         "std::bad_cast"},
        {"bad alloc", [] { throw std::bad_alloc(); }, -52000, "zuapalerr_memoryFull", 1, "std::bad_alloc"},
        {"other standard exception", [] { throw std::runtime_error("lock broke"); }, -52008,
         "zuapalerr_osFault", 1, "lock broke"},
        {"anything else", [] { throw 42; }, -52008, "zuapalerr_osFault", 1, nullptr},
    };
}

// Runs every operation against every mapping case, 8 times 8 combinations, and compares the
// complete JSON text, so an added or reordered member fails the test as well.
TEST(ClientSessionMapping, EachFailureGivesItsCodeAndLine)
{
    for (const Operation& op : operations()) {
        for (const MappingCase& c : mappingCases()) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            // A new harness for each combination starts the counters at zero. One close at the end
            // then also shows that the failed call was not repeated on a second connection.
            Harness h;
            h.client->onCall = c.raise;
            Status status;
            int32_t result = op.call(h.session, status.get());
            EXPECT_EQ(c.code, status.s.code);
            // For getTrAttrJson and the logic error this is 90 + 1, so the record must say
            // "line":91.
            std::string expected = location(c.constant, op.thriftLine + c.lineOffset);
            // The thrown int has no text, so its record must end after the component, without an
            // empty "std_exception_what".
            if (c.what != nullptr) {
                expected += std::string(",\"std_exception_what\":\"") + c.what + "\"";
            }
            EXPECT_EQ(expected + "}", status.json());
            // adjustTime has a return value to fill even when it fails, and it repeats the status
            // code there.
            if (std::string(op.name) == "adjustTime") {
                EXPECT_EQ(c.code, result);
            }
            // The connection is closed after a failed call as after a good one.
            EXPECT_EQ(1, h.counters.closes);
        }
    }
}

// An error that the daemon itself sent is passed on with its own code and JSON; the session adds
// no location record, not even when the details are empty.
TEST(ClientSessionMapping, TheDaemonsErrorArrivesWithItsCodeAndDetails)
{
    const std::vector<std::pair<std::string, std::string>> answers = {
        {R"({"error_constant":"x","file":"kron.cpp","line":1278,"component":"zukron_engine"})",
         R"({"error_constant":"x","file":"kron.cpp","line":1278,"component":"zukron_engine"})"},
        {"", ""},
    };
    for (const auto& [json, details] : answers) {
        for (int32_t entry : {0, 3}) { // a warning on entry is replaced
            Harness h;
            // The init-capture is needed because a lambda cannot capture a structured binding by
            // its plain name in C++17. It also gives the hook its own copy of the text.
            h.client->onCall = [json = json] {
                zukronrpc::thrift_zuerr e;
                e.code = -1074100990;
                e.json = json;
                throw e;
            };
            Status status(entry);
            std::string answer = "untouched";
            h.session.getKronAttrJson("nope", answer, status.get());
            EXPECT_EQ(-1074100990, status.s.code);
            EXPECT_EQ(details, status.json());
        }
    }
}

// A zuerr::Exception carries a finished status, which replaces the session's own mapping. Neither
// -52006 nor 7 could come from that mapping: its codes are others, and persistConfig reports 166
// or 167.
TEST(ClientSessionMapping, AStatusExceptionIsMergedAsItIs)
{
    constexpr uint32_t kThrownLine = 7; // the thrown status's own line, which the merge keeps
    Harness h;
    h.client->onCall = [] {
        zuerr::Exception e;
        zuerr::Details::fail(&e.status, -52006, ZU_LOCATION(kThrownLine, "zuapalerr_resourceNotFound"));
        throw e;
    };
    Status status;
    h.session.persistConfig(status.get());
    EXPECT_EQ(-52006, status.s.code);
    EXPECT_THAT(status.json(), HasSubstr("\"error_constant\":\"zuapalerr_resourceNotFound\""));
    EXPECT_THAT(status.json(), HasSubstr("\"line\":7"));
}

// A negative code on entry counts as an error and must stop the operation before it opens a
// connection. The status keeps its code and gains no details.
TEST(ClientSession, AnErrorOnEntryDoesNothing)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Harness h;
        Status status(-52000);
        int32_t result = op.call(h.session, status.get());
        EXPECT_EQ(-52000, status.s.code);
        EXPECT_EQ(nullptr, status.s.json);
        EXPECT_EQ(0, h.counters.opens);
        if (std::string(op.name) == "adjustTime") {
            // With nothing sent, adjustTime still returns a value: the error it was entered with.
            EXPECT_EQ(-52000, result);
        }
    }
}

// Each operation uses one connection of its own for one call. Nothing stays open between calls.
TEST(ClientSession, ASuccessfulCallOpensCallsAndCloses)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Harness h;
        // Chosen to differ from the arguments 1 and 2 and from the 0 of the other wrappers, so it
        // can only have come from the client.
        h.client->adjustResult = 17;
        Status status(5); // a warning does not stop the call and stays
        int32_t result = op.call(h.session, status.get());
        EXPECT_EQ(5, status.s.code);
        EXPECT_EQ(1, h.counters.opens);
        EXPECT_EQ(1, h.counters.calls);
        EXPECT_EQ(1, h.counters.closes);
        if (std::string(op.name) == "adjustTime") {
            EXPECT_EQ(17, result);
            // Shows that the two numbers arrive in the order in which they were given.
            EXPECT_EQ("adjustTime(1,2)", h.counters.lastCall);
        }
    }
}

// A string argument longer than the service reads would be closed unread
// and the call made again for the whole budget: the call fails at once with
// -52024 naming the argument, and nothing is opened or sent. An argument of
// exactly the limit goes out.
TEST(ClientSession, AnArgumentLongerThanTheServiceReadsIsRefusedBeforeAnythingIsSent)
{
    // 16777216 bytes, as the expected message below spells out; a changed limit needs a changed
    // message too.
    const size_t limit = size_t(zukronrpc::kStringLimit);
    const std::string longest(limit, 'v');
    // One byte more than the service reads. With longest it pins the bound from both sides:
    // 16777217 bytes are refused and 16777216 are sent.
    const std::string beyond(limit + 1, 'v');
    struct Case {
        const char* method;
        const char* argument;
        int thriftLine;
        std::function<void(KronRpcClientSessionBase&, const std::string&, zuerr_Status*)> call;
    };
    // The reading lambdas capture this by reference, so it has to be declared before the table and
    // outlive it.
    std::string a;
    // Each string position of each operation has its own entry, because the message names the
    // argument. getKronMetadataJson, persistConfig and adjustTime take no string and so do not
    // appear.
    const Case cases[] = {
        {"getKronAttrJson", "kronAttrName", 48,
         [&](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.getKronAttrJson(v, a, st);
         }},
        {"getTrAttrJson", "trId", 90,
         [&](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.getTrAttrJson(v, "priority", a, st);
         }},
        {"getTrAttrJson", "trAttrName", 90,
         [&](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.getTrAttrJson("gps", v, a, st);
         }},
        {"getTrMetadataJson", "trId", 111,
         [&](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.getTrMetadataJson(v, a, st);
         }},
        {"setTrAttr", "trId", 131,
         [](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.setTrAttr(v, "priority", "3", st);
         }},
        {"setTrAttr", "trAttrName", 131,
         [](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.setTrAttr("gps", v, "3", st);
         }},
        {"setTrAttr", "value", 131,
         [](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.setTrAttr("gps", "priority", v, st);
         }},
        {"updateTrFromConfig", "trId", 149,
         [](KronRpcClientSessionBase& s, const std::string& v, zuerr_Status* st) {
             s.updateTrFromConfig(v, st);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.argument);
        // The refused and the sent call use separate harnesses, so the zero counts of the first
        // cannot be blurred by the second.
        Harness refused;
        Status status;
        c.call(refused.session, beyond, status.get());
        EXPECT_EQ(-52024, status.s.code);
        // The refusal is reported like a Thrift failure, with the same constant and line, and not
        // as the invalid parameter that a logic error would give.
        EXPECT_EQ(location("kRpcClientFailureCode", c.thriftLine) +
                      ",\"std_exception_what\":\"the argument " + c.argument + " of " + c.method +
                      " is 16777217 bytes long; the service reads strings of "
                      "at most 16777216 bytes\"}",
                  status.json());
        // No opening at all: the length is checked before the retry begins, so a refused argument
        // costs none of the budget.
        EXPECT_EQ(0, refused.counters.opens);
        EXPECT_EQ(0, refused.counters.calls);

        Harness sent;
        Status fine;
        c.call(sent.session, longest, fine.get());
        EXPECT_EQ(0, fine.s.code) << fine.json();
        EXPECT_EQ(1, sent.counters.calls);
    }
}

TEST(ClientSessionRetry, OpeningsThatFindNoDaemonAreRetried)
{
    for (auto type :
         {TTransportException::UNKNOWN, TTransportException::NOT_OPEN, TTransportException::END_OF_FILE}) {
        SCOPED_TRACE(int(type));
        Harness h;
        // Attempts count from 1, so the first two openings fail and the third succeeds. That takes
        // two real pauses of 5 ms, since no ThreadClock is installed here.
        h.client->onOpen = [type](int attempt) {
            if (attempt < 3) {
                throw TTransportException(type, "not yet");
            }
        };
        Status status;
        std::string answer;
        h.session.getKronAttrJson("selectedTrId", answer, status.get());
        EXPECT_EQ(0, status.s.code) << status.json();
        EXPECT_EQ(3, h.counters.opens);
        // An opening that failed is not followed by a call; only the third attempt gets that far.
        EXPECT_EQ(1, h.counters.calls);
    }
}

TEST(ClientSessionRetry, OtherOpeningFailuresAreNotRetried)
{
    // These types do not mean that the daemon is absent, so waiting for it would not help. The
    // first failure is reported at once, although the harness has a budget of a minute.
    for (auto type : {TTransportException::TIMED_OUT, TTransportException::INTERRUPTED,
                      TTransportException::BAD_ARGS, TTransportException::INTERNAL_ERROR}) {
        SCOPED_TRACE(int(type));
        Harness h;
        h.client->onOpen = [type](int) { throw TTransportException(type, "refused"); };
        Status status;
        h.session.persistConfig(status.get());
        EXPECT_EQ(-52024, status.s.code);
        EXPECT_EQ(1, h.counters.opens);
        // Only an opening that succeeded is closed again.
        EXPECT_EQ(0, h.counters.closes);
    }
    // Nor is an opening that reached a socket held by another user.
    Harness h;
    // A socket held by another user must end the call immediately too, and its text must reach the
    // caller, who could not otherwise tell it from a service that is down.
    h.client->onOpen = [](int) { throw UntrustedServerError("held by another user"); };
    Status status;
    h.session.persistConfig(status.get());
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_EQ(1, h.counters.opens);
    EXPECT_THAT(status.json(), HasSubstr("\"std_exception_what\":\"held by another user\""));
}

TEST(ClientSessionRetry, AFailureThatRemainsIsReportedAfterTheBudgetWithOneLastAttempt)
{
    constexpr int64_t kBudgetNanos = 30000000;
    Harness h(kBudgetNanos);
    std::vector<int64_t> opensAt;
    h.client->onOpen = [&opensAt](int) {
        // Reads the clock installed on the calling thread, so the session has to be called while a
        // ThreadClock exists.
        opensAt.push_back(ThreadClock::current()->now());
        throw TTransportException(TTransportException::NOT_OPEN, "Could not connect");
    };
    Status status;
    int32_t result = 0;
    std::vector<int64_t> sleeps;
    {
        // Installed around the call alone. Its list of sleeps has to be copied out before the
        // block ends, because it goes with the clock.
        const ThreadClock clock;
        result = h.session.adjustTime(1, 2, status.get());
        sleeps = clock.sleeps();
    }
    EXPECT_EQ(-52024, status.s.code);
    EXPECT_EQ(-52024, result);
    // The text is that of the opening failure itself; running out of budget has no message of its
    // own.
    EXPECT_EQ(location("kRpcClientFailureCode", 182) + ",\"std_exception_what\":\"Could not connect\"}",
              status.json());
    // An attempt at every step while no more than the budget has passed (at
    // 0, 5, ... 30 ms), then one more after it (35 ms), with a sleep of one
    // step between any two.
    const std::vector<int64_t> expected = attemptTimes(kBudgetNanos);
    EXPECT_EQ(expected, opensAt);
    // Eight attempts have seven pauses between them, 35 ms in all. There is no pause after the
    // last attempt, as nothing would follow it.
    EXPECT_EQ(std::vector<int64_t>(expected.size() - 1, kStepNanos), sleeps);
    EXPECT_EQ(0, h.counters.calls);
}

// A call that the daemon closed unread is made again on a new connection,
// until the daemon reads it; anything else that ends a call is not (the
// mapping cases above: one connection each).
TEST(ClientSessionRetry, ACallClosedUnreadIsMadeAgainUntilTheDaemonReadsIt)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Harness h;
        h.client->adjustResult = 17;
        // Calls 1 and 2 are closed unread and call 3 returns. The exception has the same
        // END_OF_FILE type as the plain transport failure that is not repeated, so its class
        // decides and not its type.
        h.client->onCall = [&h] {
            if (h.counters.calls < 3) {
                throw CallNotReadError(TTransportException::END_OF_FILE, "No more data to read.");
            }
        };
        Status status;
        int32_t result = op.call(h.session, status.get());
        EXPECT_EQ(0, status.s.code) << status.json();
        // Every repetition gets a new connection, and each of the three is closed again, including
        // those on which the call failed.
        EXPECT_EQ(3, h.counters.opens);
        EXPECT_EQ(3, h.counters.calls);
        EXPECT_EQ(3, h.counters.closes);
        if (std::string(op.name) == "adjustTime") {
            EXPECT_EQ(17, result);
        }
    }
}

// Openings that find no daemon and calls that a daemon closes unread share
// one budget and one pace: the attempts keep the steps of the openings' retry
// whichever way each fails, and the last one's failure is reported.
TEST(ClientSessionRetry, CallsClosedUnreadShareTheOpeningsBudget)
{
    constexpr int64_t kBudgetNanos = 30000000;
    Harness h(kBudgetNanos);
    std::vector<int64_t> opensAt;
    // Odd attempts fail while opening, and even ones open and then have their call closed unread.
    // If the two kinds of failure had separate budgets or pauses, the recorded times would differ
    // from attemptTimes().
    h.client->onOpen = [&opensAt](int attempt) {
        opensAt.push_back(ThreadClock::current()->now());
        if (attempt % 2 == 1) {
            throw TTransportException(TTransportException::NOT_OPEN, "Could not connect");
        }
    };
    h.client->onCall = [] {
        throw CallNotReadError(TTransportException::END_OF_FILE, "No more data to read.");
    };
    Status status;
    std::vector<int64_t> sleeps;
    {
        const ThreadClock clock;
        h.session.setTrAttr("gps", "priority", "3", status.get());
        sleeps = clock.sleeps();
    }
    EXPECT_EQ(-52024, status.s.code);
    // The eighth and last attempt is an even one, so the text is that of the unread call and not
    // "Could not connect".
    EXPECT_EQ(location("kRpcClientFailureCode", 131) + ",\"std_exception_what\":\"No more data to read.\"}",
              status.json());
    const std::vector<int64_t> expected = attemptTimes(kBudgetNanos);
    EXPECT_EQ(expected, opensAt);
    EXPECT_EQ(std::vector<int64_t>(expected.size() - 1, kStepNanos), sleeps);
    // Every other attempt reached a daemon, which closed the call unread.
    EXPECT_EQ(int(expected.size() / 2), h.counters.calls.load());
    // Attempts 2, 4, 6 and 8 opened a connection: four calls and four closes. The four failed
    // openings add no close.
    EXPECT_EQ(h.counters.calls.load(), h.counters.closes.load());
}

// Exports over an installed test session.
class RecordingSession : public KronRpcClientSessionBase {
public:
    // The flag is optional and is written by the destructor, so it must outlive the session. It
    // lets a test see when the exports delete the session they hold.
    explicit RecordingSession(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingSession() override
    {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }
    void getKronAttrJson(const std::string& name, std::string& answer, zuerr_Status* s) override
    {
        // Each override only writes its name and arguments as one string and leaves the rest to
        // enter(), so the tests can compare whole calls as text.
        enter("getKronAttrJson(" + name + ")", answer, s);
    }
    void getKronMetadataJson(std::string& answer, zuerr_Status* s) override
    {
        enter("getKronMetadataJson()", answer, s);
    }
    void getTrAttrJson(const std::string& trId, const std::string& attr, std::string& answer,
                       zuerr_Status* s) override
    {
        enter("getTrAttrJson(" + trId + "," + attr + ")", answer, s);
    }
    void getTrMetadataJson(const std::string& trId, std::string& answer, zuerr_Status* s) override
    {
        enter("getTrMetadataJson(" + trId + ")", answer, s);
    }
    void setTrAttr(const std::string& trId, const std::string& attr, const std::string& value,
                   zuerr_Status* s) override
    {
        // enter() needs somewhere to write an answer; operations without one throw it away.
        std::string unused;
        enter("setTrAttr(" + trId + "," + attr + "," + value + ")", unused, s);
    }
    void updateTrFromConfig(const std::string& trId, zuerr_Status* s) override
    {
        std::string unused;
        enter("updateTrFromConfig(" + trId + ")", unused, s);
    }
    void persistConfig(zuerr_Status* s) override
    {
        std::string unused;
        enter("persistConfig()", unused, s);
    }
    int32_t adjustTime(int64_t tr, int64_t tk, zuerr_Status* s) override
    {
        std::string unused;
        enter("adjustTime(" + std::to_string(tr) + "," + std::to_string(tk) + ")", unused, s);
        // Follows the real session's rule that an error code is also the return value. The 9 marks
        // a success and matches none of the arguments used in the tests.
        return s->code < 0 ? s->code : 9;
    }

    // Grows in step with statuses: both get one entry per call, even for a call that then throws
    // or fails.
    std::vector<std::string> calls;
    // Addresses only, to check that an export passes on the caller's status and not a copy. They
    // may point to a status that is gone, so they are compared and not followed.
    std::vector<zuerr_Status*> statuses;
    std::string answer = R"({"selectedTrId":"gps"})";
    // 0 means success. A value for adjustTime must be negative, or the call would still return 9.
    int32_t failWith = 0;
    std::function<void()> raise; // a session that throws, against the contract

private:
    // The order matters: the call is recorded first, so it is seen whatever follows, then raise
    // may throw, then failWith may set an error. The answer is written only when neither applies,
    // so a failed call hands nothing back.
    void enter(const std::string& call, std::string& out, zuerr_Status* s)
    {
        calls.push_back(call);
        statuses.push_back(s);
        if (raise) {
            raise();
        }
        if (failWith != 0) {
            setCode(s, failWith);
            return;
        }
        out = answer;
    }
    bool* destroyed_;
};

// These are globals because the reallocator is a plain function without a context argument through
// which a test could pass its own state.
std::vector<size_t> g_reallocSizes;
// SetUp does not empty this list, so a test that reads it must clear it first.
std::vector<void*> g_reallocBlocks;
bool g_reallocFails = false;
void* recordingRealloc(void* old, size_t size)
{
    g_reallocSizes.push_back(size);
    g_reallocBlocks.push_back(old);
    // Answers null without touching the old block, as realloc does when it fails. The request is
    // already recorded by then.
    if (g_reallocFails) {
        return nullptr;
    }
    return std::realloc(old, size);
}

// Installs a RecordingSession behind the exports for each test, so no socket is involved, and
// removes it afterwards so that no later test finds it.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The exports own the session once it is installed. session_ is only borrowed: it must not
        // be deleted here and is not valid after TearDown.
        session_ = new RecordingSession();
        zukronrpcc_test_setMockSession(session_);
        // The reallocator's globals outlive a test, so they are reset before each one, above all
        // the failure switch that one test leaves on.
        g_reallocSizes.clear();
        g_reallocFails = false;
    }
    void TearDown() override { zukronrpcc_test_setMockSession(nullptr); }
    RecordingSession* session_;
    zuapal::HeapText buffer_;
};

// One text export, called with the reallocator and the buffer.
struct TextExport {
    // Must agree with the arguments given in run, as it is compared with what the recording
    // session wrote down.
    const char* call;
    std::function<void(char**, zuerr_Status*)> run;
};

// The four exports that return text share the same rules for the buffer, so the tests below run
// each rule over all of them.
std::vector<TextExport> textExports()
{
    return {
        {"getKronAttrJson(selectedTrId)",
         [](char** b, zuerr_Status* s) {
             zukronrpcc_getKronAttrJson("selectedTrId", recordingRealloc, b, s);
         }},
        {"getKronMetadataJson()",
         [](char** b, zuerr_Status* s) { zukronrpcc_getKronMetadataJson(recordingRealloc, b, s); }},
        {"getTrAttrJson(gps,type)",
         [](char** b, zuerr_Status* s) { zukronrpcc_getTrAttrJson("gps", "type", recordingRealloc, b, s); }},
        {"getTrMetadataJson(gps)",
         [](char** b, zuerr_Status* s) { zukronrpcc_getTrMetadataJson("gps", recordingRealloc, b, s); }},
    };
}

TEST_F(ExportsTest, TextAnswersAreHandedOverThroughTheReallocator)
{
    for (const TextExport& e : textExports()) {
        SCOPED_TRACE(e.call);
        Status status;
        // Cleared for each export, because the check below is for exactly one request per call.
        g_reallocSizes.clear();
        e.run(zuapal::slot(buffer_), status.get());
        EXPECT_EQ(0, status.s.code);
        EXPECT_EQ(e.call, session_->calls.back());
        EXPECT_EQ(status.get(), session_->statuses.back()); // the caller's own status
        // Stops the test if nothing was requested, since the next line reads the first element.
        ASSERT_EQ(1u, g_reallocSizes.size());
        // The text and its terminator: the default answer has 22 characters, so 23 bytes are
        // requested. From the second export on, the buffer already holds a block, which is resized
        // and not replaced unseen.
        EXPECT_EQ(session_->answer.size() + 1, g_reallocSizes[0]);
        ASSERT_NE(nullptr, buffer_.get());
        EXPECT_STREQ(session_->answer.c_str(), buffer_.get());
    }
}

TEST_F(ExportsTest, AnEmptyAnswerAsksForOneByte)
{
    session_->answer.clear();
    Status status;
    zukronrpcc_getKronMetadataJson(recordingRealloc, zuapal::slot(buffer_), status.get());
    // The terminator still needs its byte, so an empty answer gives the caller an empty string and
    // not a null pointer.
    ASSERT_EQ(std::vector<size_t>{1}, g_reallocSizes);
    EXPECT_STREQ("", buffer_.get());
}

TEST_F(ExportsTest, AFailingReallocatorGivesMemoryFullAndKeepsTheCallersBlock)
{
    // A reallocator with realloc's contract leaves the old block valid when it
    // answers null: block, pointer and text stay the caller's, untouched.
    g_reallocFails = true;
    for (const TextExport& e : textExports()) {
        SCOPED_TRACE(e.call);
        // Exactly "before" and its terminator, 6 + 1 bytes.
        char* const callersBlock = static_cast<char*>(std::malloc(7));
        std::strcpy(callersBlock, "before");
        // Hands the block to buffer_, which frees the one from the round before. That is only
        // possible because the failed call left that block valid and still in the caller's hands.
        buffer_.reset(callersBlock);
        g_reallocSizes.clear();
        g_reallocBlocks.clear();
        Status status;
        e.run(zuapal::slot(buffer_), status.get());
        EXPECT_EQ(-52000, status.s.code);
        // Running out of memory here sets the code alone, without a JSON record, unlike a
        // bad_alloc thrown by the session.
        EXPECT_EQ(nullptr, status.s.json);
        EXPECT_EQ(std::vector<void*>{callersBlock}, g_reallocBlocks) << "asked to grow the caller's block";
        EXPECT_EQ(std::vector<size_t>{session_->answer.size() + 1}, g_reallocSizes);
        // Has to hold before the text is read through the same pointer.
        ASSERT_EQ(callersBlock, buffer_.get()) << "the caller's pointer was overwritten";
        EXPECT_STREQ("before", buffer_.get());
    }
}

TEST_F(ExportsTest, AFailedCallLeavesTheBufferUntouched)
{
    session_->failWith = -1074100990;
    for (const TextExport& e : textExports()) {
        SCOPED_TRACE(e.call);
        char marker[] = "old";
        // Points to an array on the stack, which could not be passed to realloc. The test depends
        // on the reallocator not being called after a failure, and checks that below.
        char* buffer = marker;
        Status status;
        e.run(&buffer, status.get());
        EXPECT_EQ(-1074100990, status.s.code);
        EXPECT_EQ(marker, buffer);
        EXPECT_TRUE(g_reallocSizes.empty());
    }
}

TEST_F(ExportsTest, AnErrorOnEntryReachesNothing)
{
    for (const TextExport& e : textExports()) {
        Status status(-52006);
        e.run(zuapal::slot(buffer_), status.get());
    }
    // Shared by the remaining exports: it stays in error, so none of them may reach the session.
    Status status(-52006);
    zukronrpcc_setTrAttr("gps", "priority", "1", status.get());
    zukronrpcc_updateTrFromConfig("gps", status.get());
    zukronrpcc_persistConfig(status.get());
    EXPECT_EQ(-52006, zukronrpcc_adjustTime(1, 2, status.get()));
    EXPECT_TRUE(session_->calls.empty());
    EXPECT_EQ(nullptr, buffer_.get());
    EXPECT_EQ(nullptr, status.s.json);
}

TEST_F(ExportsTest, TheOtherExportsReachTheSession)
{
    Status status;
    zukronrpcc_setTrAttr("gps", "priority", "1", status.get());
    zukronrpcc_updateTrFromConfig("ptp", status.get());
    zukronrpcc_persistConfig(status.get());
    // The 9 is the recording session's success value, so the export returns what the session
    // returned.
    EXPECT_EQ(9, zukronrpcc_adjustTime(-1, 2, status.get()));
    EXPECT_EQ(0, status.s.code);
    EXPECT_EQ((std::vector<std::string>{"setTrAttr(gps,priority,1)", "updateTrFromConfig(ptp)",
                                        "persistConfig()", "adjustTime(-1,2)"}),
              session_->calls);
    // For the failing case the export must return the session's error code in place of a time.
    session_->failWith = -52009;
    Status failed;
    EXPECT_EQ(-52009, zukronrpcc_adjustTime(1, 2, failed.get()));
}

TEST_F(ExportsTest, WhatTheSessionThrowsIsMappedAtTheExportsLine)
{
    constexpr int kExportsLine = 38; // rpcclient.cpp's fixed line for the exports' own catch
    for (const MappingCase& c : mappingCases()) {
        SCOPED_TRACE(c.name);
        // A session is meant to report through the status. These cases break that contract to show
        // that the export catches whatever still escapes and lets no C++ exception out of the C
        // interface.
        session_->raise = c.raise;
        Status status;
        zukronrpcc_persistConfig(status.get());
        EXPECT_EQ(c.code, status.s.code);
        // All exports share one line, so persistConfig stands for the rest: 38 for Thrift
        // exceptions and 39 for the others, with the path of the client file and not the
        // session's.
        std::string expected = location(c.constant, kExportsLine + c.lineOffset, kClientFile);
        if (c.what != nullptr) {
            expected += std::string(",\"std_exception_what\":\"") + c.what + "\"";
        }
        EXPECT_EQ(expected + "}", status.json());
    }
    // The daemon's error, thrown, keeps its code and details.
    session_->raise = [] {
        zukronrpc::thrift_zuerr e;
        e.code = -1074100990;
        e.json = R"({"error_constant":"x"})";
        throw e;
    };
    Status status;
    zukronrpcc_persistConfig(status.get());
    EXPECT_EQ(-1074100990, status.s.code);
    EXPECT_EQ(R"({"error_constant":"x"})", status.json());
}

TEST_F(ExportsTest, NullArgumentsAreRefused)
{
    // Covers each kind of pointer: a null string, a null place for the buffer and a null
    // reallocator. The name in front is the one the details must give under "function".
    const std::vector<std::pair<const char*, std::function<void(zuerr_Status*)>>> cases = {
        {"zukronrpcc_getKronAttrJson",
         [this](zuerr_Status* s) {
             zukronrpcc_getKronAttrJson(nullptr, recordingRealloc, zuapal::slot(buffer_), s);
         }},
        {"zukronrpcc_getKronAttrJson",
         [](zuerr_Status* s) { zukronrpcc_getKronAttrJson("a", recordingRealloc, nullptr, s); }},
        {"zukronrpcc_getKronMetadataJson",
         [this](zuerr_Status* s) { zukronrpcc_getKronMetadataJson(nullptr, zuapal::slot(buffer_), s); }},
        {"zukronrpcc_getTrAttrJson",
         [this](zuerr_Status* s) {
             zukronrpcc_getTrAttrJson("gps", nullptr, recordingRealloc, zuapal::slot(buffer_), s);
         }},
        {"zukronrpcc_getTrMetadataJson",
         [this](zuerr_Status* s) {
             zukronrpcc_getTrMetadataJson(nullptr, recordingRealloc, zuapal::slot(buffer_), s);
         }},
        {"zukronrpcc_setTrAttr",
         [](zuerr_Status* s) { zukronrpcc_setTrAttr("gps", "priority", nullptr, s); }},
        {"zukronrpcc_updateTrFromConfig", [](zuerr_Status* s) { zukronrpcc_updateTrFromConfig(nullptr, s); }},
    };
    for (const auto& [function, run] : cases) {
        SCOPED_TRACE(function);
        Status status;
        run(status.get());
        EXPECT_EQ(-52005, status.s.code);
        EXPECT_THAT(status.json(), HasSubstr("\"error_constant\":\"zuapalerr_invalidParameter\""));
        EXPECT_THAT(status.json(), HasSubstr(std::string("\"function\":\"") + function + "\""));
    }
    // The arguments are checked before the session is reached, so none of the refused calls was
    // recorded.
    EXPECT_TRUE(session_->calls.empty());
}

TEST(ExportsHooks, ApiVersionIsOne) { EXPECT_EQ(1, zukronrpcc_getApiVersion()); }

TEST(ExportsHooks, SetReplacesAndDeletesGetKeepsReleaseHandsBack)
{
    // Declared before the sessions, whose destructors write to the flags.
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    auto* first = new RecordingSession(&firstDestroyed);
    auto* second = new RecordingSession(&secondDestroyed);
    zukronrpcc_test_setMockSession(first);
    EXPECT_EQ(first, zukronrpcc_test_getMockSession());
    zukronrpcc_test_setMockSession(second);
    EXPECT_TRUE(firstDestroyed);
    EXPECT_EQ(second, zukronrpcc_test_getMockSession());
    // Releasing hands the ownership back to the caller: the session is not destroyed, and the test
    // has to delete it at the end.
    EXPECT_EQ(second, zukronrpcc_test_releaseMockSession());
    EXPECT_FALSE(secondDestroyed);
    delete second;
}

std::string assertionPattern(int line)
{
    // The plain line, the assertion line and the line holding one blank; the
    // file column is the last 32 characters of the source path.
    std::string file = kClientFile.substr(kClientFile.size() - 32);
    // The added 0 fills the four-digit line column and so fits only three-digit lines, 341
    // becoming 0341. The file column needs no blanks, since the last 32 characters of the path are
    // "/source/zukron_rpc/rpcclient.cpp".
    std::string prefix = "\\[zukron_rpc\\|" + file + "\\|0" + std::to_string(line) + "\\] ";
    // A regular expression, hence the escaped brackets, bars and parentheses; the dots in the path
    // are left as they are and match any character.
    return "\\[zukron_rpc\\|" + kClientFile + "\\|" + std::to_string(line) + "\\] !!ASSERT!!\n" + prefix +
           "ASSERT\\(g_kronRpcClientSession.get\\(\\) != NULL\\)\n" + prefix + " \n";
}

TEST(ExportsHooksDeathTest, GetOrReleaseWithoutASessionIsAnAssertionFailure)
{
    // Starts the test program anew for each death check instead of going on in a forked copy,
    // which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both hooks need a session to be installed, so any left from before is removed first.
    zukronrpcc_test_setMockSession(nullptr);
    // The assertion ends the process by SIGTRAP, so each hook needs its own child process. The
    // numbers are the lines the two assertions report and must follow them when they move.
    EXPECT_EXIT(zukronrpcc_test_getMockSession(), ::testing::KilledBySignal(SIGTRAP), assertionPattern(341));
    EXPECT_EXIT(zukronrpcc_test_releaseMockSession(), ::testing::KilledBySignal(SIGTRAP),
                assertionPattern(350));
}

// The debug-print back end, with its output captured.
class DebugPrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy of the settings, which are global to the process. Without restoring it in
        // TearDown, later tests would print into the captured text.
        saved_ = zukronrpc::debug::settings();
        captured().clear();
        zukronrpc::debug::settings().output = [](const char* text) { captured() += text; };
    }
    void TearDown() override { zukronrpc::debug::settings() = saved_; }
    // A static string, so the output function can reach it without capturing anything. It keeps
    // its text between tests and is cleared in SetUp.
    static std::string& captured()
    {
        static std::string text;
        return text;
    }
    zukronrpc::debug::Settings saved_;
};

TEST_F(DebugPrintTest, ColumnsArePaddedOrCutFromTheLeft)
{
    struct Case {
        const char* component;
        const char* file;
        uint32_t line;
        const char* expected;
    };
    // The columns are 10, 32 and 4 characters wide. Short values are padded on the left, with
    // blanks or zeros, and long ones keep their end: "zukron_clientapi" becomes "_clientapi" and
    // 123456 becomes 3456. A value that fits exactly, such as "zukron_rpc", stays as it is.
    const Case cases[] = {
        {"rpc", "a.cpp", 341, "[       rpc|                           a.cpp|0341] m\n"},
        {"zukron_clientapi", "x/0123456789012345678901234567890123456789.cpp", 7,
         "[_clientapi|2345678901234567890123456789.cpp|0007] m\n"},
        {"zukron_rpc", "b.cpp", 0, "[zukron_rpc|                           b.cpp|0000] m\n"},
        {"zukron_rpc", "b.cpp", 123456, "[zukron_rpc|                           b.cpp|3456] m\n"},
    };
    for (const Case& c : cases) {
        captured().clear();
        // The component comes from the settings and not from the call, so it is set for each case;
        // TearDown puts the old one back.
        zukronrpc::debug::settings().component = c.component;
        zukronrpc::debug::debugLine({c.file, c.line, "\n"}, "%s", "m");
        EXPECT_EQ(c.expected, captured());
    }
}

TEST_F(DebugPrintTest, ALongMessageIsCutSoTheLineEndStillFits)
{
    std::string longText(1000, 'y');
    // The text of 1000 characters is far longer than the line buffer, and the unusual line end
    // makes it visible whether the message or the end was cut.
    zukronrpc::debug::debugLine({"f.cpp", 1, "<END>\n"}, "%s", longText.c_str());
    // The buffer is used up to its last byte, which holds the terminator. The message gives way to
    // the line end, so the line is still closed properly.
    ASSERT_EQ(zukronrpc::debug::kLineBufferSize - 1, captured().size());
    EXPECT_THAT(captured(), ::testing::EndsWith("yyy<END>\n"));

    captured().clear();
    zukronrpc::debug::plainPrint("%s", longText.c_str());
    // plainPrint adds neither columns nor a line end: of the 1000 characters, the first 511 come
    // out and nothing else.
    EXPECT_EQ(std::string(511, 'y'), captured());
}

} // namespace
