// Throwing accessors over cJSON trees, a deep comparison, and printing into a
// std::string. Every failure throws zuerr::Exception whose status names the
// failing place and the component of the deliverable that compiled this layer,
// so callers walk trees without null tests.
//
// Each deliverable compiles its own copy (zukron_jsonlh() in CMakeLists.txt);
// nothing here is exported.
#pragma once

#include <cJSON.h>

#include <cstddef>
#include <memory>
#include <string>

namespace cJSONUtils {

// cJSON's type values; the low byte of an item's type field holds one of them.
enum Type : int {
    kFalse = cJSON_False,   // 1
    kTrue = cJSON_True,     // 2
    kNull = cJSON_NULL,     // 4
    kNumber = cJSON_Number, // 8
    kString = cJSON_String, // 16
    kArray = cJSON_Array,   // 32
    kObject = cJSON_Object, // 64
};

// Type tests; a null item has no type and tests false.
template <int T>
inline bool hasType(const cJSON* item)
{
    return item != nullptr && (item->type & 0xFF) == T;
}
inline bool isNumber(const cJSON* item) { return hasType<kNumber>(item); }
inline bool isString(const cJSON* item) { return hasType<kString>(item); }
inline bool isArray(const cJSON* item) { return hasType<kArray>(item); }
inline bool isObject(const cJSON* item) { return hasType<kObject>(item); }

// -52004 jsonErrorsTypeMismatch, reported at the place of expectType.
[[noreturn]] void throwTypeMismatch();

// Return when the item has the type, else throw.
void expectObject(const cJSON* item); // -52004 jsonErrorsNotAnObject
void expectArray(const cJSON* item);  // -52004 jsonErrorsNotAnArray
template <int T>
inline void expectType(const cJSON* item)
{
    if (!hasType<T>(item))
        throwTypeMismatch();
}

// The member found without regard to letter case; -52006 jsonErrorsObjectItemNotFound.
cJSON* getObjectItem(const cJSON* object, const char* name);
// The element at index; -52006 jsonErrorsArrayItemOutOfBounds. An index beyond
// the int range throws boost::numeric::positive_overflow.
cJSON* getArrayItem(const cJSON* array, size_t index);
// The text of a string item: a copy, or the tree's own text.
std::string getString(const cJSON* item);
const char* getCString(const cJSON* item);
// The item behind an element or member while iterating.
inline cJSON* element(cJSON* item) { return item; }

// Deep equality. Objects compare as sets of members: equal only when every
// member of either side has a member of the same name (exact bytes) and an
// equal value on the other, and both have as many members. Arrays compare
// element by element in order; numbers by their double value; strings byte for
// byte.
bool arraysEqual(const cJSON* a, const cJSON* b);
bool objectsEqual(const cJSON* a, const cJSON* b);

// cJSON_Parse (text after the first complete value is ignored); the root belongs
// to the caller (deleteItem). -52005 jsonErrorsInvalidJSON.
cJSON* parse(const char* text);
cJSON* parse(const std::string& text);

// cJSON_Print (formatted) as a string; a failed print throws std::bad_alloc.
std::string print(const cJSON* item);
// cJSON_CreateObject; null throws std::bad_alloc.
cJSON* createObject();
// The object takes the item; throws std::bad_alloc when the add fails (the
// item, named before or not, is then deleted, as the object would have done).
void addItemToObject(cJSON* object, const char* name, cJSON* item);
void deleteItem(cJSON* root);

struct TreeDeleter {
    void operator()(cJSON* root) const noexcept { cJSON_Delete(root); }
};
// Owner of a cJSON tree (a parsed root, or a created item that no tree holds).
using Tree = std::unique_ptr<cJSON, TreeDeleter>;
[[noreturn]] void throwBadAlloc();

} // namespace cJSONUtils

bool jsonEquals(const cJSON* a, const cJSON* b);
