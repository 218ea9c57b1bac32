// The framework and property-bag handles over the stand-in library: every
// operation's method, converted arguments, outputs and exception place.
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "comobj/notification.h"
#include "comobj/property_bag.h"
#include "hwcfgkit/FrameworkHandle.h"
#include "zu/vlt/exception.h"
#include "zusysapi_standin.h"
#include "zutest/scratch.h"

using namespace hwcfgkit;
using Handle = FrameworkHandle<PropertyBagHandle>;

namespace {

constexpr HRESULT kInjected = HRESULT(0x80041234);
// Fragments of the text that details() returns. Together with detailsLine they pin the exact place
// that raised the exception, so code that moves within the two headers needs new expected values
// here.
const std::string kFrameworkFile = "\"file\":\"hwcfgkit/include/hwcfgkit/FrameworkHandle.h\"";
const std::string kBagFile = "\"file\":\"hwcfgkit/include/hwcfgkit/PropertyBagHandle.h\"";

// Asks for the length first, then fetches into a buffer one byte longer, and splits the text into
// one entry per call. A line feed inside an argument is recorded as a backslash and an n (see the
// "SN-1\\n" expectations), so it does not cut a call in two.
std::vector<std::string> calls()
{
    std::string all(zusysStandinCalls(nullptr, 0), '\0');
    std::vector<char> buffer(all.size() + 1);
    zusysStandinCalls(buffer.data(), buffer.size());
    std::vector<std::string> out;
    std::istringstream lines(buffer.data());
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

// The scope string for modules of this machine: on a host named box it is "//box/zu-pulse". The
// zeroed buffer and the size less one keep the name terminated even if gethostname has to cut it.
std::string hostScope()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string("//") + host + "/zu-pulse";
}

std::string detailsLine(int line) { return "\"line\":" + std::to_string(line); }

class SyscfgWrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        zusysStandinReset();
        zusysStandinAddModule("SN-1\n", "pulse\xC3\xA9-1");
        zusysStandinAddModule("SN-2\n", nullptr);
    }
    // Handles declared in a test body are destroyed before this runs, so an object still counted
    // after the reset means that a reference was taken and not given back.
    void TearDown() override
    {
        zusysStandinReset();
        EXPECT_EQ(zusysStandinLiveObjects(), 0) << "every reference handed out came back";
    }
};

// ---- the table ----

struct Outputs {
    // The defaults stand for "nothing written". The table test compares a failed call's outputs
    // with a default Outputs, so a row has to expect values that differ from these for a written
    // output to show.
    bool flag = false;
    int32_t number = 0;
    std::string first;
    std::string second;
    std::vector<std::string> texts;
    size_t count = 0;
    std::string bagText; // device-name tag of a returned bag

    // Folds all fields into one string, so one comparison covers them and a mismatch prints the
    // whole state. A default object gives "flag=0 number=0 first= second= count=0 bag= texts=";
    // two texts a and b end it with "texts=a;b;".
    std::string describe() const
    {
        std::string out = "flag=" + std::string(flag ? "1" : "0") + " number=" + std::to_string(number) +
                          " first=" + first + " second=" + second + " count=" + std::to_string(count) +
                          " bag=" + bagText + " texts=";
        for (const std::string& t : texts)
            out += t + ";";
        return out;
    }
};

struct Row {
    const char* name;
    const char* method; // stand-in method to fail
    // Compared with the first call recorded after the set-up calls are cleared. bag#1 is the bag
    // that the test created during set-up.
    std::string call;   // recorded call
    // Where FrameworkHandle.h raises the exception when the library call fails.
    int line;           // exception line
    // A msg row has to put the library's text into Outputs::first, since the test compares what()
    // with that field.
    bool msg;           // outputs written also on failure, library text as what()
    // Writes straight into the Outputs it is given, so whatever the operation stored before
    // throwing can still be seen. A value taken from a return is lost when the operation throws.
    std::function<void(Handle&, const PropertyBagHandle&, Outputs&)> run;
    std::string outputs;                     // Outputs::describe() after success
    // Empty means that the success outputs are expected on failure too. The default initialiser
    // lets the other rows leave the field out.
    std::string failOutputs = std::string(); // after a failure of a msg row, when not the same
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, a
// failure message would show the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// "none" covers both a null handle and a bag without the tag. That keeps them apart from the empty
// bagText of an operation that never returned a bag.
std::string nameOf(const PropertyBagHandle& bag)
{
    return bag.get() != nullptr && bag.has(kTagDeviceName) ? bag.getString(kTagDeviceName) : "none";
}

// Builds the table of operations. Argument values differ within a call where the types allow a
// mix-up, as in 37, -37 and 7, so two swapped parameters change the recorded text.
std::vector<Row> rows()
{
    const std::string none = Outputs().describe();
    // Starts from a default Outputs and applies the row's changes, so a row names just the fields
    // it expects to change and the rest are still checked for staying untouched.
    auto with = [](std::function<void(Outputs&)> f) {
        Outputs o;
        f(o);
        return o.describe();
    };
    // Static, so its address stays valid after rows() returns and the lambdas can use it without a
    // capture. Its content does not matter: the recorded calls show it as "context" or "value",
    // not as an address.
    static int value = 0;
    return {
        {"createPropertyBag", "framework.10", "framework.10()", 215, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) {
             // count serves as a yes or no here: 1 when the handle holds a bag, 0 when it is null.
             o.count = f.createPropertyBag().get() ? 1 : 0;
         },
         with([](Outputs& o) { o.count = 1; })},
        {"frameworkCall3", "framework.3", "framework.3(\"t\xC3\xA9\")", 230, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) {
             // The accented letter has to survive the conversion to the library's text type; the
             // recorded call shows it as UTF-8 again.
             o.count = f.frameworkCall3("t\xC3\xA9").size();
         },
         with([](Outputs& o) { o.count = 2; })},
        {"findPropertyBags", "framework.4", "framework.4(\"" + hostScope() + "\",1,bag#1)", 247, false,
         [](Handle& f, const PropertyBagHandle& b, Outputs& o) {
             // The bag holds neither serial nor filter and the expected result is empty, so this
             // row checks the arguments. Real matches are covered by
             // FindsTheModuleBySerialUnderTheHostScope.
             o.count = f.findPropertyBags(hostScope(), 1, b).size();
         },
         none},
        {"frameworkCall5", "framework.5", "framework.5(\"five\")", 261, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { o.texts = f.frameworkCall5("five"); },
         with([](Outputs& o) {
             // The second text ends in a non-ASCII letter, so the conversion of texts coming back
             // from the library is checked as well.
             o.texts = {"five", "five\xC3\xA9"};
         })},
        {"frameworkCall6", "framework.6", "framework.6(\"six\")", 287, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { o.bagText = nameOf(f.frameworkCall6("six")); },
         with([](Outputs& o) { o.bagText = "six"; })},
        {"frameworkCall7", "framework.7", "framework.7(\"seven\")", 302, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { o.count = f.frameworkCall7("seven").size(); },
         with([](Outputs& o) { o.count = 2; })},
        {"subscribe", "framework.8", "framework.8(\"eight\",handler#1,context)", 329, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.subscribe("eight", &value); }, none},
        {"frameworkCall9", "framework.9", "framework.9(bag#1,2,[0x1007000 0x5],true)", 354, false,
         [](Handle& f, const PropertyBagHandle& b, Outputs&) {
             // The list's length reaches the library as an argument of its own: two tags are
             // recorded as 2 followed by [0x1007000 0x5].
             f.frameworkCall9(b, {0x1007000, 5}, true);
         },
         none},
        {"frameworkCall11", "framework.11", "framework.11(\"eleven\",11)", 362, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.frameworkCall11("eleven", 11); }, none},
        {"frameworkCall12", "framework.12", "framework.12(-12,12)", 368, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.frameworkCall12(-12, 12); }, none},
        {"frameworkCall13", "framework.13", "framework.13(\"a\",\"b\",13)", 384, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) {
             // These outputs go through a pointer and references, yet the row is not a msg row: on
             // failure all three must keep their defaults.
             f.frameworkCall13("a", "b", 13, &o.flag, o.first, o.second);
         },
         with([](Outputs& o) { o.flag = true, o.first = "first13", o.second = "second13"; })},
        {"frameworkCall14", "framework.14", "framework.14(bag#1,true)", 403, true,
         [](Handle& f, const PropertyBagHandle& b, Outputs& o) {
             f.frameworkCall14(b, true, &o.flag, o.first);
         },
         with([](Outputs& o) { o.flag = true, o.first = "text14"; })},
        {"frameworkCall15", "framework.15", "framework.15(\"a\",\"\",\"c\")", 418, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.frameworkCall15("a", "", "c"); }, none},
        {"frameworkCall16", "framework.16", "framework.16(bag#1,16)", 426, false,
         [](Handle& f, const PropertyBagHandle& b, Outputs& o) { o.first = f.frameworkCall16(b, 16); },
         with([](Outputs& o) { o.first = "text16"; })},
        {"frameworkCall17", "framework.17", "framework.17(\"\",false)", 441, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.frameworkCall17("", false); }, none},
        {"frameworkCall22", "framework.22", "framework.22(\"t\",true,22)", 454, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { o.first = f.frameworkCall22("t", true, 22); },
         with([](Outputs& o) { o.first = "text22"; })},
        {"frameworkCall23", "framework.23", "framework.23(\"a\",\"b\",-23,\"c\",bag#1)", 470, false,
         [](Handle& f, const PropertyBagHandle& b, Outputs&) { f.frameworkCall23("a", "b", -23, "c", b); },
         none},
        {"frameworkCall24", "framework.24", "framework.24(\"a\",\"b\",24,\"c\")", 487, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.frameworkCall24("a", "b", 24, "c"); }, none},
        {"frameworkCall25", "framework.25", "framework.25(\"a\",\"b\")", 499, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.frameworkCall25("a", "b"); }, none},
        {"frameworkCall26", "framework.26", "framework.26(\"t\",value)", 515, true,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) {
             f.frameworkCall26("t", &value, &o.number, o.first);
         },
         with([](Outputs& o) { o.number = 7, o.first = "text26"; })},
        {"frameworkCall27", "framework.27", "framework.27(true)", 523, false,
         [](Handle& f, const PropertyBagHandle&, Outputs&) { f.frameworkCall27(true); }, none},
        {"frameworkCall28", "framework.28", "framework.28(bag#1,true,false)", 539, true,
         [](Handle& f, const PropertyBagHandle& b, Outputs& o) {
             f.frameworkCall28(b, true, false, &o.flag, o.first);
         },
         with([](Outputs& o) { o.flag = true, o.first = "text28"; })},
        {"frameworkCall33", "framework.33", "framework.33(\"named\",bag#1,false)", 556, true,
         [](Handle& f, const PropertyBagHandle& b, Outputs& o) {
             // nameOf runs after the operation returns. When it throws, the message is already in
             // first but bagText stays empty, so this row needs failOutputs of its own.
             o.bagText = nameOf(f.frameworkCall33("named", b, false, o.first));
         },
         with([](Outputs& o) { o.first = "text33", o.bagText = "named"; }),
         with([](Outputs& o) { o.first = "text33"; })},
        {"frameworkCall34", "framework.34", "framework.34(\"t\",-34)", 585, true,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) {
             f.frameworkCall34("t", -34, &o.flag, o.first);
         },
         with([](Outputs& o) { o.flag = true, o.first = "text34"; })},
        {"frameworkCall35", "framework.35", "framework.35(\"t\")", 596, false,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { o.count = f.frameworkCall35("t").size(); },
         with([](Outputs& o) { o.count = 2; })},
        {"frameworkCall37", "framework.37", "framework.37(\"a\",37,-37,\"d\",7,bag#1)", 688, false,
         [](Handle& f, const PropertyBagHandle& b, Outputs& o) {
             f.frameworkCall37("a", 37, -37, "d", 7, b, o.first, o.second);
         },
         with([](Outputs& o) { o.first = "first37", o.second = "second37"; })},
        {"frameworkCall38", "framework.38", "framework.38(\"a\",38,\"b\")", 711, true,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { f.frameworkCall38("a", 38, "b", o.first); },
         with([](Outputs& o) { o.first = "text38"; })},
        {"frameworkCall39", "framework.39", "framework.39(\"t\",39)", 727, true,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { f.frameworkCall39("t", 39, o.first); },
         with([](Outputs& o) { o.first = "text39"; })},
        {"auxiliaryCall4", "aux.4", "aux.4(\"t\",4)", 742, true,
         [](Handle& f, const PropertyBagHandle&, Outputs& o) { f.auxiliaryCall4("t", 4, o.first); },
         with([](Outputs& o) { o.first = "text4"; })},
    };
}

class SyscfgWrapperTable : public SyscfgWrapper, public ::testing::WithParamInterface<Row> {};

TEST_P(SyscfgWrapperTable, CallsTheLibraryAndConvertsOutputs)
{
    const Row& row = GetParam();
    {
        // Each half has a scope of its own, so the first framework and bag are released before the
        // second half creates a new pair.
        Handle framework;
        const PropertyBagHandle bag = framework.createPropertyBag();
        // Drops the calls that created the framework and the bag, so that recorded[0] is the row's
        // own call. Calls that follow it are not compared.
        zusysStandinClearCalls();
        Outputs out;
        row.run(framework, bag, out);
        const std::vector<std::string> recorded = calls();
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(recorded[0], row.call);
        EXPECT_EQ(out.describe(), row.outputs);
    }
    {
        Handle framework;
        const PropertyBagHandle bag = framework.createPropertyBag();
        // Armed after the bag exists. Earlier, the createPropertyBag row, which fails
        // framework.10, would already throw in the set-up and outside the try block.
        zusysStandinFail(row.method, kInjected);
        Outputs out;
        try {
            row.run(framework, bag, out);
            FAIL() << "no exception";
        } catch (const HResultException& e) {
            EXPECT_EQ(e.status.code, kInjected);
            const std::string details = e.details();
            EXPECT_NE(details.find(kFrameworkFile), std::string::npos) << details;
            EXPECT_NE(details.find(detailsLine(row.line)), std::string::npos) << details;
            EXPECT_NE(details.find("\"component\":\"zukron_clientapi\""), std::string::npos) << details;
            Outputs expected;
            if (row.msg) {
                // The operation must copy its outputs before it looks at the result code; checking
                // first would lose the text that explains the failure.
                EXPECT_EQ(out.describe(), row.failOutputs.empty() ? row.outputs : row.failOutputs)
                    << "outputs are written before the check";
                EXPECT_EQ(std::string(e.what()), out.first) << "the library's text";
            } else {
                // Here the result code has to be checked before any output is touched, and the
                // exception carries no text.
                EXPECT_EQ(out.describe(), expected.describe()) << "no output on failure";
                EXPECT_STREQ(e.what(), "");
            }
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(SyscfgOperations, SyscfgWrapperTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// ---- construction ----

TEST_F(SyscfgWrapper, ConstructionAndRelease)
{
    {
        Handle framework;
        EXPECT_EQ(calls(), std::vector<std::string>{"instantiate(1,null)"});
        EXPECT_EQ(zusysStandinLiveObjects(), 1);
    }
    EXPECT_EQ(zusysStandinLiveObjects(), 0) << "the destructor releases the framework";
}

TEST_F(SyscfgWrapper, FailedConstructionHoldsNothing)
{
    zusysStandinFail("instantiate", E_FAIL);
    try {
        Handle framework;
        FAIL();
    } catch (const HResultException& e) {
        EXPECT_EQ(e.status.code, E_FAIL);
        EXPECT_NE(std::string(e.details()).find(detailsLine(33)), std::string::npos);
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(zusysStandinLiveObjects(), 0) << "the object stored with the failure was released";
}

// ---- the device lookup's path ----

TEST_F(SyscfgWrapper, FindsTheModuleBySerialUnderTheHostScope)
{
    Handle framework;
    PropertyBagHandle filter = framework.createPropertyBag();
    filter.setString(kTagSerialNumber, "SN-1\n");
    filter.setInt(kTagModuleFilter, 1);
    // Entries 0 and 1 are the framework's creation and the bag's, so the two setters are entries 2
    // and 3. Tags are recorded in hex without leading zeros.
    EXPECT_EQ(calls()[2], "bag#1.setString(0x1007000,\"SN-1\\n\")");
    EXPECT_EQ(calls()[3], "bag#1.setInt(0x1024000,1)");

    std::vector<PropertyBagHandle> found = framework.findPropertyBags(hostScope(), 1, filter);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].has(kTagDeviceName));
    EXPECT_EQ(found[0].getString(kTagDeviceName), "pulse\xC3\xA9-1");

    // The serial still matches here; the different scope alone makes the result empty.
    EXPECT_TRUE(framework.findPropertyBags("//elsewhere/zu-pulse", 1, filter).empty());
    // Setting a tag again replaces its value, so the same filter bag serves for the remaining
    // lookups.
    filter.setString(kTagSerialNumber, "SN-1");
    EXPECT_TRUE(framework.findPropertyBags(hostScope(), 1, filter).empty())
        << "the newline is part of the serial";
    filter.setString(kTagSerialNumber, "SN-2\n");
    found = framework.findPropertyBags(hostScope(), 1, filter);
    ASSERT_EQ(found.size(), 1u);
    // SN-2 was added with a null name: has() tells that the tag is absent, while getString()
    // answers with an empty string and does not throw.
    EXPECT_FALSE(found[0].has(kTagDeviceName));
    EXPECT_EQ(found[0].getString(kTagDeviceName), "") << "an absent text gives the empty string";
}

TEST_F(SyscfgWrapper, FixtureFileDescribesModules)
{
    const std::string path = zutest::scratchDir(SYSCONFIG_SCRATCH_DIR) + "/fixture";
    {
        std::ofstream out(path);
        // Fields are split at spaces, so a space within a value is written as \s and a line feed
        // as \n: SN\s3\n is read as "SN 3" plus a line feed. The fail line arms an error just as
        // zusysStandinFail does.
        out << "# two modules\nmodule SN\\s3\\n third\\sone\nfail framework.27 0x80004005\n";
    }
    // Removes the modules that SetUp added, so that what the lookup finds comes from the file. The
    // file was closed at the end of the block above and is complete by now.
    zusysStandinReset();
    ASSERT_EQ(zusysStandinLoadFixture(path.c_str()), 0);
    Handle framework;
    PropertyBagHandle filter = framework.createPropertyBag();
    filter.setString(kTagSerialNumber, "SN 3\n");
    filter.setInt(kTagModuleFilter, 1);
    const auto found = framework.findPropertyBags(hostScope(), 1, filter);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].getString(kTagDeviceName), "third one");
    EXPECT_THROW(framework.frameworkCall27(false), HResultException);
    EXPECT_EQ(zusysStandinLoadFixture("/nonexistent/fixture"), -1);
}

TEST_F(SyscfgWrapper, OddEnumerations)
{
    Handle framework;
    zusysStandinSetEnumMode(2); // a foreign object and a null item in front
    // Two bags follow the foreign object and the null item. frameworkCall3 returns bag handles and
    // keeps those 2; frameworkCall7 keeps the foreign object too, which makes 3.
    EXPECT_EQ(framework.frameworkCall3("t").size(), 2u) << "items without the bag interface are left out";
    EXPECT_EQ(framework.frameworkCall7("t").size(), 3u)
        << "frameworkCall7 keeps every non-null item as it comes";
    // Success without an enumerator must count as an empty list and not as an error.
    zusysStandinSetEnumMode(1); // no enumerator at all
    EXPECT_TRUE(framework.frameworkCall3("t").empty());
    EXPECT_TRUE(framework.frameworkCall5("t").empty());
    EXPECT_TRUE(framework.frameworkCall7("t").empty());
    EXPECT_TRUE(framework.frameworkCall35("t").empty());
}

// In both object modes the library call itself does not report the error: the exception comes from
// the bag handle's header, not the framework's. The casts make the unsigned literals comparable
// with the signed status code.
TEST_F(SyscfgWrapper, BagMakingOperationsNeedABag)
{
    Handle framework;
    for (int mode : {1, 2}) {
        zusysStandinSetObjectMode(mode);
        try {
            framework.createPropertyBag();
            FAIL() << mode;
        } catch (const UnexpectedException& e) {
            EXPECT_EQ(e.status.code, int32_t(0x8000FFFF));
            EXPECT_NE(std::string(e.details()).find(kBagFile), std::string::npos);
            EXPECT_NE(std::string(e.details()).find(detailsLine(39)), std::string::npos);
        }
        EXPECT_THROW(framework.frameworkCall6("t"), UnexpectedException);
    }
}

// With true as the third argument the wrapper still calls framework.33 first, then asks
// framework.10 for a new bag and returns that one. The live count rises by 1, not 2, so the object
// from the first call was released.
TEST_F(SyscfgWrapper, MakeNewReleasesTheLibrarysObject)
{
    Handle framework;
    const PropertyBagHandle bag = framework.createPropertyBag();
    zusysStandinClearCalls();
    std::string message;
    const long before = zusysStandinLiveObjects();
    PropertyBagHandle made = framework.frameworkCall33("named", bag, true, message);
    EXPECT_EQ(message, "text33");
    EXPECT_FALSE(made.has(kTagDeviceName)) << "a fresh empty bag, not the library's object";
    const auto recorded = calls();
    ASSERT_GE(recorded.size(), 2u);
    EXPECT_EQ(recorded[1], "framework.10()");
    EXPECT_EQ(zusysStandinLiveObjects(), before + 1);
}

// The refusal comes from a check ahead of the library call, at a different place from the one the
// table expects for a failing framework.9. The empty call list proves that nothing was passed on.
TEST_F(SyscfgWrapper, EmptyTagListIsRefusedBeforeTheLibrary)
{
    Handle framework;
    const PropertyBagHandle bag = framework.createPropertyBag();
    zusysStandinClearCalls();
    try {
        framework.frameworkCall9(bag, {}, false);
        FAIL();
    } catch (const InvalidArgException& e) {
        EXPECT_EQ(e.status.code, int32_t(0x80070057));
        EXPECT_NE(std::string(e.details()).find(detailsLine(349)), std::string::npos);
    }
    EXPECT_TRUE(calls().empty());
}

// Operations 28 and up live in extension interfaces that the library may lack. The error is raised
// at the same place as a failed frameworkCall28, so callers see one kind of exception for both.
TEST_F(SyscfgWrapper, MissingNewerInterface)
{
    Handle framework;
    const PropertyBagHandle bag = framework.createPropertyBag();
    zusysStandinFail("extensions", E_NOINTERFACE);
    bool flag = false;
    std::string text;
    try {
        framework.frameworkCall28(bag, true, true, &flag, text);
        FAIL();
    } catch (const HResultException& e) {
        EXPECT_EQ(e.status.code, E_NOINTERFACE);
        EXPECT_NE(std::string(e.details()).find(detailsLine(539)), std::string::npos);
    }
    EXPECT_THROW(framework.auxiliaryCall4("t", 1, text), HResultException);
    EXPECT_THROW(framework.frameworkCall39("t", 1, text), HResultException);
}

TEST_F(SyscfgWrapper, MessageOperationWithoutLibraryText)
{
    Handle framework;
    zusysStandinFail("framework.26", E_FAIL);
    zusysStandinSetTextMode(1); // the library gives no text
    int32_t flag = 0;
    // Starts non-empty to show that a missing library text overwrites the caller's string with an
    // empty one and does not leave the old content.
    std::string text = "unchanged";
    try {
        framework.frameworkCall26("t", nullptr, &flag, text);
        FAIL();
    } catch (const HResultException& e) {
        EXPECT_EQ(flag, 7) << "outputs written before the check";
        EXPECT_EQ(text, "");
        EXPECT_STREQ(e.what(), "");
    }
    // A code of 0 takes the injected failure back. The text mode stays on, so the same null text
    // is now tried on the success path.
    zusysStandinFail("framework.26", 0);
    framework.frameworkCall26("t", nullptr, &flag, text);
    EXPECT_EQ(text, "") << "a null text gives the empty string";
}

// The device lookup keeps its handle in a function-local static, released by
// an exit handler: the library's state must still be there then.
int exitWithStaticHandle()
{
    // std::exit destroys this static but does not unwind the stack, so the local bag below is not
    // released. The framework's release therefore runs while the library still has an object in
    // use.
    static Handle framework;
    PropertyBagHandle bag = framework.createPropertyBag();
    bag.setInt(kTagModuleFilter, 1);
    std::exit(0);
}

TEST(SyscfgWrapperExit, StaticHandleIsReleasedAtExit)
{
    // The threadsafe style starts the test program anew for the child, so the library's state and
    // the static handle are set up there from scratch. A crash in an exit handler would end the
    // child by a signal and not with code 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithStaticHandle(), ::testing::ExitedWithCode(0), "");
}

// The stand-in reads its fixture from its own environment variable when it
// first starts, so this runs in a fresh process.
TEST(SyscfgWrapperFixture, FromEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = zutest::scratchDir(SYSCONFIG_SCRATCH_DIR) + "/env_fixture";
    std::ofstream(path) << "module ENV-7\\n envmodule\n";
    setenv("ZUSYSAPI_STANDIN_FIXTURE", path.c_str(), 1);
    auto lookup = [] {
        Handle framework;
        PropertyBagHandle filter = framework.createPropertyBag();
        filter.setString(kTagSerialNumber, "ENV-7\n");
        filter.setInt(kTagModuleFilter, 1);
        const auto found = framework.findPropertyBags(hostScope(), 1, filter);
        // _Exit skips destructors and exit handlers, so the exit code depends on the lookup alone.
        // The size is tested first, which keeps found[0] from being read in an empty list.
        std::_Exit(found.size() == 1 && found[0].getString(kTagDeviceName) == "envmodule" ? 0 : 1);
    };
    EXPECT_EXIT(lookup(), ::testing::ExitedWithCode(0), "");
    unsetenv("ZUSYSAPI_STANDIN_FIXTURE");
}

// ---- subscriptions ----

class Recorder : public NotificationCallback {
public:
    // Events pile up while texts holds just the latest notification's items, so a test can count
    // deliveries and still see that an empty one cleared the texts.
    void notification(int32_t event, std::vector<std::string>& items) override
    {
        events.push_back(event);
        texts = items;
    }
    std::vector<int32_t> events;
    std::vector<std::string> texts;
};

TEST_F(SyscfgWrapper, SubscribeAndNotify)
{
    Handle framework;
    Recorder first;
    Recorder second;
    // Both subscriptions reach the library with the same handler object, so the wrapper itself
    // must pass a notification on to the right callbacks. The recorders have to outlive their
    // subscriptions, as the wrapper is given their plain addresses.
    framework.subscribe("one", &first);
    framework.subscribe("two", &second);
    const auto recorded = calls();
    EXPECT_EQ(recorded[1], "framework.8(\"one\",handler#1,context)");
    EXPECT_EQ(recorded[2], "framework.8(\"two\",handler#1,context)") << "the same handler again";

    const char* texts[] = {"alpha", "b\xC3\xA9ta"};
    EXPECT_EQ(zusysStandinNotify(9, texts, 2), S_OK);
    EXPECT_EQ(first.events, std::vector<int32_t>{9});
    EXPECT_EQ(second.texts, (std::vector<std::string>{"alpha", "b\xC3\xA9ta"}));

    // Ending a subscription is the same library call with a null handler and context. Afterwards
    // event 10 reaches second alone: first stays at one event while second has 9 and 10.
    framework.unsubscribe("one");
    EXPECT_EQ(calls().back(), "framework.8(\"one\",null,null)");
    EXPECT_EQ(zusysStandinNotify(10, texts, 0), S_OK);
    EXPECT_EQ(first.events.size(), 1u);
    EXPECT_EQ(second.events, (std::vector<int32_t>{9, 10}));
    EXPECT_TRUE(second.texts.empty());

    zusysStandinFail("framework.8", E_FAIL);
    EXPECT_NO_THROW(framework.unsubscribe("two")) << "unsubscribe never reports";
}

// ---- bulk import ----

TEST_F(SyscfgWrapper, ImportPassesEveryRecordFieldToItsOwnPlace)
{
    Handle framework;
    std::vector<PropertyBagHandle> first = {framework.createPropertyBag(), framework.createPropertyBag()};
    std::vector<PropertyBagHandle> second = {framework.createPropertyBag()};
    // Six different numbers, so a field that landed in another's place would show in the recorded
    // triples.
    const std::vector<ImportRecord> records = {{1, 2, 3}, {4, 5, 6}};
    bool inOut = true;
    std::vector<UnknownPtr> results;
    zusysStandinClearCalls();
    framework.importPropertyBags("imp", first, &second, 36, records, true, &inOut, results);
    const auto recorded = calls();
    // Two collections, three added bags and the import itself. The collections must be filled
    // before the import call that receives them.
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[0], "createCollection()");
    EXPECT_EQ(recorded[1], "collection.add(bag#1)");
    EXPECT_EQ(recorded[2], "collection.add(bag#2)");
    EXPECT_EQ(recorded[3], "createCollection()");
    EXPECT_EQ(recorded[4], "collection.add(bag#3)");
    EXPECT_EQ(recorded[5], "framework.36(\"imp\",[bag#1,bag#2],[bag#3],36,2,[(1,2,3) (4,5,6)],true,1)");
    EXPECT_FALSE(inOut) << "the library's answer comes back";
    EXPECT_EQ(results.size(), 2u);

    zusysStandinClearCalls();
    inOut = false;
    // An empty first list still becomes an empty collection, recorded as [], whereas a null second
    // list is passed on as null.
    framework.importPropertyBags("imp", {}, nullptr, 0, {}, false, &inOut, results);
    EXPECT_EQ(calls().back(), "framework.36(\"imp\",[],null,0,0,[],false,0)");
    EXPECT_TRUE(inOut);
    EXPECT_TRUE(results.empty()) << "earlier results are dropped";
}

// A failed import still hands over what the library returned: inOut is updated, and the exception
// and the caller's vector hold the same objects.
TEST_F(SyscfgWrapper, FailedImportCarriesTheResults)
{
    Handle framework;
    std::vector<PropertyBagHandle> first = {framework.createPropertyBag()};
    bool inOut = false;
    std::vector<UnknownPtr> results;
    zusysStandinFail("framework.36", kInjected);
    try {
        framework.importPropertyBags("imp", first, nullptr, 1, {{7, 8, 9}}, false, &inOut, results);
        FAIL();
    } catch (const ImportException& e) {
        EXPECT_EQ(e.status.code, kInjected);
        EXPECT_NE(std::string(e.details()).find(detailsLine(666)), std::string::npos);
        EXPECT_EQ(e.results.size(), 1u);
        EXPECT_EQ(e.results[0].get(), results[0].get()) << "results keep the items as well";
    }
    EXPECT_TRUE(inOut);

    // Creating the collection comes before the import call, so this failure wins although
    // framework.36 is still set to fail. The expected place in the details tells the two apart.
    zusysStandinFail("createCollection", E_OUTOFMEMORY);
    try {
        framework.importPropertyBags("imp", first, nullptr, 1, {}, false, &inOut, results);
        FAIL();
    } catch (const HResultException& e) {
        EXPECT_EQ(e.status.code, E_OUTOFMEMORY);
        EXPECT_NE(std::string(e.details()).find(detailsLine(772)), std::string::npos);
    }
}

// ---- property-bag handles ----

TEST_F(SyscfgWrapper, BagHandleOperations)
{
    Handle framework;
    PropertyBagHandle bag = framework.createPropertyBag();
    bag.setString(kTagDeviceName, "");
    EXPECT_EQ(calls().back(), "bag#1.setString(0x101f000,\"\")") << "empty text is an empty wide string";
    EXPECT_EQ(bag.getString(kTagDeviceName), "");
    bag.setString(kTagDeviceName, "n\xC3\xA9");
    EXPECT_EQ(bag.getString(kTagDeviceName), "n\xC3\xA9");
    EXPECT_TRUE(bag.has(kTagDeviceName));
    EXPECT_FALSE(bag.has(kTagSerialNumber));
    // A lone 0xC3 starts a two-byte UTF-8 sequence that never ends, so it cannot be converted and
    // raises the converter's own exception, not an HResultException.
    EXPECT_THROW(bag.setString(kTagDeviceName, "\xC3"), zu::vlt::exception::InvalidSequence);

    struct Case {
        const char* method;
        int line;
        std::function<void()> run;
    };
    // Both setters expect the same place because they report through one shared check; getString
    // has its own.
    const Case cases[] = {
        {"bag.setString", 292, [&] { bag.setString(1, "x"); }},
        {"bag.setInt", 292, [&] { bag.setInt(1, 1); }},
        {"bag.getString", 305, [&] { bag.getString(kTagDeviceName); }},
    };
    for (const Case& c : cases) {
        zusysStandinFail(c.method, kInjected);
        try {
            c.run();
            ADD_FAILURE() << c.method;
        } catch (const HResultException& e) {
            EXPECT_EQ(e.status.code, kInjected);
            EXPECT_NE(std::string(e.details()).find(kBagFile), std::string::npos);
            EXPECT_NE(std::string(e.details()).find(detailsLine(c.line)), std::string::npos) << c.method;
        }
        // Clears this method's failure, so that the next case fails through its own method alone.
        zusysStandinFail(c.method, 0);
    }
    zusysStandinFail("bag.has", E_FAIL);
    EXPECT_FALSE(bag.has(kTagDeviceName)) << "a failing bag reports absent";

    // A default-made handle holds no bag. Asking whether a tag is there answers false, while
    // reading a value throws.
    PropertyBagHandle empty;
    EXPECT_FALSE(empty.has(1));
    EXPECT_THROW(empty.getString(1), UnexpectedException);
}

TEST(SyscfgBagHandle, CountsReferences)
{
    IhqSysPropertyBag4* own = nullptr;
    ASSERT_EQ(ChqDynamicPropertyBag::createInstance(&own), S_OK);
    {
        PropertyBagHandle a(own);
        // AddRef returns the new count, so it serves as a probe and is undone at once. The test's
        // own reference and the handle's make 2, and the probe reads 3. The copy adds one, so the
        // next probe reads 4; the move adds none, so it stays at 4.
        EXPECT_EQ(own->AddRef(), 3u);
        own->Release();
        PropertyBagHandle b(a);
        EXPECT_EQ(own->AddRef(), 4u);
        own->Release();
        PropertyBagHandle c(std::move(b));
        EXPECT_EQ(b.get(), nullptr);
        EXPECT_EQ(own->AddRef(), 4u);
        own->Release();
    }
    // The handles have given back their references at the end of the block, so the test's own is
    // the last one and releasing it must give 0.
    EXPECT_EQ(own->Release(), 0u);
    EXPECT_THROW(PropertyBagHandle(static_cast<IUnknown*>(nullptr)), UnexpectedException);
}

// ---- our declarations of the library's interface ----

template <class M>
size_t slotOf(M member)
{
    // Itanium C++ ABI: a virtual member pointer holds 1 + its vtable offset.
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    // Fails the build on a platform whose member pointers have another size, where the copy below
    // would read the wrong bytes.
    static_assert(sizeof(M) == sizeof(raw), "member pointer layout");
    std::memcpy(&raw, &member, sizeof raw);
    // With 8-byte pointers the fourth virtual method lies at offset 24 and is stored as 25, which
    // gives (25 - 1) / 8 = 3.
    return (raw.ptr - 1) / sizeof(void*);
}

// Calls into the library go by vtable position, not by name. A method added, removed or moved in
// these declarations would shift the ones after it and make a call land in a different method, and
// the compiler would not notice.
TEST(SyscfgInterfaces, MethodPositions)
{
    EXPECT_EQ(slotOf(&IUnknown::QueryInterface), 0u);
    EXPECT_EQ(slotOf(&IUnknown::AddRef), 1u);
    EXPECT_EQ(slotOf(&IUnknown::Release), 2u);
    EXPECT_EQ(slotOf(&IhqSysFramework::call3), 3u);
    EXPECT_EQ(slotOf(&IhqSysFramework::findItems), 4u);
    EXPECT_EQ(slotOf(&IhqSysFramework::subscribe), 8u);
    EXPECT_EQ(slotOf(&IhqSysFramework::createPropertyBag), 10u);
    EXPECT_EQ(slotOf(&IhqSysFramework::call17), 17u);
    EXPECT_EQ(slotOf(&IhqSysFramework::call22), 22u);
    EXPECT_EQ(slotOf(&IhqSysFramework::call27), 27u);
    // The extensions carry on counting where the framework's own methods stop, at 27, because they
    // derive from it. FrameworkAuxiliary starts afresh after the three IUnknown methods, so its
    // call4 sits at 4.
    EXPECT_EQ(slotOf(&FrameworkExtension1::call28), 28u);
    EXPECT_EQ(slotOf(&FrameworkExtension1::call33), 33u);
    EXPECT_EQ(slotOf(&FrameworkExtension1::call34), 34u);
    EXPECT_EQ(slotOf(&FrameworkExtension2::call35), 35u);
    EXPECT_EQ(slotOf(&FrameworkExtension2::importBags), 36u);
    EXPECT_EQ(slotOf(&FrameworkExtension3::call37), 37u);
    EXPECT_EQ(slotOf(&FrameworkExtension4::call38), 38u);
    EXPECT_EQ(slotOf(&FrameworkExtension4::call39), 39u);
    EXPECT_EQ(slotOf(&FrameworkAuxiliary::call4), 4u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBagCollection::add), 5u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::getTags), 3u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::has), 4u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::setBool), 8u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::setInt), 9u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::setString), 13u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::getBool), 15u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::getString), 20u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::clone), 22u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::getTimestamp), 25u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::lockBag), 27u);
    EXPECT_EQ(slotOf(&IhqSysPropertyBag4::markChanged), 30u);
    EXPECT_EQ(slotOf(&IhqSysEnumPropertyTag::Next), 3u);
    EXPECT_EQ(slotOf(&IhqSysEnumPropertyTag::Clone), 6u);
    EXPECT_EQ(slotOf(&IhqSysEnumUnknown::Next), 3u);
    EXPECT_EQ(slotOf(&IhqSysEnumString::Next), 3u);
    EXPECT_EQ(slotOf(&IhqSysNotificationHandler::notify), 3u);
    // The wrapper's own interface: two destructor slots, then the 31 operations.
    using F = Framework<PropertyBagHandle>;
    // With the destructors in slots 0 and 1, the 31 operations fill slots 2 to 32, so
    // auxiliaryCall4 at 32 is the last.
    EXPECT_EQ(slotOf(&F::createPropertyBag), 2u);
    EXPECT_EQ(slotOf(&F::findPropertyBags), 4u);
    EXPECT_EQ(slotOf(&F::importPropertyBags), 28u);
    EXPECT_EQ(slotOf(&F::auxiliaryCall4), 32u);
}

// Upper-case hex in the usual grouping, to match the table below. The text is 36 characters plus
// the final NUL, which fits the 40-byte buffer.
std::string textOf(const IID& g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

// An interface is asked for by these 16 bytes, so a single wrong digit would make the library
// refuse it or hand out another one. The texts are written out here apart from the binary
// constants, to check one against the other.
TEST(SyscfgInterfaces, Identifiers)
{
    const std::pair<const IID*, const char*> table[] = {
        {&IID_IUnknown, "00000000-0000-0000-C000-000000000046"},
        {&IID_IhqSysPropertyBag4, "9F3973B1-2DAD-4ED7-98E5-DF0BDA39414C"},
        {&IID_IhqSysPropertyBag, "3E2F201D-CABE-466F-93AE-502244C18DDE"},
        {&IID_IhqSysPropertyBag2, "E275E061-297B-4463-A5F1-5D2D9D8F3898"},
        {&IID_IhqSysPropertyBag3, "B122AAB9-2F03-4E75-A0D1-A0F7C7DF2838"},
        {&IID_IhqSysNotificationHandler, "3C565452-F242-4F35-A4AD-22AC69BD821B"},
        {&IID_IhqSysEnumPropertyTag, "B21429CD-0DDD-48FA-9DDD-33A1CFA79CDE"},
        {&IID_FrameworkExtension1, "1AA54089-6E10-4A5B-870D-B28424FC374B"},
        {&IID_FrameworkExtension2, "265BBDB2-F3AB-431E-BEDB-FEA16E7AFB25"},
        {&IID_FrameworkExtension3, "D7124308-34FC-48F1-AEE0-DB0287BD0517"},
        {&IID_FrameworkExtension4, "DAF6C039-095D-4EFC-971A-0EBC487D511E"},
        {&IID_FrameworkAuxiliary, "121CA7DA-7A6B-48A5-B7DC-D4ACBC6ACAC6"},
        {&IID_PropertyBagCollection, "218D5EFC-9E03-417E-9207-D1E9DB0CD87C"},
    };
    for (const auto& entry : table)
        EXPECT_EQ(textOf(*entry.first), entry.second);
    // A second byte layout of the IUnknown identifier that must be accepted as IUnknown as well.
    EXPECT_TRUE(isIUnknownIid(IID_IUnknownSwapped));
    EXPECT_EQ(kTagSerialNumber, 0x1007000u);
    EXPECT_EQ(kTagModuleFilter, 0x1024000u);
    EXPECT_EQ(kTagDeviceName, 0x101f000u);
}

} // namespace
