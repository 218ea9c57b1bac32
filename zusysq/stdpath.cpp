/*
 * Builds a table of directories once and answers name lookups from it. The getters and the preload
 * go through StdPaths::instance, whose first call constructs the status and then the table; the
 * table's constructor inserts the defaults and afterwards offers the entries in turn to the
 * relocation function. Errors met on the way collect in that one status, which instance merges
 * into the caller's. After construction the table is only read.
 */
#include "zusysq/zusysq.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

#include "zuapal/zuapal.h"
#include "zudynlib/zudynlib.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zuerr/json_reader.h"
#include "zuerr/json_writer.h"
#include "zuerr/status.h"

namespace zusysq {

namespace {

struct DefaultDir {
    const char* name;
    const char* value;
};

// Also the order of relocation.
const DefaultDir kDefaults[] = {
    {"prefixdir", "/usr"},
    {"execprefixdir", "/usr"},
    {"bindir", "/usr/bin"},
    {"sbindir", "/usr/sbin"},
    {"libdir", "/usr/lib"},
    {"lib32dir", "/usr/lib"},
    {"lib64dir", "/usr/lib64"},
    {"nativelibdir", "/usr/lib64"},
    {"multiarchlibdir", "/usr/lib/x86_64-linux-gnu"},
    {"libexecdir", "/usr/libexec"},
    {"sharedstatedir", "/var/lib"},
    {"datarootdir", "/usr/share"},
    {"datadir", "/usr/share"},
    {"sysconfdir", "/etc"},
    {"localstatedir", "/var"},
    {"runstatedir", "/var/run"},
    {"includedir", "/usr/include"},
    {"docdir", "/usr/share/doc"},
    {"initddir", "/etc/init.d"},
};

const char kRelocationLibrary[] = "libzurelocations.so.0";
const char kRelocationSymbol[] = "get_relocated_dir";
constexpr size_t kRelocationBufferSize = 255;

// The status that records how the table was built; released at exit after the
// table (function statics are destroyed in reverse order of construction).
struct ConstructionStatus {
    ConstructionStatus() : status{0, 0, defaultJsonResize, nullptr} {}
    ~ConstructionStatus() { freeStaticStatus(&status); }
    zuerr_Status status;
};

// Decodes at most the raw bytes [raw, raw + length) into field (fieldSize >= length + 1).
void decodeInto(char* field, const char* raw, size_t length)
{
    // A cut escape ends the text where it still decoded cleanly (the NUL is written).
    (void)jsonUnescape(raw, length, field);
}

// The platform layer's record mirrors a non-zero construction status, so that
// an allocation failure below cannot hide it behind a warning-less record.
void derivePlatformStatus(const zuerr_Status* construction, zuapal_Status* platform)
{
    // Only a warning, a code above 0, gets here: relocateOne returns on a negative code and skips
    // this call for 0.
    platform->code = construction->code;
    const char* json = construction->json;
    if (!json)
        return;
    size_t length = 0;
    const char* member = jsonFindMember(json, "component");
    const char* raw = member ? jsonReadString(member, nullptr, &length, nullptr) : nullptr;
    if (raw && length > 0)
        decodeInto(platform->component, raw, length < 9 ? length : 9);
    member = jsonFindMember(json, "file");
    raw = member ? jsonReadString(member, nullptr, &length, nullptr) : nullptr;
    if (raw && length > 0) {
        // A long path keeps its end, which names the file: of 130 bytes the first 30 are skipped.
        // The cut may fall inside an escape, so backslashes at the new start are dropped rather
        // than left to pair with the wrong character.
        if (length > 100) {
            raw += length - 100;
            length = 100;
            while (length > 0 && *raw == '\\') {
                ++raw;
                --length;
            }
        }
        decodeInto(platform->file, raw, length);
    }
    member = jsonFindMember(json, "line");
    int32_t line = member ? jsonReadInt(member, 0, nullptr) : 0;
    // Going through uint32_t stops sign extension: a line of -1 becomes 4294967295, not a 64-bit
    // value with all bits set.
    platform->line = static_cast<uint64_t>(static_cast<uint32_t>(line));
}

// Carries the platform record's code back, with its place when it has one.
// Written without growing: the reservation leaves room for these members.
void carryBack(const zuapal_Status& platform, zuerr_Status* construction)
{
    // The platform record also arrives here when it holds nothing but the mirrored warning. The
    // place is added only if setCode answers true, so it goes with a code that was taken over.
    if (!setCode(construction, static_cast<int32_t>(platform.code)))
        return;
    if (platform.file[0] != '\0') {
        jsonAddString(reserveJson(construction, 256), "file", platform.file);
        jsonAddUnsigned(reserveJson(construction, 256), "line", static_cast<uint32_t>(platform.line));
    }
    if (platform.component[0] != '\0')
        jsonAddString(reserveJson(construction, 256), "component", platform.component);
}

} // namespace

struct StdPathsHolder {
    explicit StdPathsHolder(zuerr_Status* construction) : paths(construction) {}
    StdPaths paths;
};

StdPaths::StdPaths(zuerr_Status* construction)
{
    for (const DefaultDir& dir : kDefaults)
        insert(dir.name, dir.value, construction);

    // A missing relocation library (the usual case) is no failure: the
    // defaults stand, and its status is dropped.
    zuerr::ScopedStatus local;
    void* library = zudynlib_load(kRelocationLibrary, RTLD_NOW | RTLD_GLOBAL, local);
    void* symbol = zudynlib_getSymbol(library, kRelocationSymbol, local);
    if (local.code() >= 0 && symbol) {
        relocate = reinterpret_cast<RelocateFn>(symbol);
        for (const DefaultDir& dir : kDefaults) {
            // The first failure ends relocation: entries already handled keep their new directory,
            // the rest keep their defaults.
            if (construction->code < 0)
                break;
            zuhtl::String key(dir.name, construction);
            StdPathEntry* entry = find(key);
            if (!entry) {
                StdPathEntry added;
                added.name.swap(key);
                if (!entries.pushBackSwap(added, construction))
                    break;
                entry = &entries[entries.size() - 1];
            }
            relocateOne(entry, construction);
        }
    }
    // The pointer leads into the library's code, so it is cleared before the library is closed.
    relocate = nullptr;
    if (library)
        zudynlib_close(library);
}

// The three copies share one status that is tested once after them, so an entry whose copying
// failed is never added; value starts equal to defaultValue and stays so unless relocated.
void StdPaths::insert(const char* name, const char* defaultValue, zuerr_Status* status)
{
    StdPathEntry entry;
    entry.name.assign(name, status);
    entry.defaultValue.assign(defaultValue, status);
    entry.value.assign(defaultValue, status);
    if (status->code < 0)
        return;
    entries.pushBackSwap(entry, status);
}

void StdPaths::relocateOne(StdPathEntry* entry, zuerr_Status* construction)
{
    if (construction->code < 0)
        return;
    zuapal_Status platform = zuapal_freshStatus();
    if (construction->code != 0)
        derivePlatformStatus(construction, &platform);
    std::unique_ptr<char[]> buffer(zuapal_newArray(kRelocationBufferSize, &platform));
    if (platform.code != 0)
        carryBack(platform, construction);
    if (construction->code < 0 || !buffer)
        return;
    std::memset(buffer.get(), 0, kRelocationBufferSize);
    // For bindir, 0 leaves /usr/bin standing; 1 with "/opt/bin" in the buffer makes that the
    // value; -1 changes no value but records a failure, which ends the constructor's loop.
    int answer = relocate(entry->name.c_str(), buffer.get(), kRelocationBufferSize);
    if (answer > 0) {
        // The library promises a terminated text; do not read past the buffer if it breaks that.
        buffer[kRelocationBufferSize - 1] = '\0';
        entry->value.assign(buffer.get(), construction);
        return;
    }
    if (answer < 0)
        setCode(construction, zuerr::kResourceNotFound);
}

// Scans in insertion order and answers the first match. The pointer leads into entries, so it must
// be used before another entry is added.
StdPathEntry* StdPaths::find(const zuhtl::String& name)
{
    for (StdPathEntry& entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

const StdPathEntry* StdPaths::find(const zuhtl::String& name) const
{
    for (const StdPathEntry& entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// The pointer is valid even when building failed, so callers must look at the status before using
// the table. Function statics are initialised thread-safely: callers arriving during the build
// wait for it to finish.
const StdPaths* StdPaths::instance(zuerr_Status* status)
{
    static ConstructionStatus construction;
    static StdPathsHolder holder(&construction.status);
    mergeStatus(status, &construction.status, nullptr);
    return &holder.paths;
}

void StdPaths::lookup(const zuhtl::String& name, zuhtl::String* value, zuerr_Status* status) const
{
    const StdPathEntry* entry = find(name);
    if (!entry) {
        setCode(status, zuerr::kOsFault);
        return;
    }
    value->assign(entry->value, status);
}

void preloadStdPaths()
{
    zuerr::ScopedStatus local;
    StdPaths::instance(local);
}

namespace {

// The status is declared first and so destroyed last; an error is thrown as the function is left,
// after out has been assigned. With a failed table the lookup is skipped and out becomes empty,
// while a warning lets it go on.
void getDir(const char* name, std::string* out)
{
    zuerr::ThrowingStatus status;
    zuhtl::String key(name, status);
    zuhtl::String value;
    const StdPaths* paths = StdPaths::instance(status);
    if (status.code() >= 0)
        paths->lookup(key, &value, status);
    out->assign(value.c_str(), value.size());
}

} // namespace

// The names must match kDefaults exactly: get_bindir asks for "bindir" and gets /usr/bin unless it
// was relocated.
void get_runstatedir(std::string* out) { getDir("runstatedir", out); }
void get_sysconfdir(std::string* out) { getDir("sysconfdir", out); }
void get_sharedstatedir(std::string* out) { getDir("sharedstatedir", out); }
void get_localstatedir(std::string* out) { getDir("localstatedir", out); }
void get_multiarchlibdir(std::string* out) { getDir("multiarchlibdir", out); }
void get_bindir(std::string* out) { getDir("bindir", out); }

} // namespace zusysq

void stdPathsStaticInit() { zusysq::preloadStdPaths(); }
