// The JSON convenience layer: deep comparison, throwing accessors, the holder.
#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zuerr/exception.h"
#include "zuerr/json_reader.h"
#include "zujsonlh/CppJson.h"
#include "zujsonlh/cJSONUtils.h"

namespace {

// Code and the named members of the details of a thrown status.
struct Thrown {
    int32_t code = 0;
    std::string details;
};

// Hands back the code and the details text of the error that f throws. If f throws nothing, the
// failure noted here is not fatal, so the caller gets code 0 and empty details and its own
// comparisons fail as well. An exception of another type passes through to GoogleTest.
template <typename F>
Thrown catchStatus(F f)
{
    Thrown t;
    try {
        f();
        ADD_FAILURE() << "nothing thrown";
    } catch (const zuerr::Exception& e) {
        t.code = e.status.code;
        // The text is copied because the exception, and what() with it, ends with the handler.
        t.details = e.what();
    }
    return t;
}

// Looks up one member and returns it as text, numbers included, so that a source line is compared
// as "78" and not as an integer. The marks in angle brackets stand in for a value that is absent,
// unreadable or of another kind; they let the caller's comparison fail with a readable text.
std::string member(const std::string& json, const char* key)
{
    const char* v = jsonFindMember(json.c_str(), key);
    if (v == nullptr)
        return "<absent>";
    JsonToken token;
    if (jsonParseValue(v, &token) == nullptr)
        return "<bad>";
    if (token.kind == kJsonString)
        return std::string(token.text, token.length);
    if (token.kind == kJsonNumber)
        return std::string(token.text, token.length);
    return "<other>";
}

// Two JSON texts and whether their trees count as equal; the test holds the answer to be the same
// in both directions.
struct EqualsCase {
    const char* a;
    const char* b;
    bool equal;
};

class JsonLayerEquals : public ::testing::TestWithParam<EqualsCase> {};

TEST_P(JsonLayerEquals, ComparesInDepth)
{
    const EqualsCase& c = GetParam();
    CppJson a(c.a);
    CppJson b(c.b);
    // Both orders are asked because a comparison that walks the members of one side would miss
    // extras on the other: {"a":1} against {"a":1,"b":2} would pass one way and fail the other.
    EXPECT_EQ(jsonEquals(a.get(), b.get()), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(jsonEquals(b.get(), a.get()), c.equal) << "symmetric: " << c.b << " vs " << c.a;
}

// The row with "a" twice shows why equal member counts are not enough. Both sides have two members
// and both left ones find "a" on the right, so the mismatch shows up only when the right side's
// "b" is looked for on the left.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLayerEquals,
    ::testing::Values(EqualsCase{R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})",
                                 true},                    // member order is free
                      EqualsCase{"[1,2]", "[2,1]", false}, // element order is not
                      EqualsCase{"[1,2]", "[1,2,3]", false}, EqualsCase{"[]", "[]", true},
                      EqualsCase{"1", "1.0", true}, EqualsCase{"1", "\"1\"", false},
                      EqualsCase{"true", "true", true}, EqualsCase{"true", "false", false},
                      EqualsCase{"null", "null", true}, EqualsCase{"null", "false", false},
                      EqualsCase{R"("a\u00e9")", R"("aé")", true}, EqualsCase{R"("a")", R"("A")", false},
                      EqualsCase{"{}", "{}", true}, EqualsCase{R"({"a":{}})", R"({"a":[]})", false},
                      EqualsCase{R"({"a":{"x":[1,{"y":null}]}})", R"({"a":{"x":[1,{"y":null}]}})", true},
                      EqualsCase{R"({"a":{"x":[1,{"y":null}]}})", R"({"a":{"x":[1,{"y":0}]}})", false},
                      // Names compare exactly: a renamed member is a changed configuration.
                      EqualsCase{R"({"a":1,"B":2})", R"({"A":1,"b":2})", false},
                      // Every member of either side must be matched, not only those of one.
                      EqualsCase{R"({"a":1,"a":1})", R"({"a":1,"b":1})", false},
                      EqualsCase{R"({"a":1})", R"({"a":1,"b":2})", false},
                      EqualsCase{R"({"a":1,"b":2})", R"({"a":1,"c":2})", false}));

TEST(JsonLayerEqualsSpecial, SameItemAndNaN)
{
    CppJson a(R"({"x":1})");
    EXPECT_TRUE(jsonEquals(a.get(), a.get()));
    EXPECT_FALSE(jsonEquals(a.get(), nullptr));
    // JSON text has no way to write NaN, so two number items are made by hand and their
    // valuedouble is overwritten. Their integer values stay alike, which means that a comparison
    // by valueint would wrongly find them equal.
    cJSON* nan1 = cJSON_CreateNumber(0.0);
    cJSON* nan2 = cJSON_CreateNumber(0.0);
    nan1->valuedouble = nan2->valuedouble = __builtin_nan("");
    EXPECT_FALSE(jsonEquals(nan1, nan2)); // NaN never equals itself by value
    cJSON_Delete(nan1);
    cJSON_Delete(nan2);
}

struct ThrowCase {
    const char* name;
    int32_t code;
    const char* constant;
    const char* line;
};

// Checks the code, constant, component and source place carried by the thrown errors. The expected
// lines are those of the throwing statements in cJSONUtils.cpp, cJSONUtils.h and CppJson.cpp, so
// inserting or removing a line above one of them means changing the rows here.
TEST(JsonLayerAccessors, AccessorsThrowWithTheirPlace)
{
    CppJson object(R"({"Alpha":"x","n":5,"list":[1,2,3]})");
    // Both pointers are borrowed from the tree that object holds and must not be deleted here. The
    // lambdas below capture them by reference.
    cJSON* list = cJSON_GetObjectItemCaseSensitive(object.get(), "list");
    cJSON* n = cJSON_GetObjectItemCaseSensitive(object.get(), "n");

    struct Row {
        const char* what;
        std::function<void()> call;
        int32_t code;
        const char* constant;
        const char* line;
        const char* fileEnd;
    };
    const Row rows[] = {
        {"object item on an array", [&] { cJSONUtils::getObjectItem(list, "a"); }, -52004,
         "jsonErrorsNotAnObject", "78", "cJSONUtils.cpp"},
        {"missing member", [&] { cJSONUtils::getObjectItem(object.get(), "beta"); }, -52006,
         "jsonErrorsObjectItemNotFound", "92", "cJSONUtils.cpp"},
        {"array item on an object", [&] { cJSONUtils::getArrayItem(object.get(), 0); }, -52004,
         "jsonErrorsNotAnArray", "83", "cJSONUtils.cpp"},
        {"index past the end", [&] { cJSONUtils::getArrayItem(list, 3); }, -52006,
         "jsonErrorsArrayItemOutOfBounds", "103", "cJSONUtils.cpp"},
        {"string of a number", [&] { cJSONUtils::getString(n); }, -52004, "jsonErrorsTypeMismatch", "305",
         "cJSONUtils.h"},
        {"C string of an array", [&] { cJSONUtils::getCString(list); }, -52004, "jsonErrorsTypeMismatch",
         "305", "cJSONUtils.h"},
        {"number expected", [&] { cJSONUtils::expectType<cJSONUtils::kNumber>(list); }, -52004,
         "jsonErrorsTypeMismatch", "305", "cJSONUtils.h"},
        {"object expected of null", [&] { cJSONUtils::expectObject(nullptr); }, -52004,
         "jsonErrorsNotAnObject", "78", "cJSONUtils.cpp"},
        {"parse of empty text", [&] { cJSONUtils::parse(""); }, -52005, "jsonErrorsInvalidJSON", "20",
         "cJSONUtils.cpp"},
        {"holder of bad text", [&] { CppJson bad(std::string("{")); }, -52005, "jsonErrorsInvalidJSON", "34",
         "CppJson.cpp"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Thrown t = catchStatus(r.call);
        EXPECT_EQ(t.code, r.code);
        EXPECT_EQ(member(t.details, "error_constant"), r.constant);
        EXPECT_EQ(member(t.details, "line"), r.line);
        EXPECT_EQ(member(t.details, "component"), "zukron_json");
        std::string file = member(t.details, "file");
        EXPECT_GE(file.size(), std::strlen(r.fileEnd));
        // Compares the end of the path. For "zujsonlh/cJSONUtils.cpp" with 23 characters and an
        // ending of 14, the part from offset 9 on is taken.
        EXPECT_EQ(file.substr(file.size() - std::strlen(r.fileEnd)), r.fileEnd) << file;
        EXPECT_EQ(file.rfind("zujsonlh/", 0), 0u) << "relative to the tree: " << file;
    }
}

TEST(JsonLayerAccessors, AccessorsReturnWhatIsThere)
{
    CppJson object(R"({"Alpha":"x","n":5,"list":[1,2,3]})");
    // Member lookup ignores letter case.
    EXPECT_EQ(cJSONUtils::getString(cJSONUtils::getObjectItem(object.get(), "alpha")), "x");
    EXPECT_STREQ(cJSONUtils::getCString(cJSONUtils::getObjectItem(object.get(), "ALPHA")), "x");
    cJSON* list = cJSONUtils::getObjectItem(object.get(), "list");
    EXPECT_EQ(cJSONUtils::getArrayItem(list, 2)->valuedouble, 3.0);
    // The size_t index goes through a checked conversion to int: INT_MAX + 1 is refused with an
    // exception instead of wrapping to a negative index. The cast comes before the addition so
    // that the sum itself does not overflow an int.
    EXPECT_THROW(cJSONUtils::getArrayItem(list, size_t(INT_MAX) + 1), boost::numeric::positive_overflow);
    EXPECT_TRUE(cJSONUtils::isNumber(cJSONUtils::getObjectItem(object.get(), "n")));
    EXPECT_TRUE(cJSONUtils::isArray(list));
    EXPECT_FALSE(cJSONUtils::isString(list));
    // The type questions accept null and answer false, whereas expectObject throws for it.
    EXPECT_FALSE(cJSONUtils::isObject(nullptr));
    EXPECT_EQ(cJSONUtils::element(list), list);
}

TEST(JsonLayerAccessors, ParsePrintCreate)
{
    cJSON* root = cJSONUtils::parse(std::string(R"({"a":1} trailing)")); // text after the value is ignored
    ASSERT_TRUE(cJSONUtils::isObject(root));
    cJSON* obj = cJSONUtils::createObject();
    // From here on root belongs to obj, which is why a single deleteItem at the end releases both
    // trees.
    cJSONUtils::addItemToObject(obj, "inner", root);
    EXPECT_EQ(cJSONUtils::print(obj), "{\n\t\"inner\":\t{\n\t\t\"a\":\t1\n\t}\n}");
    cJSONUtils::deleteItem(obj);
    EXPECT_THROW(cJSONUtils::throwBadAlloc(), std::bad_alloc);
}

// Allocation hooks for cJSON that refuse every allocation and count frees.
int g_frees = 0;
void* refuseAllocation(size_t) { return nullptr; }
// Passes the block on to free, since the items released while the hooks are active were allocated
// earlier with the default allocator.
void countingFree(void* p)
{
    ++g_frees;
    std::free(p);
}

TEST(JsonLayerAccessors, ItemThatCannotBeAddedIsNotLost)
{
    // An item of its own, and a member detached from another tree, which
    // still carries its old name.
    struct Row {
        const char* what;
        // Returns an item without a parent, owned by the caller; the first row has no use for
        // scratch.
        cJSON* (*make)(cJSON* scratch);
        int frees; // the item, and its old name
    };
    const Row rows[] = {
        {"new item", [](cJSON*) { return cJSON_CreateNumber(1); }, 1},
        {"detached member", [](cJSON* scratch) { return cJSON_DetachItemFromObject(scratch, "old"); }, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cJSON* scratch = cJSONUtils::parse(R"({"old":2})");
        cJSON* obj = cJSONUtils::createObject();
        cJSON* item = r.make(scratch);
        ASSERT_NE(item, nullptr);
        cJSON_Hooks failing{refuseAllocation, countingFree};
        // The hooks are global to cJSON and refuse every allocation, so the trees and the item
        // have to exist before this line.
        cJSON_InitHooks(&failing);
        g_frees = 0;
        // No memory for the member's name: the object cannot take the item, so
        // the item handed over is deleted rather than left without an owner.
        EXPECT_THROW(cJSONUtils::addItemToObject(obj, "n", item), std::bad_alloc);
        EXPECT_EQ(g_frees, r.frees);
        // Null puts the default allocator back. This must happen before the clean-up and before
        // another test uses cJSON.
        cJSON_InitHooks(nullptr);
        // The failed item must not stay linked into the object, or deleting obj would free it a
        // second time.
        EXPECT_EQ(obj->child, nullptr);
        cJSONUtils::deleteItem(obj);
        cJSONUtils::deleteItem(scratch);
    }
}

// The holder owns its tree: reset takes over the new one, and clear leaves a null pointer, the
// same state as a holder built without text.
TEST(JsonLayerHolder, ResetClearGet)
{
    CppJson holder("[1]");
    ASSERT_TRUE(cJSONUtils::isArray(holder.get()));
    holder.reset(cJSON_CreateObject()); // the old tree is deleted (ASan checks)
    EXPECT_TRUE(cJSONUtils::isObject(holder.get()));
    holder.clear();
    EXPECT_EQ(holder.get(), nullptr);
    CppJson empty;
    EXPECT_EQ(empty.get(), nullptr);
}

} // namespace
