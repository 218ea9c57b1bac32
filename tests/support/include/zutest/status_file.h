// Reading the engine's status file "/tmp/zukron.status" in tests that run
// the engine (in process or as the service) under the isolation launcher.
// Header only: its users already compile the foundation's JSON reader.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "zuerr/json_reader.h"

namespace zutest {

// The name of the instance that the status file shows as selected: "null"
// when none is, else the name; a text in angle brackets when the file cannot
// be read that way.
inline std::string statusFileSelection(const std::string& path = "/tmp/zukron.status")
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    JsonToken token{};
    const char* id = jsonFindMember(text.c_str(), "selectedTRInstID");
    if (id == nullptr || jsonParseValue(id, &token) == nullptr || token.kind != kJsonString)
        return "<unreadable " + text + ">";
    const std::string key(token.text, token.length);
    if (key == "0")
        return "null";
    const char* trs = jsonFindMember(text.c_str(), "TRs");
    const char* entry = trs != nullptr ? jsonFindMember(trs, key.c_str()) : nullptr;
    const char* name = entry != nullptr ? jsonFindMember(entry, "name") : nullptr;
    if (name == nullptr || jsonParseValue(name, &token) == nullptr)
        return "<no instance " + key + " in " + text + ">";
    return std::string(token.text, token.length);
}

} // namespace zutest
