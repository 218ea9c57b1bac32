// hwcfgkit: our layer over the closed system-configuration library. Every call
// takes and gives UTF-8 text and throws an HResultException family member
// instead of returning a failing HRESULT; every temporary reference, wide
// string and library text of a call is released on every way out.
//
// Framework is the abstract interface (so callers can be tested against a
// fake); FrameworkHandle is its one implementation over one framework pointer.
// Both are templates over the bag handle type and are instantiated once, with
// PropertyBagHandle, in FrameworkHandle.cpp.
//
// Operations marked "msg" write every output first, also on failure, and then
// report a failure with the library's text as the exception's what(); the
// others throw with an empty message before writing any output. Operations
// that need a newer framework interface throw HResultException with the
// query's answer when the library does not offer it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hwcfgkit/HResultException.h"
#include "hwcfgkit/PropertyBagHandle.h"
#include "hwcfgkit/UnknownPtr.h"
#include "hwcfgkit/sysapi.h"

namespace hwcfgkit {

constexpr const char* kFrameworkHandleFile = "hwcfgkit/include/hwcfgkit/FrameworkHandle.h";

inline SourceLocation frameworkPlace(int32_t line)
{
    return SourceLocation{kFrameworkHandleFile, line, kComponent};
}

// One record of a bulk import; the library gives the fields their meaning.
struct ImportRecord {
    uint64_t first;
    uint64_t second;
    uint32_t third;
};

template <class Bag>
class Framework {
public:
    using Bags = std::vector<Bag>;
    virtual ~Framework() = default;

    virtual Bag createPropertyBag() = 0;
    virtual Bags frameworkCall3(const std::string& text) = 0;
    // The items under scope that match filter (the device lookup's search).
    virtual Bags findPropertyBags(const std::string& scope, int32_t depth, const Bag& filter) = 0;
    virtual std::vector<std::string> frameworkCall5(const std::string& text) = 0;
    virtual Bag frameworkCall6(const std::string& text) = 0;
    virtual std::vector<UnknownPtr> frameworkCall7(const std::string& text) = 0;
    // context must point at a NotificationCallback (comobj/notification.h).
    virtual void subscribe(const std::string& text, void* context) = 0;
    // Never reports a library failure.
    virtual void unsubscribe(const std::string& text) = 0;
    virtual void frameworkCall9(const Bag& bag, const std::vector<uint32_t>& tags, bool option) = 0;
    virtual void frameworkCall11(const std::string& text, uint32_t value) = 0;
    virtual void frameworkCall12(int32_t a, uint32_t b) = 0;
    virtual void frameworkCall13(const std::string& a, const std::string& b, int32_t value, bool* flag,
                                 std::string& first, std::string& second) = 0;
    virtual void frameworkCall14(const Bag& bag, bool option, bool* flag, std::string& message) = 0; // msg
    virtual void frameworkCall15(const std::string& a, const std::string& b, const std::string& c) = 0;
    virtual std::string frameworkCall16(const Bag& bag, uint32_t value) = 0;
    virtual void frameworkCall17(const std::string& text, bool option) = 0;
    virtual std::string frameworkCall22(const std::string& text, bool option, uint32_t value) = 0;
    virtual void frameworkCall23(const std::string& a, const std::string& b, int32_t value,
                                 const std::string& c, const Bag& bag) = 0;
    virtual void frameworkCall24(const std::string& a, const std::string& b, int32_t value,
                                 const std::string& c) = 0;
    virtual void frameworkCall25(const std::string& a, const std::string& b) = 0;
    virtual void frameworkCall26(const std::string& text, void* value, int32_t* flag,
                                 std::string& message) = 0; // msg
    virtual void frameworkCall27(bool option) = 0;
    virtual void frameworkCall28(const Bag& bag, bool a, bool b, bool* flag, std::string& message) = 0; // msg
    // msg; makeNew gives a fresh bag of createPropertyBag instead of the library's object.
    virtual Bag frameworkCall33(const std::string& text, const Bag& bag, bool makeNew,
                                std::string& message) = 0;
    virtual void frameworkCall34(const std::string& text, int32_t value, bool* flag,
                                 std::string& message) = 0; // msg
    virtual Bags frameworkCall35(const std::string& text) = 0;
    // Bulk import; a failure throws ImportException carrying the per-item
    // results, which also stay in results.
    virtual void importPropertyBags(const std::string& text, const Bags& first, const Bags* second,
                                    int32_t value, const std::vector<ImportRecord>& records, bool option,
                                    bool* inOut, std::vector<UnknownPtr>& results) = 0;
    virtual void frameworkCall37(const std::string& a, uint32_t b, int32_t c, const std::string& d,
                                 uint32_t e, const Bag& bag, std::string& first, std::string& second) = 0;
    virtual void frameworkCall38(const std::string& a, uint32_t value, const std::string& b,
                                 std::string& out) = 0;                                          // msg
    virtual void frameworkCall39(const std::string& text, uint32_t value, std::string& out) = 0; // msg
    virtual void auxiliaryCall4(const std::string& text, uint32_t value, std::string& out) = 0;  // msg
};

template <class Bag>
class FrameworkHandle : public Framework<Bag> {
public:
    using typename Framework<Bag>::Bags;

    // Instantiates the library's framework; a failure holds nothing afterwards.
    FrameworkHandle();
    ~FrameworkHandle() override;
    FrameworkHandle(const FrameworkHandle&) = delete;
    FrameworkHandle& operator=(const FrameworkHandle&) = delete;

    Bag createPropertyBag() override;
    Bags frameworkCall3(const std::string& text) override;
    Bags findPropertyBags(const std::string& scope, int32_t depth, const Bag& filter) override;
    std::vector<std::string> frameworkCall5(const std::string& text) override;
    Bag frameworkCall6(const std::string& text) override;
    std::vector<UnknownPtr> frameworkCall7(const std::string& text) override;
    void subscribe(const std::string& text, void* context) override;
    void unsubscribe(const std::string& text) override;
    void frameworkCall9(const Bag& bag, const std::vector<uint32_t>& tags, bool option) override;
    void frameworkCall11(const std::string& text, uint32_t value) override;
    void frameworkCall12(int32_t a, uint32_t b) override;
    void frameworkCall13(const std::string& a, const std::string& b, int32_t value, bool* flag,
                         std::string& first, std::string& second) override;
    void frameworkCall14(const Bag& bag, bool option, bool* flag, std::string& message) override;
    void frameworkCall15(const std::string& a, const std::string& b, const std::string& c) override;
    std::string frameworkCall16(const Bag& bag, uint32_t value) override;
    void frameworkCall17(const std::string& text, bool option) override;
    std::string frameworkCall22(const std::string& text, bool option, uint32_t value) override;
    void frameworkCall23(const std::string& a, const std::string& b, int32_t value, const std::string& c,
                         const Bag& bag) override;
    void frameworkCall24(const std::string& a, const std::string& b, int32_t value,
                         const std::string& c) override;
    void frameworkCall25(const std::string& a, const std::string& b) override;
    void frameworkCall26(const std::string& text, void* value, int32_t* flag, std::string& message) override;
    void frameworkCall27(bool option) override;
    void frameworkCall28(const Bag& bag, bool a, bool b, bool* flag, std::string& message) override;
    Bag frameworkCall33(const std::string& text, const Bag& bag, bool makeNew, std::string& message) override;
    void frameworkCall34(const std::string& text, int32_t value, bool* flag, std::string& message) override;
    Bags frameworkCall35(const std::string& text) override;
    void importPropertyBags(const std::string& text, const Bags& first, const Bags* second, int32_t value,
                            const std::vector<ImportRecord>& records, bool option, bool* inOut,
                            std::vector<UnknownPtr>& results) override;
    void frameworkCall37(const std::string& a, uint32_t b, int32_t c, const std::string& d, uint32_t e,
                         const Bag& bag, std::string& first, std::string& second) override;
    void frameworkCall38(const std::string& a, uint32_t value, const std::string& b,
                         std::string& out) override;
    void frameworkCall39(const std::string& text, uint32_t value, std::string& out) override;
    void auxiliaryCall4(const std::string& text, uint32_t value, std::string& out) override;

private:
    template <class I>
    I* query(const IID& iid, int32_t line);

    IhqSysFramework* framework = nullptr;         // one reference, owned
    IhqSysNotificationHandler* handler = nullptr; // one reference, owned; made by the first subscribe
};

extern template class FrameworkHandle<PropertyBagHandle>;

} // namespace hwcfgkit
