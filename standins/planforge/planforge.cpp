// Stand-in for the configuration tool. It edits the settings file named after
// "--kronJsonFile":
//
//   --enableTRInstances <name>                 move the entry from "disabled" to "timeReferences"
//   --disableTRInstances <name>                move it the other way
//   --setTRSelectionPriority <name> <value>    "priority": a number, or "unknown" / "unusable"
//   --setTRCorrection <name> <value>           "correctionNanos": a decimal integer, kept as text
//   --setTRProtocolConfig <name> <key> <value> member <key> of "protocolConfig": the value as JSON
//                                              when it is one, else as a string
//
// The file is replaced, never rewritten in place: a new file in the same folder,
// synced, then renamed over it. Text before the first '{' is kept.
//
// Exit codes (meanings the engine maps to statuses): 0 success, 2 bad usage,
// 3 unreadable or unwritable file, 7 no such instance, 11 bad value.
//
// Scripting for tests, by environment variables of the stand-in's own:
//   ZUPLANFORGE_LOG=<file>     append the arguments, one per line, then a line "<end>"
//   ZUPLANFORGE_STDOUT=<text>  print text on standard output
//   ZUPLANFORGE_STDERR=<text>  print text on standard error
//   ZUPLANFORGE_REPEAT=<n>     print each of the two texts n times (large outputs)
//   ZUPLANFORGE_SLEEP_MS=<n>   then sleep n milliseconds (a tool that takes its time)
//   ZUPLANFORGE_SIGNAL=<n>     then die by signal n
//   ZUPLANFORGE_EXIT=<n>       then exit with n without editing
#include <cJSON.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kOk = 0;
constexpr int kUsage = 2;
constexpr int kFileError = 3;
constexpr int kNoSuchInstance = 7;
constexpr int kBadValue = 11;

struct Failure {
    int code;
    std::string message;
};

struct Tree {
    cJSON* root = nullptr;
    ~Tree() { cJSON_Delete(root); }
};

void logArguments(int argc, char** argv)
{
    const char* path = std::getenv("ZUPLANFORGE_LOG");
    if (path == nullptr || *path == '\0')
        return;
    FILE* log = std::fopen(path, "a");
    if (log == nullptr)
        return;
    for (int i = 0; i < argc; ++i)
        std::fprintf(log, "%s\n", argv[i]);
    std::fprintf(log, "<end>\n");
    std::fclose(log);
}

void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= size_t(n);
    }
}

void scriptedBehaviour()
{
    long repeat = 1;
    if (const char* r = std::getenv("ZUPLANFORGE_REPEAT"))
        repeat = std::strtol(r, nullptr, 10);
    // Standard output completely first, then standard error: a reader that
    // drained only one pipe at a time would block this tool on the other.
    if (const char* out = std::getenv("ZUPLANFORGE_STDOUT")) {
        for (long i = 0; i < repeat; ++i)
            writeAll(1, out, std::strlen(out));
    }
    if (const char* err = std::getenv("ZUPLANFORGE_STDERR")) {
        for (long i = 0; i < repeat; ++i)
            writeAll(2, err, std::strlen(err));
    }
    if (const char* ms = std::getenv("ZUPLANFORGE_SLEEP_MS"))
        usleep(useconds_t(std::atoi(ms)) * 1000);
    if (const char* sig = std::getenv("ZUPLANFORGE_SIGNAL")) {
        int n = std::atoi(sig);
        signal(n, SIG_DFL);
        raise(n);
        _exit(125); // the signal was ignored or cannot kill
    }
    if (const char* code = std::getenv("ZUPLANFORGE_EXIT"))
        _exit(std::atoi(code));
}

std::string readFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw Failure{kFileError, "cannot open " + path + ": " + std::strerror(errno)};
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        throw Failure{kFileError, "cannot read " + path};
    return text;
}

void replaceFile(const std::string& path, const std::string& text)
{
    std::string dir = ".";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw Failure{kFileError, "cannot create a file beside " + path + ": " + std::strerror(errno)};
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(name.data(), path.c_str()) != 0) {
        unlink(name.data());
        throw Failure{kFileError, "cannot write " + path};
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

cJSON* objectMember(cJSON* root, const char* name)
{
    cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsObject(item) ? item : nullptr;
}

// The entry and the list that holds it.
cJSON* findEntry(cJSON* root, const std::string& name, cJSON** list)
{
    for (const char* listName : {"timeReferences", "disabled"}) {
        cJSON* l = objectMember(root, listName);
        cJSON* entry = l != nullptr ? cJSON_GetObjectItemCaseSensitive(l, name.c_str()) : nullptr;
        if (entry != nullptr) {
            *list = l;
            return entry;
        }
    }
    throw Failure{kNoSuchInstance, "no time reference named '" + name + "'"};
}

cJSON* ensureList(cJSON* root, const char* name)
{
    cJSON* list = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsObject(list))
        return list;
    if (list != nullptr)
        cJSON_DeleteItemFromObjectCaseSensitive(root, name);
    list = cJSON_AddObjectToObject(root, name);
    if (list == nullptr)
        throw Failure{kFileError, "out of memory"};
    return list;
}

void moveEntry(cJSON* root, const std::string& name, bool enable)
{
    cJSON* from = nullptr;
    findEntry(root, name, &from);
    const char* target = enable ? "timeReferences" : "disabled";
    if (from == objectMember(root, target))
        return; // already where it belongs
    cJSON* entry = cJSON_DetachItemFromObjectCaseSensitive(from, name.c_str());
    cJSON_AddItemToObject(ensureList(root, target), name.c_str(), entry);
}

bool parseInteger(const std::string& value, long long low, long long high, long long* out)
{
    if (value.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *out = v;
    return true;
}

void replaceMember(cJSON* object, const char* name, cJSON* value)
{
    if (value == nullptr)
        throw Failure{kFileError, "out of memory"};
    if (cJSON_GetObjectItemCaseSensitive(object, name) != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive(object, name, value);
    else
        cJSON_AddItemToObject(object, name, value);
}

void setPriority(cJSON* root, const std::string& name, const std::string& value)
{
    cJSON* list = nullptr;
    cJSON* entry = findEntry(root, name, &list);
    long long n = 0;
    cJSON* item = nullptr;
    if (value == "unknown" || value == "unusable")
        item = cJSON_CreateString(value.c_str());
    else if (parseInteger(value, 0, INT_MAX, &n))
        item = cJSON_CreateNumber(double(n));
    else
        throw Failure{kBadValue, "bad priority '" + value + "'"};
    if (!cJSON_IsObject(entry))
        throw Failure{kBadValue, "entry '" + name + "' is not an object"};
    replaceMember(entry, "priority", item);
}

void setCorrection(cJSON* root, const std::string& name, const std::string& value)
{
    cJSON* list = nullptr;
    cJSON* entry = findEntry(root, name, &list);
    long long n = 0;
    if (!parseInteger(value, -9007199254740991LL, 9007199254740991LL, &n))
        throw Failure{kBadValue, "bad correction '" + value + "'"};
    if (!cJSON_IsObject(entry))
        throw Failure{kBadValue, "entry '" + name + "' is not an object"};
    replaceMember(entry, "correctionNanos", cJSON_CreateString(std::to_string(n).c_str()));
}

void setProtocolConfig(cJSON* root, const std::string& name, const std::string& key, const std::string& value)
{
    cJSON* list = nullptr;
    cJSON* entry = findEntry(root, name, &list);
    if (!cJSON_IsObject(entry))
        throw Failure{kBadValue, "entry '" + name + "' is not an object"};
    if (key.empty())
        throw Failure{kBadValue, "empty protocol setting name"};
    // The settings reader finds "protocolConfig" without regard to case.
    cJSON* config = cJSON_GetObjectItem(entry, "protocolConfig");
    if (config == nullptr)
        config = cJSON_AddObjectToObject(entry, "protocolConfig");
    if (!cJSON_IsObject(config))
        throw Failure{kBadValue, "protocolConfig of '" + name + "' is not an object"};
    const char* end = nullptr;
    cJSON* item = cJSON_ParseWithOpts(value.c_str(), &end, true);
    if (item == nullptr)
        item = cJSON_CreateString(value.c_str());
    replaceMember(config, key.c_str(), item);
}

int run(const std::vector<std::string>& args)
{
    if (args.size() < 4 || args[0] != "--kronJsonFile")
        throw Failure{kUsage, "usage: planforge --kronJsonFile <file> <option> <arguments>"};
    const std::string& path = args[1];
    const std::string& option = args[2];
    size_t want = option == "--setTRProtocolConfig"                                       ? 6
                  : option == "--setTRSelectionPriority" || option == "--setTRCorrection" ? 5
                  : option == "--enableTRInstances" || option == "--disableTRInstances"   ? 4
                                                                                          : 0;
    if (want == 0 || args.size() != want)
        throw Failure{kUsage, "bad option or argument count for " + option};

    std::string text = readFile(path);
    size_t brace = text.find('{');
    if (brace == std::string::npos)
        throw Failure{kFileError, path + " holds no JSON object"};
    Tree tree;
    tree.root = cJSON_Parse(text.c_str() + brace);
    if (!cJSON_IsObject(tree.root))
        throw Failure{kFileError, path + " is not a JSON object"};

    const std::string& name = args[3];
    if (option == "--enableTRInstances")
        moveEntry(tree.root, name, true);
    else if (option == "--disableTRInstances")
        moveEntry(tree.root, name, false);
    else if (option == "--setTRSelectionPriority")
        setPriority(tree.root, name, args[4]);
    else if (option == "--setTRCorrection")
        setCorrection(tree.root, name, args[4]);
    else
        setProtocolConfig(tree.root, name, args[4], args[5]);

    char* printed = cJSON_Print(tree.root);
    if (printed == nullptr)
        throw Failure{kFileError, "out of memory"};
    std::string out = text.substr(0, brace) + printed + "\n";
    cJSON_free(printed);
    replaceFile(path, out);
    return kOk;
}

} // namespace

int main(int argc, char** argv)
{
    logArguments(argc, argv);
    scriptedBehaviour();
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& f) {
        std::fprintf(stderr, "planforge: %s\n", f.message.c_str());
        return f.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "planforge: %s\n", e.what());
        return kFileError;
    }
}
