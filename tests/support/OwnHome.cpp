#include "support/OwnHome.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace quillet::test {
namespace {

std::string configFolder;

}  // namespace

OwnHome::OwnHome() {
    const std::string home = dir_ / "home";
    const struct {
        const char* variable;
        std::string folder;
    } folders[] = {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_RUNTIME_DIR", dir_ / "runtime"},
    };
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/.local").c_str(), 0700);
    for (const auto& f : folders) {
        if (::mkdir(f.folder.c_str(), 0700) != 0 && f.folder != home)
            throw std::runtime_error("cannot make " + f.folder);
        ::setenv(f.variable, f.folder.c_str(), 1);
    }
    configFolder = home + "/.config";
}

OwnHome::~OwnHome() {
    configFolder.clear();
}

std::string OwnHome::ConfigFolder() {
    return configFolder;
}

}  // namespace quillet::test
