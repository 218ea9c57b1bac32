// Each deliverable compiles the JSON layer with its own component: the place
// of a thrown error names the deliverable that compiled it. One program per
// component; the case is named after it.
#include <gtest/gtest.h>

#include <string>

#include "zuerr/exception.h"
#include "zuerr/json_reader.h"
#include "zujsonlh/cJSONUtils.h"

TEST(JsonLayerComponent, JSONLH_COMPONENT_CASE)
{
    try {
        cJSONUtils::parse("");
        FAIL() << "nothing thrown";
    } catch (const zuerr::Exception& e) {
        const char* value = jsonFindMember(e.what(), "component");
        ASSERT_NE(value, nullptr) << e.what();
        size_t length = 0;
        const char* text = jsonReadString(value, nullptr, &length, nullptr);
        EXPECT_EQ(std::string(text, length), JSONLH_COMPONENT);
    }
}
