// An application in C++ over the installed client classes: built and run by
// install_tree_test.sh against the installed tree alone. Its argument is the
// service's runtime settings file, which it spoils to make the device lookup
// inside the library throw.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <zukron/zutempora.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <runtime settings file>\n", argv[0]);
        return 2;
    }
    zutempora::Api api;
    if (api.getApiVersion() != 1) {
        std::fprintf(stderr, "unexpected API version %d\n", int(api.getApiVersion()));
        return 1;
    }
    // The service's settings name no such device: the class throws the status.
    SessionHandle handle = nullptr;
    try {
        api.initialize(&handle, "no-such-device");
        std::fprintf(stderr, "initialize accepted an unknown device\n");
        return 1;
    } catch (const zuerr::Exception& e) {
        std::printf("classes: unknown device: %d %s\n", int(e.status.code), e.what());
        if (e.status.code != zuerr::kDeviceNotFound || e.status.json == nullptr ||
            std::strstr(e.status.json, "zupulseerr_deviceNotFound") == nullptr) {
            return 1;
        }
    }
    // A null name passes the export, whose standard exception reaches the caller.
    try {
        api.initializeC(&handle, nullptr);
        std::fprintf(stderr, "initialize accepted a null device\n");
        return 1;
    } catch (const std::logic_error& e) {
        std::printf("classes: null device: %s\n", e.what());
    }
    // A status exception thrown inside the library is caught by its type here.
    std::ofstream(argv[1], std::ios::trunc) << "{\"timeKeeper\":";
    try {
        zutempora::DeviceIter devices(api);
        std::fprintf(stderr, "the device lookup read spoilt settings\n");
        return 1;
    } catch (const zuerr::Exception& e) {
        std::printf("classes: spoilt settings: %d %s\n", int(e.status.code), e.what());
        if (e.status.code != zuerr::kInvalidParameter) {
            return 1;
        }
    }
    return 0;
}
