/* Stand-in for the platform's directory-relocation library.
 *
 * get_relocated_dir(name, buffer, size) answers as the real library may:
 * above 0 with the relocated directory in buffer, 0 for no relocation, below 0
 * for a failure. What it answers is scripted per test by environment
 * variables of its own (the system under test reads none):
 *
 *   ZURELOC_SCRIPT=<file>  lines "<name> <answer>"; answer is a path (answers 1
 *                          with it), "0", or a negative number (answered as
 *                          is); "!unterminated" fills the whole buffer without
 *                          a terminating NUL and answers 1 (a misbehaving
 *                          library). A "*" line answers every name not listed.
 *                          Blank lines and lines starting with '#' are skipped.
 *   ZURELOC_ROOT=<prefix>  for names the script does not answer: each of the
 *                          nineteen standard names answers 1 with prefix + its
 *                          usual directory; other names answer 0.
 *   ZURELOC_LOG=<file>     every name asked is appended, one per line.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZURELOC_EXPORT __attribute__((visibility("default")))

static const char* const kStandard[][2] = {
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

static void logName(const char* name)
{
    const char* path = getenv("ZURELOC_LOG");
    if (!path || !*path)
        return;
    FILE* log = fopen(path, "a");
    if (!log)
        return;
    fprintf(log, "%s\n", name);
    fclose(log);
}

static int answerPath(const char* path, char* buffer, size_t size)
{
    if (size == 0)
        return -1;
    snprintf(buffer, size, "%s", path);
    return 1;
}

/* A whole answer that is an integer of at most 0 is a return code. */
static int isReturnCode(const char* answer, int* code)
{
    char* end = NULL;
    long value = strtol(answer, &end, 10);
    if (end == answer || *end != '\0' || value > 0)
        return 0;
    *code = (int)value;
    return 1;
}

static int answer(const char* text, char* buffer, size_t size)
{
    int code = 0;
    if (strcmp(text, "!unterminated") == 0) {
        memset(buffer, 'u', size);
        return 1;
    }
    if (isReturnCode(text, &code))
        return code;
    return answerPath(text, buffer, size);
}

/* The script's answer for name into *found (1 listed, 2 by "*", 0 none). */
static int fromScript(const char* name, char* buffer, size_t size, int* found)
{
    const char* path = getenv("ZURELOC_SCRIPT");
    char line[4096];
    char fallback[4096];
    int haveFallback = 0;
    FILE* script;
    *found = 0;
    if (!path || !*path)
        return 0;
    script = fopen(path, "r");
    if (!script)
        return 0;
    while (fgets(line, sizeof line, script)) {
        char* text = line;
        char* value;
        size_t length = strcspn(line, "\r\n");
        line[length] = '\0';
        text += strspn(text, " \t");
        if (*text == '\0' || *text == '#')
            continue;
        value = text + strcspn(text, " \t");
        if (*value != '\0')
            *value++ = '\0';
        value += strspn(value, " \t");
        if (strcmp(text, name) == 0) {
            fclose(script);
            *found = 1;
            return answer(value, buffer, size);
        }
        if (strcmp(text, "*") == 0 && !haveFallback) {
            snprintf(fallback, sizeof fallback, "%s", value);
            haveFallback = 1;
        }
    }
    fclose(script);
    if (!haveFallback)
        return 0;
    *found = 2;
    return answer(fallback, buffer, size);
}

static int fromRoot(const char* name, char* buffer, size_t size)
{
    const char* root = getenv("ZURELOC_ROOT");
    size_t i;
    if (!root)
        return 0;
    for (i = 0; i < sizeof kStandard / sizeof kStandard[0]; ++i) {
        if (strcmp(kStandard[i][0], name) == 0) {
            if (size == 0)
                return -1;
            snprintf(buffer, size, "%s%s", root, kStandard[i][1]);
            return 1;
        }
    }
    return 0;
}

ZURELOC_EXPORT int get_relocated_dir(const char* name, char* buffer, size_t size)
{
    int found = 0;
    int result;
    if (!name)
        return 0;
    logName(name);
    result = fromScript(name, buffer, size, &found);
    if (found)
        return result;
    return fromRoot(name, buffer, size);
}
