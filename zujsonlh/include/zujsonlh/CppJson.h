// Owning holder of a parsed cJSON tree: deletes what it holds when reset or
// destroyed. Not copyable, so a tree has exactly one owner.
#pragma once

#include <cJSON.h>

#include <string>

class CppJson {
public:
    CppJson() = default;
    // Parse with cJSON_Parse; -52005 jsonErrorsInvalidJSON when it fails.
    explicit CppJson(const char* text);
    explicit CppJson(const std::string& text);
    ~CppJson();
    CppJson(const CppJson&) = delete;
    CppJson& operator=(const CppJson&) = delete;

    void reset(cJSON* root);
    void clear() { reset(nullptr); }
    cJSON* get() const { return root_; }

private:
    cJSON* root_ = nullptr;
};
