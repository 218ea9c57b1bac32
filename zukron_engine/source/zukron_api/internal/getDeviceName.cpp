#include "internal/getDeviceName.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "hwcfgkit/FrameworkHandle.h"
#include "hwcfgkit/PropertyBagHandle.h"
#include "internal/readToEnd.h"
#include "product_paths/ProductPaths.h"
#include "zuapal/FileDescriptor.h"
#include "zuerr/details.h"
#include "zujsonlh/CppJson.h"
#include "zujsonlh/cJSONUtils.h"
#include "zusysq/zusysq.h"

namespace zutempora {
namespace {

// The timing module's time-keeper plug-in, as the file stem of its library.
constexpr const char* kTimingModuleStem = "libtickwarden";

// Property tags of the module's record in the system configuration.
constexpr uint32_t kTagSerialNumber = 0x1007000;
constexpr uint32_t kTagPresent = 0x1024000;
constexpr uint32_t kTagDeviceName = 0x101f000;

// Where the lookup's reports say they were made: fixed "line" values that
// callers see in the details, whatever the layout of this file.
constexpr zuerr_Location kSerialNumberUnread = ZU_LOCATION(92, "zupulseerr_fileIo");
constexpr zuerr_Location kModuleNotFound = ZU_LOCATION(51, "zuapalerr_resourceNotFound");

using Bag = hwcfgkit::PropertyBagHandle;
using FrameworkHandle = hwcfgkit::FrameworkHandle<Bag>;

[[noreturn]] void failToRead(const std::string& path, int32_t code, const zuerr_Location& where,
                             const std::string& reason)
{
    zuerr::Exception error;
    zuerr::Details::fail(&error.status, code, where)
        .object("zupulse_debug")
        .str("message", "Could not read " + path + ": " + reason)
        .str("file", path)
        .leave();
    throw error;
}

// The whole file, byte for byte, read as the settings reader reads its files:
// only a regular file (a FIFO without a writer would hold the caller for good,
// a device such as /dev/zero would feed it until memory runs out), and no
// more than the size it has when it is opened. False when it cannot be
// opened; anything else that stands there, and a read that fails, is thrown
// with the path and the reason.
bool readWholeFile(const std::string& path, std::string& text)
{
    const char* notRegular = nullptr;
    const zuapal::FileDescriptor file(zusysq::openRegularFile(path.c_str(), &notRegular));
    if (notRegular != nullptr)
        failToRead(path, zuerr::kResourceNotFound, ZU_HERE("zuapalerr_resourceNotFound"),
                   std::string("it is a ") + notRegular + ", not a regular file");
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0)
        return false;
    std::string content;
    content.reserve(size_t(info.st_size));
    if (!appendUpTo(file.get(), size_t(info.st_size), content))
        failToRead(path, zuerr::kOsFault, ZU_HERE("zuapalerr_osFault"), std::strerror(errno));
    text = std::move(content);
    return true;
}

// The library is instantiated only when the time keeper is the module's, and
// a failed instantiation is tried again by the next lookup (a function-local
// static whose construction threw stays unconstructed).
FrameworkHandle& framework()
{
    static FrameworkHandle handle;
    return handle;
}

std::string localHostName()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return std::string();
    return host;
}

} // namespace

std::string timeKeeperLibraryStem(const std::string& settingsText)
{
    // The service reads its settings from the first '{' on and skips what
    // comes before it (a comment line, say); the lookup must accept every
    // file the service runs with. Text without any '{' still fails to parse.
    const size_t brace = settingsText.find('{');
    const CppJson settings(brace == std::string::npos ? settingsText : settingsText.substr(brace));
    const cJSON* timeKeeper = cJSONUtils::getObjectItem(settings.get(), "timeKeeper");
    const std::string library = cJSONUtils::getString(cJSONUtils::getObjectItem(timeKeeper, "library"));
    boost::filesystem::path name = boost::filesystem::path(library).filename();
    while (name.has_extension())
        name = name.stem();
    return name.string();
}

std::string getDeviceName()
{
    std::string settingsText;
    {
        const ProductPaths paths(false);
        readWholeFile(paths.runtimeSettingsPath(), settingsText);
    }
    if (settingsText.empty()) {
        syslog(LOG_NOTICE, "No Tempora device loaded. KRON does not appear to be running.");
        return std::string();
    }
    if (timeKeeperLibraryStem(settingsText) != kTimingModuleStem)
        return "system";

    std::string serialNumber;
    {
        const ProductPaths paths(false);
        if (!readWholeFile(paths.syncConfigPath(), serialNumber)) {
            zuerr::Exception error;
            zuerr::Details::fail(&error.status, zuerr::kFileIo, kSerialNumberUnread)
                .object("zupulse_debug")
                .str("message", "File containing the T770's serial number could not be opened.")
                .str("file", paths.syncConfigPath())
                .leave();
            throw error;
        }
    }

    FrameworkHandle& library = framework();
    Bag filter = library.createPropertyBag();
    filter.setString(kTagSerialNumber, serialNumber);
    filter.setInt(kTagPresent, 1);
    const std::vector<Bag> found = library.findPropertyBags("//" + localHostName() + "/zu-pulse", 1, filter);
    if (found.size() != 1) {
        zuerr::Exception error;
        zuerr::Details::fail(&error.status, zuerr::kResourceNotFound, kModuleNotFound)
            .object("zupulse_debug")
            .str("message", "Didn't find exactly 1 T770(H) that matches the serial number.")
            .str("serialNum", serialNumber)
            .size("matches", found.size())
            .leave();
        throw error;
    }
    std::string name;
    if (found.front().has(kTagDeviceName))
        name = found.front().getString(kTagDeviceName);
    return name;
}

} // namespace zutempora
