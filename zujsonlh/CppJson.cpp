#include "zujsonlh/CppJson.h"

#include "zuerr/status.h"
#include "zujsonlh_throw.h"

namespace {

// A fixed "line" that callers see in the details, whatever the layout of this file.
constexpr zuerr_Location kInvalidJson = ZU_LOCATION(34, "jsonErrorsInvalidJSON");

cJSON* parseOrThrow(const char* text)
{
    cJSON* root = text != nullptr ? cJSON_Parse(text) : nullptr;
    if (root == nullptr)
        zujsonlh::throwAt(zuerr::kInvalidParameter, kInvalidJson);
    return root;
}

} // namespace

CppJson::CppJson(const char* text) : root_(parseOrThrow(text)) {}

CppJson::CppJson(const std::string& text) : root_(nullptr) { root_ = parseOrThrow(text.c_str()); }

CppJson::~CppJson() { cJSON_Delete(root_); }

void CppJson::reset(cJSON* root)
{
    cJSON_Delete(root_);
    root_ = root;
}
