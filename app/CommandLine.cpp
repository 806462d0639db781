#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quillet {
namespace {

// Qt's own options, which QApplication takes away from the command line.
constexpr std::array<std::string_view, 12> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "display", "geometry", "style", "stylesheet"};
constexpr std::array<std::string_view, 4> kQtFlags = {"reverse", "widgetcount", "nograb", "dograb"};

template <std::size_t N>
bool Among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

CommandLine Failed(std::string message) {
    CommandLine line;
    line.action = CommandLine::Action::Error;
    line.error = "quillet: " + std::move(message) + "\nVíce informací: quillet --help\n";
    return line;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    line.qtArguments.push_back(args.empty() ? std::string("quillet") : args[0]);
    std::vector<std::string> files;
    bool options = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg == "-h" || arg == "--help") return CommandLine{CommandLine::Action::Help, {}, {}, {}};
        if (arg == "--version") return CommandLine{CommandLine::Action::Version, {}, {}, {}};
        // Qt reads its options with one dash or two.
        std::string_view name(arg);
        name.remove_prefix(name.starts_with("--") ? 2 : 1);
        const bool joinedValue = name.find('=') != std::string_view::npos;
        name = name.substr(0, name.find('='));
        if (Among(kQtOptionsWithValue, name)) {
            line.qtArguments.push_back(arg);
            if (joinedValue) continue;
            if (i + 1 >= args.size()) return Failed("volba „" + arg + "“ potřebuje hodnotu");
            line.qtArguments.push_back(args[++i]);
            continue;
        }
        if (Among(kQtFlags, name) && !joinedValue) {
            line.qtArguments.push_back(arg);
            continue;
        }
        return Failed("neznámá volba „" + arg + "“");
    }
    if (files.size() > 1) return Failed("lze otevřít jen jeden soubor");
    if (!files.empty()) line.file = files.front();
    return line;
}

std::string HelpText() {
    return "Použití: quillet [VOLBA...] [SOUBOR]\n"
           "Rozdělí soubor na očíslované díly a spojí je zpět.\n"
           "\n"
           "SOUBOR se otevře jako soubor určený k rozdělení; první díl řady (*.001)\n"
           "se otevře na stránce Spojení, připravený ke spojení.\n"
           "\n"
           "Volby:\n"
           "  -h, --help     vypíše tuto nápovědu a skončí\n"
           "      --version  vypíše verzi programu a skončí\n"
           "\n"
           "Platí i obecné volby Qt, například -style NÁZEV nebo -platform NÁZEV.\n";
}

std::string VersionText() {
    return "Quillet 2.0\n"
           "Copyright (C) the Quillet developers\n"
           "Licence GPLv3+: GNU GPL verze 3 nebo novější <https://gnu.org/licenses/gpl.html>.\n"
           "Toto je svobodný software: smíte jej měnit a šířit.\n"
           "Není poskytována ŽÁDNÁ ZÁRUKA, v rozsahu povoleném zákonem.\n";
}

}  // namespace quillet
