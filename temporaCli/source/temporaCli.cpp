// zutemporacli: one client operation per command-line option, processed left
// to right. Each option opens its own client session (for the device alias in
// force at that moment) on first use and releases it when it ends; --device
// changes the alias for the options after it. The first failure ends the run
// with a "Fatal Error!" report on standard error.
//
// Options never use getopt's optarg: the words they need are read from the
// argument vector at getopt's index, and a word beginning with '-' always ends
// them (it is the next option), except the value of --setTrAttr, which may be
// a negative number.
#include <getopt.h>

#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/status.h"
#include "zujsonlh/cJSONUtils.h"
#include "zukron/zutempora.h"

namespace {

std::string& programName()
{
    static std::string name;
    return name;
}

std::string& deviceAlias()
{
    static std::string alias("system");
    return alias;
}

const char kShortOptions[] = "abc:def:gl:mh:i:rs:ju:";

const option kLongOptions[] = {
    {"getSelectedTrOffset", no_argument, nullptr, 'a'},
    {"getSelectedTrId", no_argument, nullptr, 'b'},
    {"getTrInfo", optional_argument, nullptr, 'c'},
    {"listTrInstances", no_argument, nullptr, 'd'},
    {"listAllTrInstances", no_argument, nullptr, 'e'},
    {"device", optional_argument, nullptr, 'l'},
    {"listDevices", no_argument, nullptr, 'm'},
    {"help", no_argument, nullptr, 'h'},
    {"getKronAttrJson", optional_argument, nullptr, 'f'},
    {"getKronMetadataJson", no_argument, nullptr, 'g'},
    {"getTrAttrJson", optional_argument, nullptr, 'i'},
    {"getTrMetadataJson", optional_argument, nullptr, 'j'},
    {"setTrAttr", optional_argument, nullptr, 's'},
    {"restartService", no_argument, nullptr, 'r'},
    {"bringDownService", no_argument, nullptr, 'x'},
    {"bringUpService", no_argument, nullptr, 'y'},
    {"updateTrFromConfig", optional_argument, nullptr, 'u'},
    {"advanced", no_argument, nullptr, 'k'},
    {nullptr, 0, nullptr, 0},
};

const std::string& usageText()
{
    static const std::string text =
        "usage: " + programName() +
        " <option>\n"
        "   options:\n"
        "      --getSelectedTrOffset (Get the offset from the currently selected time reference)\n"
        "      --getSelectedTrId (Get the ID from the currently selected time reference)\n"
        "      --getTrInfo <ID> <attributes> (Get all metadata from the specified time reference, or specify "
        "optional attributes)\n"
        "      --listTrInstances (Get a list of the time reference instances currently running)\n"
        "      --listAllTrInstances (Get a list of all time reference instances, both current running and "
        "disabled.)\n"
        "      --device <alias> (Specify the device to access (default: system))\n"
        "      --listDevices (Get a list of all devices currently running.)\n"
        "      --help (Display this help text)\n"
        "   Note: Options are processed left to right. For example,\n"
        "      > " +
        programName() +
        " --getSelectedTrOffset --device Chassis1Slot5 --getSelectedTrId"
        "      --getSelectedTrOffset will be processed with device=system\n"
        "      --getSelectedTrId will be processed with device=Chassis1Slot5\n";
    return text;
}

const std::string& advancedUsageText()
{
    static const std::string text =
        "usage: " + programName() +
        " <option>\n"
        "   additional options for advanced users:\n"
        "      --getKronAttrJson <attribute> (Get an attribute from Tempora's metadata)\n"
        "      --getKronMetadataJson (Get all Tempora metadata)\n"
        "      --getTrAttrJson <ID> <attribute> (Get an attribute from the specified time reference's "
        "metadata)\n"
        "      --getTrMetadataJson <ID> (Get all metadata from the specified time reference)\n"
        "      --setTrAttr <ID> <attribute> <value> (Set an attribute on a time reference)\n"
        "      --restartService (Restarts the Tempora service, including all time references.)\n"
        "      --bringDownService (Brings down the Tempora service, including all time references.)\n"
        "      --bringUpService (Brings up the Tempora service, including all time references.)\n"
        "      --updateTrFromConfig <ID> (Re-read KRON config file and restart the specified TR if its "
        "config has changed).\n"
        "      --advanced (Display this help text)\n";
    return text;
}

void printUsage() { std::cout << usageText(); }

void printAdvancedUsage() { std::cout << advancedUsageText(); }

// The client objects of one option: the session is opened on first use, for
// the alias in force then, and finalized when the option ends.
class OptionClient {
public:
    zutempora::Api& api() { return api_; }
    zutempora::Manager& openManager()
    {
        if (!manager_)
            manager_.reset(new zutempora::Manager(api_, deviceAlias()));
        return *manager_;
    }

private:
    zutempora::Api api_;
    std::unique_ptr<zutempora::Manager> manager_;
};

using cJSONUtils::Tree;

Tree parseTree(const std::string& text) { return Tree(cJSONUtils::parse(text)); }

std::string formatted(const std::string& reply) { return cJSONUtils::print(parseTree(reply).get()); }

// The option's words, read from getopt's index on.
class Words {
public:
    Words(int argc, char** argv, int& index) : argc_(argc), argv_(argv), index_(index) {}
    // An ID, attribute or alias at offset from the index: present and not an option.
    bool has(int offset) const
    {
        const int at = index_ + offset;
        return at < argc_ && argv_[at] != nullptr && argv_[at][0] != '-';
    }
    // Any word at all (the value of --setTrAttr).
    bool hasAny(int offset) const { return index_ + offset < argc_ && argv_[index_ + offset]; }
    std::string at(int offset) const { return argv_[index_ + offset]; }
    // Moves getopt past words that must not be read as options.
    void skip(int count) { index_ += count; }
    // The next word (has(0)), read and passed over; false when there is none.
    bool take(std::string& word) { return takeIf(has(0), word); }
    // The same for any word at all (hasAny(0)).
    bool takeAny(std::string& word) { return takeIf(hasAny(0), word); }

private:
    bool takeIf(bool present, std::string& word)
    {
        if (!present)
            return false;
        word = at(0);
        skip(1);
        return true;
    }

    int argc_;
    char** argv_;
    int& index_;
};

// The "line" of the tool's own reports: fixed values shown in its error
// output, whatever the layout of this file.
constexpr uint32_t kLineNoOffset = 140;
constexpr uint32_t kLineUnknownOption = 349;

[[noreturn]] void throwStatus(int32_t code, uint32_t line, const char* name, const char* message)
{
    zuerr::Exception error;
    const zuerr_Location where{__FILE__, line, ZU_COMPONENT, name};
    zuerr::Details::fail(&error.status, code, where).str("message", message);
    throw error;
}

// Output that cannot be written (a full disk, a closed pipe) fails the run
// like any other operation: what an option printed is pushed out when it
// ends, so the run stops before the next option and exits with status 1.
void flushOutput()
{
    errno = 0;
    if (std::cout.flush())
        return;
    const int error = errno;
    zuerr::Exception failure;
    zuerr::Details details =
        zuerr::Details::fail(&failure.status, zuerr::kOsFault, ZU_HERE("zuapalerr_osFault"));
    details.str("message", "Cannot write to standard output.");
    if (error != 0)
        details.object("internal_error")
            .str("api", "errno")
            .num("code", error)
            .str("string", std::strerror(error))
            .leave();
    throw failure;
}

// Each option's work, one function per option with the same form: false when
// a word it needs is missing, which leaves the option undone (the caller
// prints the advanced usage instead). Words an option has read are passed
// over (Words::skip) so that getopt does not take them for options.

bool printSelectedTrOffset(OptionClient& client, Words&)
{
    zutempora::Manager& manager = client.openManager();
    std::string trId;
    if (!manager.getSelectedTrId(trId)) {
        std::cout << "No time reference selected\n";
        return true;
    }
    int64_t offset = 0;
    if (!manager.getSelectedTrOffsetNanos(&offset))
        throwStatus(zuerr::kResourceNotFound, kLineNoOffset, "zuapalerr_resourceNotFound",
                    "Unable to get offset although a time reference is selected");
    std::cout << "selectedTrOffset: " << offset << " ns\n";
    return true;
}

bool printSelectedTrId(OptionClient& client, Words&)
{
    std::string trId;
    if (!client.openManager().getSelectedTrId(trId)) {
        std::cout << "No time reference selected\n";
        return true;
    }
    std::cout << "selectedTrId: " << trId << "\n";
    return true;
}

void printTrMetadata(zutempora::Manager& manager, const std::string& trId)
{
    std::string metadata;
    manager.getTrMetadataJson(trId, metadata);
    std::cout << trId << ":\n" << formatted(metadata) << "\n";
}

// --getTrInfo [ID [attribute...]]
bool printTrInfo(OptionClient& client, Words& words)
{
    if (!words.has(0)) {
        zutempora::Manager& manager = client.openManager();
        std::string reply;
        manager.getKronAttrJson("timeReferences", reply);
        Tree root = parseTree(reply);
        cJSON* ids = cJSONUtils::getObjectItem(root.get(), "timeReferences");
        cJSONUtils::expectArray(ids);
        const int count = cJSON_GetArraySize(ids);
        for (int i = 0; i < count; ++i)
            printTrMetadata(manager, cJSONUtils::getCString(cJSONUtils::getArrayItem(ids, size_t(i))));
        return true;
    }
    const std::string trId = words.at(0);
    // Each attribute once, in the order first asked: the result is one JSON
    // object, which must not hold a member twice.
    int count = 0;
    std::vector<std::string> attributes;
    for (; words.has(count + 1); ++count) {
        const std::string attribute = words.at(count + 1);
        if (std::find(attributes.begin(), attributes.end(), attribute) == attributes.end())
            attributes.push_back(attribute);
    }
    // The last word stays for getopt, which passes it over as an operand.
    words.skip(count);
    zutempora::Manager& manager = client.openManager();
    if (attributes.empty()) {
        printTrMetadata(manager, trId);
        return true;
    }
    Tree result(cJSONUtils::createObject());
    for (const std::string& attribute : attributes) {
        std::string reply;
        manager.getTrAttrJson(trId, attribute, reply);
        Tree answer = parseTree(reply);
        cJSON* member = cJSONUtils::getObjectItem(answer.get(), attribute.c_str());
        // The member leaves the answer's tree before the result takes it.
        cJSON_DetachItemViaPointer(answer.get(), member);
        cJSONUtils::addItemToObject(result.get(), attribute.c_str(), member);
    }
    std::cout << trId << ":\n" << cJSONUtils::print(result.get()) << "\n";
    return true;
}

void printInstanceList(OptionClient& client, const char* attribute, const char* heading)
{
    std::string reply;
    client.openManager().getKronAttrJson(attribute, reply);
    std::cout << heading << formatted(reply) << "\n";
}

bool listTrInstances(OptionClient& client, Words&)
{
    printInstanceList(client, "timeReferences", "trInstances:\n");
    return true;
}

bool listAllTrInstances(OptionClient& client, Words&)
{
    printInstanceList(client, "allTimeReferences", "allTrInstances:\n");
    return true;
}

bool printKronAttrJson(OptionClient& client, Words& words)
{
    if (!words.has(0))
        return false;
    std::string reply;
    client.openManager().getKronAttrJson(words.at(0), reply);
    std::cout << reply << "\n";
    return true;
}

bool printKronMetadataJson(OptionClient& client, Words&)
{
    std::string reply;
    client.openManager().getKronMetadataJson(reply);
    std::cout << reply << "\n";
    return true;
}

bool showUsage(OptionClient&, Words&)
{
    printUsage();
    return true;
}

bool printTrAttrJson(OptionClient& client, Words& words)
{
    std::string trId;
    if (!words.take(trId) || !words.has(0))
        return false;
    std::string reply;
    client.openManager().getTrAttrJson(trId, words.at(0), reply);
    std::cout << reply << "\n";
    return true;
}

bool printTrMetadataJson(OptionClient& client, Words& words)
{
    if (!words.has(0))
        return false;
    std::string reply;
    client.openManager().getTrMetadataJson(words.at(0), reply);
    std::cout << reply << "\n";
    return true;
}

bool showAdvancedUsage(OptionClient&, Words&)
{
    printAdvancedUsage();
    return true;
}

bool selectDevice(OptionClient&, Words& words)
{
    if (!words.has(0))
        return false;
    deviceAlias() = words.at(0);
    return true;
}

bool listDevices(OptionClient& client, Words&)
{
    zutempora::DeviceIter devices(client.api());
    std::cout << "devices:\n";
    for (const char* name = devices.next(); name != nullptr; name = devices.next())
        std::cout << name << "\n";
    return true;
}

bool restartService(OptionClient& client, Words&)
{
    std::cout << "Restarting Tempora service...\n";
    client.openManager().restartService();
    return true;
}

// --setTrAttr ID attribute value: the value may begin with '-' (a negative number).
bool setTrAttr(OptionClient& client, Words& words)
{
    std::string trId, attribute, value;
    if (!words.take(trId) || !words.take(attribute) || !words.takeAny(value))
        return false;
    std::cout << "setTrAttr: " << trId << " " << attribute << " " << value << "\n\n";
    client.openManager().setTrAttr(trId, attribute, value);
    return true;
}

bool updateTrFromConfig(OptionClient& client, Words& words)
{
    if (!words.has(0))
        return false;
    client.openManager().updateTrFromConfig(words.at(0));
    return true;
}

bool bringDownService(OptionClient& client, Words&)
{
    std::cout << "Bringing down Tempora service...\n";
    client.openManager().bringDownService();
    return true;
}

bool bringUpService(OptionClient& client, Words&)
{
    std::cout << "Bringing up Tempora service...\n";
    client.openManager().bringUpService();
    return true;
}

struct OptionHandler {
    int letter; // as kLongOptions gives it
    bool (*run)(OptionClient& client, Words& words);
};

const OptionHandler kOptionHandlers[] = {
    {'a', printSelectedTrOffset}, {'b', printSelectedTrId},  {'c', printTrInfo},
    {'d', listTrInstances},       {'e', listAllTrInstances}, {'f', printKronAttrJson},
    {'g', printKronMetadataJson}, {'h', showUsage},          {'i', printTrAttrJson},
    {'j', printTrMetadataJson},   {'k', showAdvancedUsage},  {'l', selectDevice},
    {'m', listDevices},           {'r', restartService},     {'s', setTrAttr},
    {'u', updateTrFromConfig},    {'x', bringDownService},   {'y', bringUpService},
};

// Runs the option getopt returned as letter, with its own client objects; its
// words are read from argv at getopt's index.
void dispatchOption(int letter, int argc, char** argv, int& index)
{
    OptionClient client;
    Words words(argc, argv, index);
    for (const OptionHandler& handler : kOptionHandlers) {
        if (handler.letter != letter)
            continue;
        if (!handler.run(client, words))
            printAdvancedUsage();
        return;
    }
    printUsage();
    throwStatus(zuerr::kInvalidParameter, kLineUnknownOption, "zuapalerr_invalidParameter",
                "Option not supported");
}

void reportFatal(const zuerr_Status& status)
{
    std::cout.flush();
    std::cerr << "Fatal Error!\n   Error code: " << status.code << "\n";
    if (status.json != nullptr && status.json[0] != '\0')
        std::cerr << "   Error output: " << status.json << "\n";
    std::cerr.flush();
}

} // namespace

int main(int argc, char** argv)
{
    std::cout << "\n";
    zuerr::ScopedStatus status;
    try {
        programName() = argc > 0 && argv[0] != nullptr ? argv[0] : "zutemporacli";
        if (argc <= 1) {
            printUsage();
            std::cout << "\n";
            flushOutput();
            return 1;
        }
        for (;;) {
            const int letter = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
            if (letter == -1)
                break;
            dispatchOption(letter, argc, argv, optind);
            flushOutput();
        }
        std::cout << "\n";
        flushOutput();
        return 0;
    } catch (...) {
        statusFromCurrentException(status);
    }
    reportFatal(*status);
    return 1;
}
