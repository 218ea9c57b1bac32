#include "zujsonlh/cJSONUtils.h"

#include <boost/numeric/conversion/cast.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

#include "zuerr/exception.h"
#include "zuerr/status.h"
#include "zujsonlh_throw.h"

namespace {

// Where the layer's reports say they were made: fixed "line" values that
// callers see in the details, whatever the layout of this file. expectType is
// a template of the header; its reports name the header.
constexpr zuerr_Location kTypeMismatch{"zujsonlh/include/zujsonlh/cJSONUtils.h", 305, ZU_COMPONENT,
                                       "jsonErrorsTypeMismatch"};
constexpr zuerr_Location kInvalidJson = ZU_LOCATION(20, "jsonErrorsInvalidJSON");
constexpr zuerr_Location kNotAnObject = ZU_LOCATION(78, "jsonErrorsNotAnObject");
constexpr zuerr_Location kNotAnArray = ZU_LOCATION(83, "jsonErrorsNotAnArray");
constexpr zuerr_Location kObjectItemNotFound = ZU_LOCATION(92, "jsonErrorsObjectItemNotFound");
constexpr zuerr_Location kArrayItemOutOfBounds = ZU_LOCATION(103, "jsonErrorsArrayItemOutOfBounds");

// The first member of object whose name equals name byte for byte.
const cJSON* findExact(const cJSON* object, const char* name)
{
    for (const cJSON* m = object->child; m != nullptr; m = m->next) {
        if (m->string != nullptr && std::strcmp(m->string, name) == 0)
            return m;
    }
    return nullptr;
}

// Every member of a has an equal member of the same name in b.
bool membersFoundIn(const cJSON* a, const cJSON* b)
{
    for (const cJSON* m = a->child; m != nullptr; m = m->next) {
        if (m->string == nullptr)
            return false;
        const cJSON* other = findExact(b, m->string);
        if (other == nullptr || !jsonEquals(m, other))
            return false;
    }
    return true;
}

size_t memberCount(const cJSON* object)
{
    size_t n = 0;
    for (const cJSON* m = object->child; m != nullptr; m = m->next)
        ++n;
    return n;
}

} // namespace

namespace zujsonlh {

void throwAt(int32_t code, const zuerr_Location& where)
{
    zuerr::Exception e;
    setCodeWithLocation(&e.status, code, &where, nullptr);
    throw e;
}

} // namespace zujsonlh

namespace cJSONUtils {

void throwTypeMismatch() { zujsonlh::throwAt(zuerr::kDynamicCastFailed, kTypeMismatch); }

void expectObject(const cJSON* item)
{
    if (!isObject(item))
        zujsonlh::throwAt(zuerr::kDynamicCastFailed, kNotAnObject);
}

void expectArray(const cJSON* item)
{
    if (!isArray(item))
        zujsonlh::throwAt(zuerr::kDynamicCastFailed, kNotAnArray);
}

cJSON* getObjectItem(const cJSON* object, const char* name)
{
    expectObject(object);
    cJSON* item = cJSON_GetObjectItem(object, name);
    if (item == nullptr)
        zujsonlh::throwAt(zuerr::kResourceNotFound, kObjectItemNotFound);
    return item;
}

cJSON* getArrayItem(const cJSON* array, size_t index)
{
    expectArray(array);
    cJSON* item = cJSON_GetArrayItem(array, boost::numeric_cast<int>(index));
    if (item == nullptr)
        zujsonlh::throwAt(zuerr::kResourceNotFound, kArrayItemOutOfBounds);
    return item;
}

std::string getString(const cJSON* item)
{
    expectType<kString>(item);
    return item->valuestring;
}

const char* getCString(const cJSON* item)
{
    expectType<kString>(item);
    return item->valuestring;
}

bool arraysEqual(const cJSON* a, const cJSON* b)
{
    const cJSON* x = a->child;
    const cJSON* y = b->child;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
        if (!jsonEquals(x, y))
            return false;
    }
    return x == nullptr && y == nullptr;
}

bool objectsEqual(const cJSON* a, const cJSON* b)
{
    // Both directions: a member present on one side only is a difference even
    // when the counts happen to match (duplicate names on the other side).
    return memberCount(a) == memberCount(b) && membersFoundIn(a, b) && membersFoundIn(b, a);
}

cJSON* parse(const char* text)
{
    cJSON* root = text != nullptr ? cJSON_Parse(text) : nullptr;
    if (root == nullptr)
        zujsonlh::throwAt(zuerr::kInvalidParameter, kInvalidJson);
    return root;
}

cJSON* parse(const std::string& text) { return parse(text.c_str()); }

std::string print(const cJSON* item)
{
    char* printed = cJSON_Print(item);
    if (printed == nullptr)
        throwBadAlloc();
    const std::unique_ptr<char, decltype(&cJSON_free)> text(printed, &cJSON_free);
    return std::string(text.get());
}

cJSON* createObject()
{
    cJSON* object = cJSON_CreateObject();
    if (object == nullptr)
        throwBadAlloc();
    return object;
}

void addItemToObject(cJSON* object, const char* name, cJSON* item)
{
    if (cJSON_AddItemToObject(object, name, item))
        return;
    // The caller handed the item over; when the object could not take it (no
    // memory for the name) nobody else would ever delete it. Only the add's
    // answer tells: a member detached from another tree keeps its old name.
    if (item != nullptr && item != object)
        cJSON_Delete(item);
    throwBadAlloc();
}

void deleteItem(cJSON* root) { cJSON_Delete(root); }

void throwBadAlloc() { throw std::bad_alloc(); }

} // namespace cJSONUtils

bool jsonEquals(const cJSON* a, const cJSON* b)
{
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr || a->type != b->type)
        return false;
    switch (a->type & 0xFF) {
    case cJSON_False:
    case cJSON_True:
    case cJSON_NULL:
        return true;
    case cJSON_Number:
        return a->valuedouble == b->valuedouble;
    case cJSON_String:
        return a->valuestring != nullptr && b->valuestring != nullptr &&
               std::strcmp(a->valuestring, b->valuestring) == 0;
    case cJSON_Array:
        return cJSONUtils::arraysEqual(a, b);
    case cJSON_Object:
        return cJSONUtils::objectsEqual(a, b);
    default:
        return false;
    }
}
