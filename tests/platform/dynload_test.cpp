// Loading libraries and symbols: the failures carry the linker's own text in
// details whose member order callers and logs rely on.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "platform_support.h"
#include "zudynlib/zudynlib.h"
#include "zuerr/details.h"
#include "zuerr/status.h"

using platformtest::detailsOf;

namespace {

// One path serves both the plain dlopen and the call under test, because the linker's text
// contains it and the two texts are compared.
const char kMissingLibrary[] = "/nonexistent/zukron/libnothing.so";

// The linker's text for the same failure, as the code under test must report it.
std::string linkerTextOfLoad(const char* path)
{
    // The failure is provoked to obtain the text. Reading dlerror also clears it, and the copy
    // into a string is needed because a later linker call may overwrite the buffer.
    EXPECT_EQ(dlopen(path, RTLD_NOW), nullptr);
    const char* text = dlerror();
    return text ? text : "";
}

TEST(DynLoad, MissingLibraryGivesInvalidParameterWithLinkerText)
{
    // The text is taken before the tested call, which leaves the linker's error state empty at
    // that point.
    std::string linkerText = linkerTextOfLoad(kMissingLibrary);
    zuerr::ScopedStatus status;
    EXPECT_EQ(zudynlib_load(kMissingLibrary, RTLD_NOW | RTLD_GLOBAL, status), nullptr);
    EXPECT_EQ((*status).code, -52005);
    // The whole text is compared, so a changed member order fails too. The linker's text is pasted
    // in raw, which works only while it holds no character that JSON would escape.
    EXPECT_EQ(detailsOf(*status),
              std::string("{\"error_constant\":\"zuapalerr_invalidParameter\","
                          "\"file\":\"zudynlib/dynload.cpp\",\"line\":65,"
                          "\"component\":\"zukron_engine\","
                          "\"zudynlib_debug\":{\"debug\":\"failed to zudynlib_load library\","
                          "\"path\":\"/nonexistent/zukron/libnothing.so\"},"
                          "\"internal_error\":{\"api\":\"dlerror\",\"string\":\"") +
                  linkerText + "\"}}");
    EXPECT_EQ(dlerror(), nullptr) << "the linker's error state is cleared";
}

TEST(DynLoad, StatusHoldingAnErrorIsLeftAlone)
{
    zuerr::ScopedStatus status;
    setCode(status, -52000);
    std::string before = detailsOf(*status);
    EXPECT_EQ(zudynlib_load(kMissingLibrary, RTLD_NOW, status), nullptr);
    // The lookup of malloc would succeed with a good status, so a null here proves that the held
    // error stopped it first.
    EXPECT_EQ(zudynlib_getSymbol(RTLD_DEFAULT, "malloc", status), nullptr);
    EXPECT_EQ((*status).code, -52000);
    EXPECT_EQ(detailsOf(*status), before);
}

TEST(DynLoad, WarningIsReplacedByTheLoadFailure)
{
    zuerr::ScopedStatus status;
    // A positive code is a warning: it doesn't stop the load, and the failure then takes its
    // place.
    setCode(status, 7);
    EXPECT_EQ(zudynlib_load(kMissingLibrary, RTLD_NOW, status), nullptr);
    EXPECT_EQ((*status).code, -52005);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the details begin with the new error.
    EXPECT_EQ(detailsOf(*status).rfind("{\"error_constant\":\"zuapalerr_invalidParameter\"", 0), 0u);
}

TEST(DynLoad, LoadsLooksUpAndClosesAnExistingLibrary)
{
    zuerr::ScopedStatus status;
    std::string path = platformtest::relocationDir() + "/libzurelocations.so.0";
    void* handle = zudynlib_load(path.c_str(), RTLD_NOW | RTLD_LOCAL, status);
    ASSERT_NE(handle, nullptr) << detailsOf(*status);
    void* symbol = zudynlib_getSymbol(handle, "get_relocated_dir", status);
    // The wrapper must give the very address dlsym gives, not merely something other than null.
    EXPECT_EQ(symbol, dlsym(handle, "get_relocated_dir"));
    EXPECT_NE(symbol, nullptr);
    EXPECT_EQ((*status).code, 0);
    EXPECT_EQ((*status).json, nullptr) << "success writes no details";
    EXPECT_EQ(zudynlib_close(handle), 0);
}

TEST(DynLoad, MissingSymbolGivesInvalidParameterWithLinkerText)
{
    std::string path = platformtest::relocationDir() + "/libzurelocations.so.0";
    // The library is opened with plain dlopen so that only the symbol lookup is under test.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    // This first lookup fails on purpose to leave the linker's text, and reading it on the next
    // line clears the state for the tested call.
    EXPECT_EQ(dlsym(handle, "zukronNoSuchSymbol"), nullptr);
    std::string linkerText = dlerror();

    zuerr::ScopedStatus status;
    EXPECT_EQ(zudynlib_getSymbol(handle, "zukronNoSuchSymbol", status), nullptr);
    EXPECT_EQ((*status).code, -52005);
    EXPECT_EQ(detailsOf(*status), "{\"error_constant\":\"zuapalerr_invalidParameter\","
                                  "\"file\":\"zudynlib/dynload.cpp\",\"line\":140,"
                                  "\"component\":\"zukron_engine\","
                                  "\"zudynlib_debug\":{\"debug\":\"failed to get symbol\","
                                  "\"zudynlib_symbol\":\"zukronNoSuchSymbol\"},"
                                  "\"internal_error\":{\"api\":\"dlerror\",\"string\":\"" +
                                      linkerText + "\"}}");
    EXPECT_EQ(dlerror(), nullptr);
    dlclose(handle);
}

TEST(DynLoad, LinkerTextIsEscapedInTheDetails)
{
    // A quote in the path reaches the details as an escape, never as broken JSON.
    const char path[] = "/nonexistent/zu\"kron.so";
    zuerr::ScopedStatus status;
    EXPECT_EQ(zudynlib_load(path, RTLD_NOW, status), nullptr);
    std::string details = detailsOf(*status);
    // The doubled backslashes belong to the C++ literal: the details must hold zu\"kron, a
    // backslash before the quote. The search covers the path member alone.
    EXPECT_NE(details.find("\"path\":\"/nonexistent/zu\\\"kron.so\""), std::string::npos) << details;
}

} // namespace
