// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up: the command line, the runs without a window, and the window's
// module, loaded only when a window is to open.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Terminal.h"
#include "app/WindowModule.h"
#include "files/FileIo.h"

namespace {

bool HasDisplay() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// The window's module: where it is installed, seen from the program's own
// folder, else beside the program as in the build tree. Never from the
// current folder or the environment. Empty, with why, when the program's
// folder is not known.
std::string WindowModulePath(std::string& why) {
    std::vector<char> exe(4096);
    const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= exe.size()) {
        why = std::string("/proc/self/exe: ") + std::strerror(length < 0 ? errno : ENAMETOOLONG);
        return {};
    }
    const std::string folder = quillet::FolderOf(std::string(exe.data(), static_cast<std::size_t>(length)));
    const std::string installed = folder + "/" QUILLET_WINDOW_MODULE_FROM_BINDIR "/" + quillet::kWindowModuleName;
    const std::string beside = folder + "/" + quillet::kWindowModuleName;
    if (::access(installed.c_str(), F_OK) != 0 && ::access(beside.c_str(), F_OK) == 0) return beside;
    return installed;
}

int RunWindow(const quillet::CommandLine& line) {
    std::string why;
    const std::string path = WindowModulePath(why);
    void* module = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* entry = module ? reinterpret_cast<QuilletWindowMain*>(::dlsym(module, quillet::kWindowEntryName)) : nullptr;
    if (entry == nullptr) {
        if (why.empty()) {
            const char* error = ::dlerror();
            why = error != nullptr ? error : quillet::kWindowEntryName;
        }
        std::fprintf(stderr, "Quillet nemůže otevřít okno, jeho modul nelze načíst (%s).\n", why.c_str());
        return 1;
    }
    // Stays loaded to the end: Qt's objects live until the program ends.
    return entry(&line);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Read before any window: --help, --version and the modes without a
    // window need no display.
    const quillet::CommandLine line = quillet::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    switch (line.action) {
        case quillet::CommandLine::Action::Help:
            std::fputs(quillet::HelpText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case quillet::CommandLine::Action::Version:
            std::fputs(quillet::VersionText().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case quillet::CommandLine::Action::Error:
            std::fputs(line.error.c_str(), stderr);
            return quillet::kUsageExitStatus;
        case quillet::CommandLine::Action::Split:
        case quillet::CommandLine::Action::Join:
        case quillet::CommandLine::Action::Check:
        case quillet::CommandLine::Action::Repair:
            // For scripts: no window, so no application and no display.
            return quillet::RunWithoutWindow(line);
        case quillet::CommandLine::Action::Run:
            break;
    }
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "Quillet needs a graphical display, and there is none here (DISPLAY is not set).\n"
                     "Start it from a desktop session, or under a virtual display: xvfb-run -a quillet\n");
        return 1;
    }
    return RunWindow(line);
}
