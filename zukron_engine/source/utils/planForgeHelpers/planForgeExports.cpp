// The engine exports of the configuration-tool runner and of saving the
// runtime settings as the persistent ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "../../zukron_engine/kron_internal.h"
#include "planForgeHelpers.h"
#include "product_paths/ProductPaths.h"
#include "zuapal/FileDescriptor.h"
#include "zuapal/ReplacementFile.h"
#include "zuapal/pathParts.h"
#include "zuerr/details.h"
#include "zuerr/export.h"
#include "zukron/zukron_engine.h"

namespace {

// The paths of saving the settings, fixed when the engine library is loaded.
const ProductPaths persistPaths(false);

// A failed step of saving, with the system's text.
struct SaveError {
    std::string text;
};

[[noreturn]] void fail(const std::string& step, const std::string& path, int error)
{
    throw SaveError{"Saving the settings failed: " + step + " \"" + path + "\": " + std::strerror(error)};
}

// The hidden files that saves of target write before renaming them over it:
// "." + its name + ".saving-" + six letters or digits (mkostemp's XXXXXX).
// The word keeps an administrator's own ".kron.json.backup" out of the sweep
// of leftovers that every replacement makes (zuapal/ReplacementFile.h).
constexpr const char kSavingInfix[] = ".saving-";

// Replaces target by a copy of source without ever truncating target in
// place: a new file beside it is written and synced, renamed over it, and the
// folder synced, so a crash leaves either the old or the new settings whole.
// A target that is a symbolic link (the administrator's) stays one: the file
// it leads to is replaced, in its own folder, and keeps its owner, group and
// mode. The first save of a process removes the new files of saves killed
// before their rename, so at most one such file is ever left.
void replaceWithCopy(const std::string& source, const std::string& target)
{
    zuapal::FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        fail("cannot open", source, errno);
    struct stat st;
    if (fstat(in.get(), &st) != 0)
        fail("cannot inspect", source, errno);

    std::string file;
    if (!zuapal::linkedFile(target, &file))
        fail("cannot follow the link", target, errno);
    const std::string dir = zuapal::path::folderOf(file);
    const std::string base = zuapal::path::nameOf(file);

    zuapal::ReplacementFile::Options options;
    options.temporaryPrefix = dir + "/." + base + kSavingInfix;
    options.keepOwnerAndMode = true;
    zuapal::ReplacementFile out(file, options);
    if (!out.created())
        fail("cannot create a file in", dir, out.error());
    if (out.copyFrom(in.get()) && out.commit(st.st_mode & 0777, zuapal::Sync::fileAndFolder))
        return;
    const std::string& temp = out.temporaryPath();
    switch (out.failedStep()) {
    case zuapal::ReplaceStep::read:
        fail("cannot read", source, out.error());
    case zuapal::ReplaceStep::write:
        fail("cannot write", temp, out.error());
    case zuapal::ReplaceStep::owner:
        fail("cannot give the owner of the settings to", temp, out.error());
    case zuapal::ReplaceStep::mode:
        fail("cannot set the mode of", temp, out.error());
    case zuapal::ReplaceStep::syncFile:
        fail("cannot sync", temp, out.error());
    case zuapal::ReplaceStep::close:
        fail("cannot close", temp, out.error());
    case zuapal::ReplaceStep::rename:
        fail("cannot rename over", file, out.error());
    default:
        fail("cannot sync", dir, out.error());
    }
}

} // namespace

ZU_EXPORT_C void zukron_setTrAttr(KRONSessionStruct* /*session*/, const char* trId, const char* attrName,
                                  const char* value, zuerr_Status* status)
{
    if (kron::failed(status))
        return;
    kron::guarded(status, [&] {
        std::lock_guard<std::mutex> lock(kron::g_apiLock);
        if (trId == nullptr || attrName == nullptr || value == nullptr) {
            zuerr::Details::fail(status, zuerr::kInvalidParameter, ZU_HERE("zuapalerr_invalidParameter"))
                .object("zupulse_debug")
                .str("message", "zukron_setTrAttr() needs an instance name, an attribute name and a value.")
                .leave();
            return;
        }
        std::string valueCopy(value);
        std::string attrCopy(attrName);
        std::string trCopy(trId);
        zutempora::PlanForgeHelpers helpers;
        helpers.setTrAttr(trCopy, attrCopy, valueCopy);
    });
}

ZU_EXPORT_C void zukron_persistConfig(zuerr_Status* status)
{
    if (kron::failed(status))
        return;
    kron::guarded(status, [&] {
        std::lock_guard<std::mutex> lock(kron::g_apiLock);
        try {
            replaceWithCopy(persistPaths.runtimeSettingsPath(), persistPaths.persistentSettingsPath());
        } catch (const SaveError& e) {
            syslog(LOG_ERR, "%s", e.text.c_str());
            zuerr::Details::fail(status, zuerr::kFileIo,
                                 zuerr_Location{kron::kEngineSourceFile, kron::kLineSaveFailed, ZU_COMPONENT,
                                                "zupulseerr_fileIo"})
                .str("std_exception_what", e.text);
        }
    });
}
